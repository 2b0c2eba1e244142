// KXCONN and KXDISC: a connection made on a new transport or on one an
// earlier KXDISC of this process kept (pool.h), and ended, keeping its
// transport when it may.
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "call.h"
#include "common/names.h"
#include "connection.h"
#include "handle_table.h"
#include "kx/kx.h"
#include "pool.h"
#include "process_id.h"
#include "transport.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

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

// The connect request for transport t from this process.
wire::ConnRequest connect_request(const Transport& t, pid_t pid) {
  wire::ConnRequest req;
  names::to_field(t.qmgr, req.qmgr_name, KX_NAME_LENGTH, ' ');
  req.user = t.user.substr(0, wire::kMaxShortText);
  req.program = program_name().substr(0, wire::kMaxShortText);
  req.pid = static_cast<int32_t>(pid);
  req.heartbeat_ms = static_cast<int32_t>(std::clamp<int64_t>(
      t.timeouts.heartbeat_ms, wire::kMinHeartbeatMs, wire::kMaxHeartbeatMs));
  return req;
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
  wire::ConnRequest req = connect_request(t, c.pid);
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

// Connects on a new transport to t's queue manager, the answer due before
// the connect timeout counted from `asked` runs out. Null with the reason
// code in *rc when it could not.
std::shared_ptr<Connection> connect_on_new(Transport& t,
                                           Clock::time_point asked,
                                           wire::ConnReply* reply, KXLONG* rc) {
  // The answer to the connect is due within the connect timeout of the
  // first request, on a kept transport or not: a kept one that stayed
  // silent for all of it leaves none for a new one.
  const int64_t answer_ms =
      t.timeouts.connect_ms -
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                            asked)
          .count();
  *rc = KXRC_Q_MGR_NOT_AVAILABLE;
  if (answer_ms < 1) return nullptr;
  open_transport(&t);
  if (t.fd < 0) {
    *rc = t.rc;
    return nullptr;
  }
  std::shared_ptr<Connection> c = new_connection(t);
  // Nobody answered, or the queue manager closed on us while stopping.
  if (!send_connect(*c, t, answer_ms, reply)) return nullptr;
  return c;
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
    KXLONG why = 0;
    c = connect_on_new(t, asked, &reply, &why);
    if (!c) return fail(cc, rc, why);
  }
  c->expect_reply_within(0);
  if (reply.cc == KXCC_FAILED) return set_codes(cc, rc, reply.cc, reply.rc);
  *hconn = handle_table().add(std::move(c));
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
  std::shared_ptr<Connection> c = handle_table().remove(*hconn);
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

}  // namespace
}  // namespace kx::lib

extern "C" {

KX_API void KXCONN(const KXCHAR* qmgr_name, KXLONG* hconn, KXLONG* cc,
                   KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] { kx::lib::conn(qmgr_name, hconn, cc, rc); });
}

KX_API void KXDISC(KXLONG* hconn, KXLONG* cc, KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] { kx::lib::disc(hconn, cc, rc); });
}

}  // extern "C"
