// The ten KX verbs, shared by libkxbind and libkxclient: everything but
// reaching the queue manager (transport.h).
//
// Each verb checks what only the caller's process can check (pointers,
// lengths it must read, its connection handle), sends one request frame and
// reads one reply frame; the queue manager checks everything else. A
// connection whose peer is gone, or that sends a frame we cannot parse, is
// marked broken: every later verb on it gives KXRC_CONNECTION_BROKEN at
// once. No exception leaves a verb.
//
// While a get waits, and on an idle connection, the queue manager sends
// heartbeats (wire version 3); a waiting get answers each one it reads
// before its reply, and every verb drops those that came while it was
// idle. A waiting get that hears nothing, neither its reply nor a
// heartbeat, for two heartbeat intervals ends with KXRC_CONNECTION_BROKEN:
// the queue manager is stopped, or the network between is gone.
//
// A get may be answered without a request: when a get on a handle receives
// messages sent ahead (GETP, see docs/kx-interface.md), the following gets
// on that handle that would take exactly those messages are answered from
// them, with the same results the queue manager would give. Any other
// request first tells the queue manager how many of them were taken
// (SETTLE, sent in front of it in the same write), so everything else sees
// the queue as if each get had been a request.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "common/names.h"
#include "kx/kx.h"
#include "pool.h"
#include "process_id.h"
#include "transport.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

// How much a get asks the queue manager to send ahead.
constexpr int32_t kAheadCount = 64;
constexpr int32_t kAheadBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

// A message the queue manager sent ahead, and until when it may be taken.
struct AheadMessage {
  wire::AheadMessage message;
  bool expires = false;
  Clock::time_point deadline;  // never later than the message's expiry
};

// The messages sent ahead on one handle, in the order gets take them.
struct Ahead {
  KXLONG hobj = 0;  // 0: nothing to settle
  KXCHAR resolved_name[KX_NAME_LENGTH] = {};
  std::deque<AheadMessage> messages;
  int32_t taken = 0;  // delivered, not yet settled
};

// One connection to a queue manager. Its mutex keeps one verb at a time on
// the socket, so two threads sharing a handle by mistake cannot interleave
// frames.
struct Connection {
  std::mutex mutex;
  int fd = -1;
  // What frames travel on: the socket itself, or a TLS session over it.
  wire::SocketStream socket;
  std::unique_ptr<wire::Stream> tls;
  bool broken = false;
  uint32_t sequence = 0;
  wire::FrameReader reader;
  // Looks for each reply before the caller sleeps for it.
  wire::Spinner spinner{0};
  Ahead ahead;
  // The longest silence while a reply is due (Timeouts::reply_ms), the
  // connection's heartbeat interval (0: the queue manager sends none), the
  // receive timeout of the waits to come and the socket's send timeout
  // (0: none).
  int64_t reply_ms = 0;
  int64_t heartbeat_ms = 0;
  int64_t receive_timeout_ms = 0;
  int64_t send_timeout_ms = 0;
  // A waiting get whose wait is longer than the heartbeats' bound is held
  // to its whole length too: the heartbeats only show the queue manager is
  // there, not that it will answer.
  bool has_deadline = false;
  Clock::time_point deadline;
  // A get that waits is awaited: the queue manager wants its heartbeats
  // answered. (Between requests nothing need be answered: the next
  // request itself shows the library is there.)
  bool awaiting_wait = false;
  // Where the transport leads (Transport::key), the process that made the
  // connection, and the protocol version its CONN was answered in: with
  // those a KXDISC can keep the transport for the next KXCONN.
  std::string key;
  pid_t pid = 0;
  uint16_t peer_version = 0;
  // Keeps the login secrets while the connection lives (client_auth.h).
  std::shared_ptr<LoginHold> login;

  // The socket's receive timeout is set only when a read is about to wait
  // (FrameReader::wait_at_most): a reply found by a look costs nothing.
  void set_receive_timeout(int64_t ms) {
    reader.wait_at_most(ms);
    receive_timeout_ms = ms;
  }
  void set_send_timeout(int64_t ms) {
    if (ms == send_timeout_ms) return;
    stream().set_send_timeout(ms);
    send_timeout_ms = ms;
  }

  // Sets how long the reply to the next request may take: the reply bound
  // plus `wait_ms` (a waiting get's interval; -1: no bound at all). While a
  // get waits on a connection with heartbeats, silence is also bounded by
  // two intervals. Each exchange sets its own first; the socket is touched
  // only on a change, so a run of gets with one wait interval costs nothing
  // more.
  void expect_reply_within(int64_t wait_ms) {
    if (fd < 0) return;
    const int64_t total = wait_ms < 0 ? -1 : reply_ms + wait_ms;
    int64_t ms = total < 0 ? 0 : total;
    has_deadline = false;
    awaiting_wait = wait_ms != 0;
    if (wait_ms != 0 && heartbeat_ms > 0) {
      const int64_t silence = 2 * heartbeat_ms;
      if (total < 0 || total > silence) ms = silence;
      if (total > silence) {
        has_deadline = true;
        deadline = Clock::now() + std::chrono::milliseconds(total);
      }
    }
    set_receive_timeout(ms);
  }
  // A heartbeat came while a reply is due: the silence starts again, but
  // the wait's deadline stays. False when it has passed.
  bool heartbeat_heard() {
    if (!has_deadline) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now())
                          .count();
    if (left <= 0) return false;
    if (left < receive_timeout_ms) set_receive_timeout(left);
    return true;
  }

  wire::Stream& stream() { return tls ? *tls : socket; }

  ~Connection() {
    tls.reset();
    if (fd >= 0) ::close(fd);
  }
  void mark_broken() {
    broken = true;
    ahead = Ahead();
    reader.reset(-1);
    tls.reset();
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    login.reset();
  }
  // The frame to send for a request: with a SETTLE in front when messages
  // were sent ahead, which ends them (those not taken stay on the queue).
  std::string with_settle(std::string frame) {
    if (ahead.hobj == 0) return frame;
    wire::SettleRequest settle;
    settle.hobj = ahead.hobj;
    settle.taken = ahead.taken;
    ahead = Ahead();
    return wire::encode(sequence, settle) + frame;
  }
};

// Process-wide table of connection handles: non-zero, unique among the
// live connections of this process.
class Registry {
 public:
  KXLONG add(std::shared_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
      KXLONG h = next_;
      next_ = next_ == INT32_MAX ? 1 : next_ + 1;
      if (map_.find(h) == map_.end()) {
        map_.emplace(h, std::move(c));
        return h;
      }
    }
  }
  std::shared_ptr<Connection> find(KXLONG h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Connection> remove(KXLONG h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(h);
    if (it == map_.end()) return nullptr;
    std::shared_ptr<Connection> c = std::move(it->second);
    map_.erase(it);
    return c;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<KXLONG, std::shared_ptr<Connection>> map_;
  KXLONG next_ = 1;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: verbs may run late
  return *r;
}

void set_codes(KXLONG* cc, KXLONG* rc, KXLONG c, KXLONG r) {
  if (cc != nullptr) *cc = c;
  if (rc != nullptr) *rc = r;
}
void fail(KXLONG* cc, KXLONG* rc, KXLONG r) {
  set_codes(cc, rc, KXCC_FAILED, r);
}

bool is_heartbeat(const Connection& c, const wire::Header& h,
                  const std::string& payload) {
  return c.heartbeat_ms > 0 && h.opcode == wire::kHeartbeatOpcode &&
         payload.empty();
}

// Answers a heartbeat while a waiting get is awaited. An answer that cannot
// be sent breaks nothing here: the reply, or its absence, tells.
void answer_heartbeat(Connection& c, const wire::Header& h) {
  if (!c.awaiting_wait) return;
  (void)wire::send_frame(c.stream(), wire::encode_heartbeat_answer(h.sequence));
}

// Sends a request and reads its reply, answering the heartbeats that come
// before it. True with the reply's payload in *payload; false when the
// connection broke (it is then marked broken).
bool exchange(Connection& c, wire::Opcode op, const std::string& frame,
              std::string* payload) {
  if (c.broken || c.fd < 0) return false;
  if (!wire::send_frame(c.stream(), c.with_settle(frame)).ok()) {
    c.mark_broken();
    return false;
  }
  wire::Header h;
  for (;;) {
    if (!c.reader.read(&h, payload).frame()) break;
    if (is_heartbeat(c, h, *payload)) {
      answer_heartbeat(c, h);
      if (!c.heartbeat_heard()) break;
      continue;
    }
    if (h.opcode != (static_cast<uint16_t>(op) | wire::kReplyBit) ||
        h.sequence != c.sequence) {
      break;
    }
    c.peer_version = h.version;
    return true;
  }
  c.mark_broken();
  return false;
}

// True when the peer has gone: on a kept transport the queue manager never
// sends unasked (it sends heartbeats only between a CONN and its DISC), so
// a readable socket means it closed (or reset) the connection.
bool kept_transport_closed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

// The same for a connection: between requests the queue manager sends
// nothing but heartbeats (read and dropped here), so anything else readable
// means it closed (or reset) the connection.
bool closed_between_requests(Connection& c) {
  for (;;) {
    pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
        c.heartbeat_ms == 0) {
      return true;
    }
    wire::Header h;
    std::string payload;
    if (!c.reader.read(&h, &payload).frame() || !is_heartbeat(c, h, payload)) {
      return true;
    }
  }
}

// Runs the request/reply exchange of message `op` on connection `hconn`
// and decodes the reply into *reply. Returns 0, or the reason code of the
// failure (KXRC_HCONN_ERROR, KXRC_CONNECTION_BROKEN).
// `sane` checks the decoded reply against what was asked; a reply that
// fails it breaks the connection like a malformed frame.
// The reply's payload is kept in *payload: views in *reply point into it.
template <wire::Opcode op, typename Sane>
KXLONG call_message(KXLONG hconn,
                    const typename wire::Message<op>::Request& req,
                    typename wire::Message<op>::Reply* reply, Sane sane,
                    std::string* payload) {
  std::shared_ptr<Connection> c = registry().find(hconn);
  if (!c) return KXRC_HCONN_ERROR;
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->broken) return KXRC_CONNECTION_BROKEN;
  ++c->sequence;
  c->expect_reply_within(0);
  if (!exchange(*c, op, wire::encode_request<op>(c->sequence, req), payload)) {
    return KXRC_CONNECTION_BROKEN;
  }
  if (!wire::decode_reply<op>(*payload, reply).ok() || !sane(*reply)) {
    c->mark_broken();
    return KXRC_CONNECTION_BROKEN;
  }
  return 0;
}

// The message whose request `req` is, by its type (messages.def).
template <typename Request>
constexpr wire::Opcode kOpcodeOf = wire::role_of<Request>().opcode;
template <typename Request>
using ReplyTo = typename wire::Message<kOpcodeOf<Request>>::Reply;

// call_message for the message of `req`'s type.
template <typename Request, typename Sane>
KXLONG call(KXLONG hconn, const Request& req, ReplyTo<Request>* reply,
            Sane sane, std::string* payload) {
  return call_message<kOpcodeOf<Request>>(hconn, req, reply, sane, payload);
}

template <typename Request>
KXLONG call(KXLONG hconn, const Request& req, ReplyTo<Request>* reply) {
  std::string payload;
  return call(
      hconn, req, reply, [](const auto&) { return true; }, &payload);
}

std::string program_name() {
  return ::program_invocation_short_name != nullptr
             ? ::program_invocation_short_name
             : "";
}

// A connection on a new transport.
std::shared_ptr<Connection> new_connection(Transport& t) {
  auto c = std::make_shared<Connection>();
  c->fd = t.fd;
  c->socket.reset(t.fd);
  c->tls = std::move(t.tls);
  c->reader.reset(&c->stream());
  c->key = t.key;
  c->login = std::move(t.login);
  return c;
}

// A connection on a transport kept by an earlier KXDISC.
std::shared_ptr<Connection> kept_connection(KeptTransport& k) {
  auto c = std::make_shared<Connection>();
  c->fd = k.fd;
  c->socket.reset(k.fd);
  c->tls = std::move(k.tls);
  c->reader.reset(&c->stream());
  c->reader.stream_timeout_is(k.receive_timeout_ms);
  c->receive_timeout_ms = k.receive_timeout_ms;
  c->send_timeout_ms = k.send_timeout_ms;
  c->key = k.key;
  c->login = std::move(k.login);
  k.fd = -1;
  return c;
}

// Sends the connect request on c and reads its answer, due within
// answer_ms, into *reply. False when nobody answered, or the queue manager
// closed on us.
bool send_connect(Connection& c, const Transport& t, int64_t answer_ms,
                  wire::ConnReply* reply) {
  c.sequence = 1;
  c.reply_ms = t.timeouts.reply_ms;
  c.spinner = wire::Spinner(t.timeouts.spin_us);
  c.reader.look_first(&c.spinner);
  c.pid = this_process();
  wire::ConnRequest req;
  names::to_field(t.qmgr, req.qmgr_name, KX_NAME_LENGTH, ' ');
  req.user = t.user.substr(0, wire::kMaxShortText);
  req.program = program_name().substr(0, wire::kMaxShortText);
  req.pid = static_cast<int32_t>(c.pid);
  req.heartbeat_ms = static_cast<int32_t>(std::clamp<int64_t>(
      t.timeouts.heartbeat_ms, wire::kMinHeartbeatMs, wire::kMaxHeartbeatMs));
  std::string payload;
  // A peer that accepts the connection but never answers (not a queue
  // manager, or one that is stopped) must not hang the caller: the
  // handshake has the connect's time limit, and every later reply its own.
  // A send that cannot go on for as long (the peer reads nothing) fails.
  c.set_receive_timeout(answer_ms);
  c.set_send_timeout(t.timeouts.reply_ms);
  if (!exchange(c, wire::Opcode::conn, wire::encode(1, req), &payload)) {
    return false;
  }
  reply->version = c.peer_version;
  if (!wire::decode(payload, reply).ok()) return false;
  // A queue manager of version 3 promises heartbeats at this interval.
  if (c.peer_version >= 3 && reply->cc != KXCC_FAILED) {
    c.heartbeat_ms = reply->heartbeat_ms;
  }
  return true;
}

// Connects on a transport kept for t's place, if one is alive. A kept
// transport that fails its connect (the queue manager restarted, or closed
// it having kept it for less time) is not reported: null, and the caller
// opens a new one.
// Each of t's places is looked at in the order a new transport would try
// them.
std::shared_ptr<Connection> connect_on_kept(const Transport& t,
                                            wire::ConnReply* reply) {
  KeptTransport k;
  for (const std::string& key : t.keys) {
    while (take_transport(key, &k)) {
      if (kept_transport_closed(k.fd)) {
        close_transport(&k);
        continue;
      }
      std::shared_ptr<Connection> c = kept_connection(k);
      if (send_connect(*c, t, t.timeouts.connect_ms, reply)) return c;
      return nullptr;
    }
  }
  return nullptr;
}

void conn(const KXCHAR* qmgr_name, KXLONG* hconn, KXLONG* cc, KXLONG* rc) {
  if (hconn == nullptr) return fail(cc, rc, KXRC_HCONN_ERROR);
  *hconn = 0;
  if (qmgr_name == nullptr) return fail(cc, rc, KXRC_Q_MGR_NAME_ERROR);
  std::string name = names::from_field(qmgr_name, KX_NAME_LENGTH);
  if (!name.empty() && !names::valid_qmgr_name(name)) {
    return fail(cc, rc, KXRC_Q_MGR_NAME_ERROR);
  }
  Transport t = find_transport(name);
  if (t.rc != 0) return fail(cc, rc, t.rc);
  wire::ConnReply reply;
  const Clock::time_point asked = Clock::now();
  std::shared_ptr<Connection> c = connect_on_kept(t, &reply);
  if (!c) {
    // The answer to the connect is due within the connect timeout of the
    // first request, on a kept transport or not: a kept one that stayed
    // silent for all of it leaves none for a new one.
    const int64_t answer_ms =
        t.timeouts.connect_ms -
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                              asked)
            .count();
    if (answer_ms < 1) return fail(cc, rc, KXRC_Q_MGR_NOT_AVAILABLE);
    open_transport(&t);
    if (t.fd < 0) return fail(cc, rc, t.rc);
    c = new_connection(t);
    if (!send_connect(*c, t, answer_ms, &reply)) {
      // Nobody answered, or the queue manager closed on us while stopping.
      return fail(cc, rc, KXRC_Q_MGR_NOT_AVAILABLE);
    }
  }
  c->expect_reply_within(0);
  if (reply.cc == KXCC_FAILED) return set_codes(cc, rc, reply.cc, reply.rc);
  *hconn = registry().add(std::move(c));
  set_codes(cc, rc, reply.cc, reply.rc);
}

// After a KXDISC the queue manager answered: keeps the transport for the
// next KXCONN when the queue manager keeps it too, the connection is this
// process's own, and nothing is left unread on it.
void keep_after_disc(Connection& c) {
  if (c.broken || c.fd < 0 || c.peer_version < wire::kFirstReusableVersion ||
      c.pid != this_process() || !c.reader.idle()) {
    return;
  }
  KeptTransport k;
  k.key = c.key;
  k.fd = c.fd;
  k.tls = std::move(c.tls);
  k.receive_timeout_ms = c.reader.stream_timeout();
  k.send_timeout_ms = c.send_timeout_ms;
  k.login = std::move(c.login);
  // The connection is over; a verb that found it before the KXDISC gives
  // 2009 and touches the transport no more.
  c.fd = -1;
  c.socket.reset(-1);
  c.reader.reset(-1);
  c.broken = true;
  keep_transport(std::move(k), pool_idle_ms());
}

void disc(KXLONG* hconn, KXLONG* cc, KXLONG* rc) {
  if (hconn == nullptr) return fail(cc, rc, KXRC_HCONN_ERROR);
  std::shared_ptr<Connection> c = registry().remove(*hconn);
  *hconn = 0;
  if (!c) return fail(cc, rc, KXRC_HCONN_ERROR);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->broken) return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  ++c->sequence;
  c->expect_reply_within(0);
  std::string payload;
  wire::StatusReply reply;
  if (!exchange(*c, wire::Opcode::disc,
                wire::encode_empty(wire::Opcode::disc, c->sequence),
                &payload) ||
      !wire::decode(payload, &reply).ok()) {
    c->mark_broken();
    return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  }
  if (reply.cc != KXCC_FAILED) keep_after_disc(*c);
  set_codes(cc, rc, reply.cc, reply.rc);
}

void open(KXLONG hconn, KXOD* od, KXLONG options, KXLONG* hobj, KXLONG* cc,
          KXLONG* rc) {
  if (hobj == nullptr) return fail(cc, rc, KXRC_HOBJ_ERROR);
  *hobj = 0;
  if (od == nullptr) return fail(cc, rc, KXRC_OD_ERROR);
  wire::OpenRequest req;
  req.od = *od;
  req.options = options;
  wire::OpenReply reply;
  KXLONG r = call(hconn, req, &reply);
  if (r != 0) return fail(cc, rc, r);
  if (reply.cc != KXCC_FAILED) {
    *od = reply.od;
    *hobj = reply.hobj;
  }
  set_codes(cc, rc, reply.cc, reply.rc);
}

void close(KXLONG hconn, KXLONG* hobj, KXLONG options, KXLONG* cc, KXLONG* rc) {
  if (hobj == nullptr) return fail(cc, rc, KXRC_HOBJ_ERROR);
  wire::CloseRequest req;
  req.hobj = *hobj;
  req.options = options;
  wire::StatusReply reply;
  KXLONG r = call(hconn, req, &reply);
  if (r != 0) return fail(cc, rc, r);
  if (reply.cc != KXCC_FAILED) *hobj = 0;
  set_codes(cc, rc, reply.cc, reply.rc);
}

void put(KXLONG hconn, KXLONG hobj, KXMD* md, KXPMO* pmo, KXLONG data_length,
         const void* buffer, KXLONG* cc, KXLONG* rc) {
  if (md == nullptr) return fail(cc, rc, KXRC_MD_ERROR);
  if (pmo == nullptr) return fail(cc, rc, KXRC_PMO_ERROR);
  if (data_length < 0 || (data_length > 0 && buffer == nullptr)) {
    return fail(cc, rc, KXRC_DATA_LENGTH_ERROR);
  }
  if (data_length > wire::kMaxMessageLength) {
    return fail(cc, rc, KXRC_MSG_TOO_BIG_FOR_Q);
  }
  wire::PutRequest req;
  req.hobj = hobj;
  req.md = *md;
  req.pmo = *pmo;
  req.data = std::string_view(static_cast<const char*>(buffer),
                              static_cast<size_t>(data_length));
  wire::PutReply reply;
  KXLONG r = call(hconn, req, &reply);
  if (r != 0) return fail(cc, rc, r);
  if (reply.cc != KXCC_FAILED) {
    *md = reply.md;
    *pmo = reply.pmo;
  }
  set_codes(cc, rc, reply.cc, reply.rc);
}

bool all_zero(const KXBYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A get that messages sent ahead can answer: one that removes the first
// message with no unit of work and no selection, and that the queue manager
// would not refuse before looking at the queue (so every check it makes is
// one that passed for the get that received them).
bool may_take_ahead(const KXMD& md, const KXGMO& gmo) {
  constexpr KXLONG kAllowed = KXGMO_WAIT | KXGMO_NO_SYNCPOINT |
                              KXGMO_ACCEPT_TRUNCATED_MSG |
                              KXGMO_FAIL_IF_QUIESCING | KXGMO_CONVERT;
  return std::memcmp(md.Structid, KXMD_STRUC_ID, 4) == 0 && md.Version >= 1 &&
         std::memcmp(gmo.Structid, KXGMO_STRUC_ID, 4) == 0 &&
         gmo.Version >= 1 && (gmo.Options & ~kAllowed) == 0 &&
         ((gmo.Options & KXGMO_WAIT) == 0 ||
          gmo.WaitInterval >= KX_WAIT_UNLIMITED) &&
         all_zero(md.MsgId, KX_MSG_ID_LENGTH) &&
         all_zero(md.CorrelId, KX_CORREL_ID_LENGTH);
}

// Answers a get from the messages sent ahead, exactly as the queue manager
// would have: true when it did (the codes are set). False when the get must
// go to the queue manager (nothing ahead on this handle, a get they cannot
// answer, or a message that may have expired).
bool take_ahead(Connection& c, KXLONG hobj, KXMD* md, KXGMO* gmo,
                KXLONG buffer_length, void* buffer, KXLONG* data_length,
                KXLONG* cc, KXLONG* rc) {
  Ahead& a = c.ahead;
  if (a.hobj != hobj || a.messages.empty() || !may_take_ahead(*md, *gmo)) {
    return false;
  }
  if (closed_between_requests(c)) {
    c.mark_broken();
    fail(cc, rc, KXRC_CONNECTION_BROKEN);
    return true;
  }
  AheadMessage& held = a.messages.front();
  Clock::time_point now = Clock::now();
  if (held.expires && now >= held.deadline) return false;  // the qmgr says
  const wire::AheadMessage& m = held.message;
  size_t length = m.data.size();
  size_t room = static_cast<size_t>(buffer_length);
  bool truncated = length > room;
  bool accept = (gmo->Options & KXGMO_ACCEPT_TRUNCATED_MSG) != 0;
  size_t copied = truncated ? room : length;
  if (copied > 0) std::memcpy(buffer, m.data.data(), copied);
  *md = m.md;
  if (held.expires) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    held.deadline - now)
                    .count();
    int64_t tenths = (left + 99) / 100;
    md->Expiry = static_cast<KXLONG>(tenths < 1 ? 1 : tenths);
  }
  std::memcpy(gmo->ResolvedQName, a.resolved_name, KX_NAME_LENGTH);
  *data_length = static_cast<KXLONG>(length);
  if (truncated && !accept) {  // the message stays where it is
    set_codes(cc, rc, KXCC_WARNING, KXRC_TRUNCATED_MSG_FAILED);
    return true;
  }
  a.messages.pop_front();
  a.taken++;
  set_codes(cc, rc, truncated ? KXCC_WARNING : KXCC_OK,
            truncated ? KXRC_TRUNCATED_MSG_ACCEPTED : KXRC_NONE);
  return true;
}

// Keeps the messages a GETP reply sent ahead, moving them out of `reply`.
// `sent` is when the request left: each deadline counts from then, so it is
// never later than the queue manager's.
void keep_ahead(Connection& c, KXLONG hobj, wire::GetAheadReply& reply,
                Clock::time_point sent) {
  if (reply.ahead.empty()) return;
  Ahead& a = c.ahead;
  a.hobj = hobj;
  a.taken = 0;
  std::memcpy(a.resolved_name, reply.get.gmo.ResolvedQName, KX_NAME_LENGTH);
  for (wire::AheadMessage& w : reply.ahead) {
    AheadMessage held;
    held.expires = w.expiry_ms >= 0;
    held.deadline = sent + std::chrono::milliseconds(w.expiry_ms);
    held.message = std::move(w);
    a.messages.push_back(std::move(held));
  }
}

void get(KXLONG hconn, KXLONG hobj, KXMD* md, KXGMO* gmo, KXLONG buffer_length,
         void* buffer, KXLONG* data_length, KXLONG* cc, KXLONG* rc) {
  if (md == nullptr) return fail(cc, rc, KXRC_MD_ERROR);
  if (gmo == nullptr) return fail(cc, rc, KXRC_GMO_ERROR);
  if (data_length == nullptr || buffer_length < 0 ||
      (buffer_length > 0 && buffer == nullptr)) {
    return fail(cc, rc, KXRC_DATA_LENGTH_ERROR);
  }
  *data_length = 0;
  std::shared_ptr<Connection> c = registry().find(hconn);
  if (!c) return fail(cc, rc, KXRC_HCONN_ERROR);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->broken) return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  if (hobj != 0 && take_ahead(*c, hobj, md, gmo, buffer_length, buffer,
                              data_length, cc, rc)) {
    return;
  }
  wire::GetAheadRequest req;
  req.get.hobj = hobj;
  req.get.md = *md;
  req.get.gmo = *gmo;
  req.get.buffer_length = buffer_length;
  if (may_take_ahead(*md, *gmo)) {
    req.max_count = kAheadCount;
    req.max_bytes = kAheadBytes;
  }
  ++c->sequence;
  std::string payload;
  Clock::time_point sent = Clock::now();
  // A waiting get is answered when its wait is over; only an unlimited one
  // has no bound here (over TCP, a vanished peer still breaks it).
  const bool waits = (gmo->Options & KXGMO_WAIT) != 0;
  c->expect_reply_within(!waits                                   ? 0
                         : gmo->WaitInterval == KX_WAIT_UNLIMITED ? -1
                         : gmo->WaitInterval > 0 ? gmo->WaitInterval
                                                 : 0);
  if (!exchange(*c, wire::Opcode::getp, wire::encode(c->sequence, req),
                &payload)) {
    return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  }
  wire::GetAheadReply reply;
  // The queue manager never sends more than the buffer holds, nor more
  // ahead than was asked for, nor anything ahead of a failed get.
  if (!wire::decode(payload, &reply).ok() ||
      reply.get.data.size() > static_cast<size_t>(buffer_length) ||
      reply.ahead.size() > static_cast<size_t>(req.max_count) ||
      (!reply.ahead.empty() && reply.get.cc == KXCC_FAILED)) {
    c->mark_broken();
    return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  }
  size_t ahead_bytes = 0;
  for (const auto& a : reply.ahead) ahead_bytes += a.data.size();
  if (ahead_bytes > static_cast<size_t>(req.max_bytes)) {
    c->mark_broken();
    return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  }
  if (reply.get.cc != KXCC_FAILED) {
    *md = reply.get.md;
    *gmo = reply.get.gmo;
    if (!reply.get.data.empty()) {
      std::memcpy(buffer, reply.get.data.data(), reply.get.data.size());
    }
    *data_length = reply.get.data_length;
  }
  keep_ahead(*c, hobj, reply, sent);
  set_codes(cc, rc, reply.get.cc, reply.get.rc);
}

// The argument checks KXINQ and KXSET share; 0 when the lists can be read.
KXLONG check_attr_lists(KXLONG selector_count, const KXLONG* selectors,
                        KXLONG int_attr_count, const KXLONG* int_attrs,
                        KXLONG char_attr_length, const KXCHAR* char_attrs) {
  if (selector_count < 0 || selector_count > wire::kMaxSelectors ||
      (selector_count > 0 && selectors == nullptr)) {
    return KXRC_SELECTOR_COUNT_ERROR;
  }
  if (int_attr_count < 0 || int_attr_count > wire::kMaxSelectors ||
      (int_attr_count > 0 && int_attrs == nullptr)) {
    return KXRC_INT_ATTR_COUNT_ERROR;
  }
  if (char_attr_length < 0 || char_attr_length > wire::kMaxCharAttrLength ||
      (char_attr_length > 0 && char_attrs == nullptr)) {
    return KXRC_CHAR_ATTR_LENGTH_ERROR;
  }
  return 0;
}

void inq(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
         const KXLONG* selectors, KXLONG int_attr_count, KXLONG* int_attrs,
         KXLONG char_attr_length, KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  KXLONG bad = check_attr_lists(selector_count, selectors, int_attr_count,
                                int_attrs, char_attr_length, char_attrs);
  if (bad != 0) return fail(cc, rc, bad);
  wire::InqRequest req;
  req.hobj = hobj;
  req.selectors.assign(selectors, selectors + selector_count);
  req.int_attr_count = int_attr_count;
  req.char_attr_length = char_attr_length;
  wire::InqReply reply;
  std::string payload;
  KXLONG r = call(
      hconn, req, &reply,
      [&](const wire::InqReply& q) {
        return q.int_attrs.size() <= static_cast<size_t>(int_attr_count) &&
               q.char_attrs.size() <= static_cast<size_t>(char_attr_length);
      },
      &payload);
  if (r != 0) return fail(cc, rc, r);
  if (reply.cc != KXCC_FAILED) {
    for (size_t i = 0; i < reply.int_attrs.size(); ++i) {
      int_attrs[i] = reply.int_attrs[i];
    }
    if (!reply.char_attrs.empty()) {
      std::memcpy(char_attrs, reply.char_attrs.data(), reply.char_attrs.size());
    }
  }
  set_codes(cc, rc, reply.cc, reply.rc);
}

void set(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
         const KXLONG* selectors, KXLONG int_attr_count, KXLONG* int_attrs,
         KXLONG char_attr_length, KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  KXLONG bad = check_attr_lists(selector_count, selectors, int_attr_count,
                                int_attrs, char_attr_length, char_attrs);
  if (bad != 0) return fail(cc, rc, bad);
  wire::SetRequest req;
  req.hobj = hobj;
  req.selectors.assign(selectors, selectors + selector_count);
  req.int_attrs.assign(int_attrs, int_attrs + int_attr_count);
  req.char_attrs.assign(char_attrs, static_cast<size_t>(char_attr_length));
  wire::StatusReply reply;
  KXLONG r = call(hconn, req, &reply);
  if (r != 0) return fail(cc, rc, r);
  set_codes(cc, rc, reply.cc, reply.rc);
}

// KXCMIT and KXBACK: an empty request, a status reply.
template <wire::Opcode op>
void status_verb(KXLONG hconn, KXLONG* cc, KXLONG* rc) {
  wire::StatusReply reply;
  std::string payload;
  KXLONG r = call_message<op>(
      hconn, wire::Empty{}, &reply, [](const auto&) { return true; }, &payload);
  if (r != 0) return fail(cc, rc, r);
  set_codes(cc, rc, reply.cc, reply.rc);
}

// Runs a verb body; anything it throws becomes KXRC_UNEXPECTED_ERROR (or
// the storage shortage it was).
template <typename F>
void guarded(KXLONG* cc, KXLONG* rc, F body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    fail(cc, rc, KXRC_STORAGE_NOT_AVAILABLE);
  } catch (...) {
    fail(cc, rc, KXRC_UNEXPECTED_ERROR);
  }
}

}  // namespace
}  // namespace kx::lib

using kx::lib::guarded;

extern "C" {

KX_API void KXCONN(const KXCHAR* qmgr_name, KXLONG* hconn, KXLONG* cc,
                   KXLONG* rc) {
  guarded(cc, rc, [&] { kx::lib::conn(qmgr_name, hconn, cc, rc); });
}

KX_API void KXDISC(KXLONG* hconn, KXLONG* cc, KXLONG* rc) {
  guarded(cc, rc, [&] { kx::lib::disc(hconn, cc, rc); });
}

KX_API void KXOPEN(KXLONG hconn, KXOD* od, KXLONG options, KXLONG* hobj,
                   KXLONG* cc, KXLONG* rc) {
  guarded(cc, rc, [&] { kx::lib::open(hconn, od, options, hobj, cc, rc); });
}

KX_API void KXCLOSE(KXLONG hconn, KXLONG* hobj, KXLONG options, KXLONG* cc,
                    KXLONG* rc) {
  guarded(cc, rc, [&] { kx::lib::close(hconn, hobj, options, cc, rc); });
}

KX_API void KXPUT(KXLONG hconn, KXLONG hobj, KXMD* md, KXPMO* pmo,
                  KXLONG data_length, const void* buffer, KXLONG* cc,
                  KXLONG* rc) {
  guarded(cc, rc, [&] {
    kx::lib::put(hconn, hobj, md, pmo, data_length, buffer, cc, rc);
  });
}

KX_API void KXGET(KXLONG hconn, KXLONG hobj, KXMD* md, KXGMO* gmo,
                  KXLONG buffer_length, void* buffer, KXLONG* data_length,
                  KXLONG* cc, KXLONG* rc) {
  guarded(cc, rc, [&] {
    kx::lib::get(hconn, hobj, md, gmo, buffer_length, buffer, data_length, cc,
                 rc);
  });
}

KX_API void KXINQ(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
                  const KXLONG* selectors, KXLONG int_attr_count,
                  KXLONG* int_attrs, KXLONG char_attr_length,
                  KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  guarded(cc, rc, [&] {
    kx::lib::inq(hconn, hobj, selector_count, selectors, int_attr_count,
                 int_attrs, char_attr_length, char_attrs, cc, rc);
  });
}

KX_API void KXSET(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
                  const KXLONG* selectors, KXLONG int_attr_count,
                  KXLONG* int_attrs, KXLONG char_attr_length,
                  KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  guarded(cc, rc, [&] {
    kx::lib::set(hconn, hobj, selector_count, selectors, int_attr_count,
                 int_attrs, char_attr_length, char_attrs, cc, rc);
  });
}

KX_API void KXCMIT(KXLONG hconn, KXLONG* cc, KXLONG* rc) {
  guarded(cc, rc,
          [&] { kx::lib::status_verb<kx::wire::Opcode::cmit>(hconn, cc, rc); });
}

KX_API void KXBACK(KXLONG hconn, KXLONG* cc, KXLONG* rc) {
  guarded(cc, rc,
          [&] { kx::lib::status_verb<kx::wire::Opcode::back>(hconn, cc, rc); });
}

}  // extern "C"
