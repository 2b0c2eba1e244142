#include "core.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "common/names.h"

namespace kx::qmgr {

StateCapability state_lock;

namespace {

using admin::Outcome;
using admin::QueueDefinition;
using admin::QueueType;

constexpr int32_t kOpenInputBits =
    KXOO_INPUT_AS_QUEUE_DEFAULT | KXOO_INPUT_SHARED | KXOO_INPUT_EXCLUSIVE;
constexpr int32_t kOpenAccessBits =
    kOpenInputBits | KXOO_BROWSE | KXOO_OUTPUT | KXOO_INQUIRE | KXOO_SET;
constexpr int32_t kOpenKnownBits =
    kOpenAccessBits | KXOO_SAVE_ALL_CONTEXT | KXOO_FAIL_IF_QUIESCING;
constexpr int32_t kPutKnownBits = KXPMO_SYNCPOINT | KXPMO_NO_SYNCPOINT |
                                  KXPMO_DEFAULT_CONTEXT |
                                  KXPMO_FAIL_IF_QUIESCING;
constexpr int32_t kGetKnownBits =
    KXGMO_WAIT | KXGMO_SYNCPOINT | KXGMO_NO_SYNCPOINT | KXGMO_BROWSE_FIRST |
    KXGMO_BROWSE_NEXT | KXGMO_ACCEPT_TRUNCATED_MSG | KXGMO_FAIL_IF_QUIESCING |
    KXGMO_CONVERT;
constexpr int32_t kMaxDepthLimit = 999999999;

const char* const kSystemPrefix = "SYSTEM.";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool all_zero(const KXBYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

int bit_count(int32_t v) {
  return __builtin_popcount(static_cast<unsigned>(v));
}

wire::StatusReply status(KXLONG cc, KXLONG rc) {
  wire::StatusReply r;
  r.cc = cc;
  r.rc = rc;
  return r;
}
wire::StatusReply failed(KXLONG rc) { return status(KXCC_FAILED, rc); }

bool valid_md(const KXMD& md) {
  return std::memcmp(md.Structid, KXMD_STRUC_ID, 4) == 0 && md.Version >= 1;
}

QueueDefinition system_queue(const char* name, QueueType type,
                             const char* description) {
  QueueDefinition d;
  d.name = name;
  d.type = type;
  d.description = description;
  return d;
}

std::vector<QueueDefinition> system_queues() {
  std::vector<QueueDefinition> v;
  v.push_back(system_queue("SYSTEM.ADMIN.COMMAND.QUEUE", QueueType::local,
                           "Command server requests"));
  QueueDefinition reply = system_queue("SYSTEM.KXSC.REPLY.QUEUE",
                                       QueueType::model, "Command replies");
  reply.max_depth = kMaxDepthLimit;
  v.push_back(reply);
  v.push_back(system_queue("SYSTEM.DEFAULT.LOCAL.QUEUE", QueueType::local,
                           "Default local queue"));
  v.push_back(system_queue("SYSTEM.DEFAULT.MODEL.QUEUE", QueueType::model,
                           "Default model queue"));
  v.push_back(system_queue("SYSTEM.DEAD.LETTER.QUEUE", QueueType::local,
                           "Undeliverable messages"));
  return v;
}

bool matches_pattern(const std::string& name, const std::string& pattern) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') {
    return name.compare(0, pattern.size() - 1, pattern, 0,
                        pattern.size() - 1) == 0;
  }
  return name == pattern;
}

}  // namespace

std::string timestamp_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
  return buf;
}

Core::Core(std::string name, Store* store, std::string log_path)
    : name_(std::move(name)), store_(store), log_path_(std::move(log_path)) {
  store_->set_publish_lock(&mutex_);
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? ::read(fd, id_prefix_, sizeof id_prefix_) : -1;
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(sizeof id_prefix_)) {
    int64_t t = now_ms() ^ (static_cast<int64_t>(::getpid()) << 32);
    std::memcpy(id_prefix_, &t, sizeof id_prefix_);
  }
}

bool Core::load(std::string* error) {
  StateLock lock(mutex_);
  std::vector<QueueDefinition> defs;
  Status st = store_->load_queues(&defs);
  if (!st.ok()) {
    *error = st.context("cannot read the queue definitions").text();
    return false;
  }
  for (QueueDefinition& d : defs) {
    auto q = std::make_shared<Queue>();
    q->def = std::move(d);
    queues_[q->def.name] = q;
  }
  for (QueueDefinition& d : system_queues()) {
    if (queues_.count(d.name) != 0) continue;
    d.created = d.altered = timestamp_text();
    st = store_->save_queue(d);
    if (!st.ok()) {
      *error = st.context("cannot store the system queue " + d.name).text();
      return false;
    }
    auto q = std::make_shared<Queue>();
    q->def = std::move(d);
    queues_[q->def.name] = q;
  }
  bool found = false;
  st = store_->load_attribute("created", &created_, &found);
  if (st.ok() && !found) {
    created_ = timestamp_text();
    st = store_->save_attribute("created", created_);
  }
  if (st.ok()) st = store_->load_attribute("altered", &altered_, &found);
  if (st.ok() && !found) altered_ = created_;
  if (st.ok())
    st = store_->load_attribute("description", &description_, &found);
  if (!st.ok()) {
    *error = st.context("cannot read the queue manager's attributes").text();
    return false;
  }

  MessageBatch expired;
  std::vector<int64_t> expired_seqs;
  int64_t now = now_ms();
  st = store_->load_messages([&](StoredRow&& row) {
    state_lock_is_held();  // called within load_messages, under our lock
    auto it = queues_.find(row.queue);
    if (it == queues_.end() || it->second->def.type != QueueType::local ||
        (row.expires_at_ms >= 0 && row.expires_at_ms <= now)) {
      expired_seqs.push_back(row.seq);
      return;
    }
    StoredMessage m;
    m.md = row.md;
    m.data = std::move(row.data);
    m.seq = row.seq;
    m.expires_at_ms = row.expires_at_ms;
    m.persistent = true;
    MessageKey key{9 - m.md.Priority, m.seq};
    it->second->add(key, std::move(m));
  });
  if (!st.ok()) {
    *error = st.context("cannot read the stored messages").text();
    return false;
  }
  expired.deletes = expired_seqs;
  st = store_->apply(expired);
  if (!st.ok()) {
    log_failure(
        "could not remove expired messages from the store; they are "
        "removed at the next restart",
        st);
  }
  int64_t max_seq = 0;
  st = store_->max_sequence(&max_seq);
  if (!st.ok()) {
    *error = st.context("cannot read the stored messages").text();
    return false;
  }
  next_seq_ = max_seq + 1;
  return true;
}

void Core::set_tcp_port(int32_t port) {
  StateLock lock(mutex_);
  tcp_port_ = port;
}

void Core::log_failure(const std::string& what, const Status& status) {
  log(what + ": " + status.text());
}

void Core::log(const std::string& line) {
  MutexLock lock(log_mutex_);
  std::ofstream out(log_path_, std::ios::app);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  out << buf << ms << " " << line << "\n";
}

std::shared_ptr<Queue> Core::find(const std::string& name) {
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second;
}

void Core::wake_all() {
  for (auto& entry : queues_) entry.second->changed.notify_all();
  no_queue_.notify_all();
}

void Core::purge_expired(Queue& q) {
  if (q.expiries.empty()) return;
  int64_t now = now_ms();
  MessageBatch batch;
  while (!q.expiries.empty() && q.expiries.begin()->first <= now) {
    auto it = q.messages.find(q.expiries.begin()->second);
    if (it == q.messages.end()) {
      q.expiries.erase(q.expiries.begin());
      continue;
    }
    if (it->second.persistent) batch.deletes.push_back(it->second.seq);
    q.erase(it);
  }
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure("could not remove expired messages of " + q.def.name +
                    " from the store; they are removed at the next restart",
                st);
  }
}

void Core::new_msg_id(KXBYTE* out) {
  // 8 random bytes per run, 8 bytes of start-relative time, 8 of a counter.
  std::memcpy(out, id_prefix_, 8);
  int64_t t = now_ms();
  std::memcpy(out + 8, &t, 8);
  uint64_t n = ++msg_counter_;
  std::memcpy(out + 16, &n, 8);
}

void Core::fill_context(const Session& s, KXMD* md) {
  names::to_field(s.user, md->UserIdentifier, KX_USER_ID_LENGTH, ' ');
  md->PutApplType = KXAT_UNIX;
  names::to_field(s.program, md->PutApplName, KX_PUT_APPL_NAME_LENGTH, ' ');
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  gmtime_r(&tv.tv_sec, &tm);
  char date[64];
  char time[64];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d%02d", tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<int>(tv.tv_usec / 10000));
  std::memcpy(md->PutDate, date, KX_DATE_LENGTH);
  std::memcpy(md->PutTime, time, KX_TIME_LENGTH);
}

// ------------------------------------------------------------ connect

wire::ConnReply Core::connect(Session& s, const wire::ConnRequest& req,
                              const std::string& peer_user) {
  StateLock lock(mutex_);
  wire::ConnReply reply;
  names::to_field(name_, reply.qmgr_name, KX_NAME_LENGTH, ' ');
  std::string asked = names::from_field(req.qmgr_name, KX_NAME_LENGTH);
  if (quiescing_ || stopping_) {
    reply.cc = KXCC_FAILED;
    reply.rc = KXRC_Q_MGR_QUIESCING;
  } else if (!asked.empty() && asked != name_) {
    reply.cc = KXCC_FAILED;
    reply.rc = KXRC_Q_MGR_NAME_ERROR;
  } else {
    s.connected = true;
    s.user =
        (peer_user.empty() ? req.user : peer_user).substr(0, KX_USER_ID_LENGTH);
    s.program = req.program.substr(0, KX_PUT_APPL_NAME_LENGTH);
  }
  return reply;
}

// ------------------------------------------------------------ open / close

std::string Core::dynamic_name(const std::string& pattern, KXLONG* rc) {
  *rc = 0;
  if (pattern.empty()) {
    *rc = KXRC_DYNAMIC_Q_NAME_ERROR;
    return "";
  }
  if (pattern.back() != '*') {
    // A whole name: the queue gets exactly that name.
    if (!names::valid_name(pattern)) {
      *rc = KXRC_DYNAMIC_Q_NAME_ERROR;
    } else if (queues_.count(pattern) != 0) {
      *rc = KXRC_OBJECT_ALREADY_EXISTS;
    }
    return pattern;
  }
  std::string prefix = pattern.substr(0, pattern.size() - 1);
  if (prefix.size() > 32) prefix.resize(32);  // 32 + 16 = 48
  if (!prefix.empty() && !names::valid_name(prefix)) {
    *rc = KXRC_DYNAMIC_Q_NAME_ERROR;
    return "";
  }
  for (;;) {
    char suffix[17];
    uint64_t n = ++dynamic_counter_;
    uint32_t run;
    std::memcpy(&run, id_prefix_, 4);
    std::snprintf(suffix, sizeof suffix, "%08X%08X", run,
                  static_cast<uint32_t>(n));
    std::string name = prefix + suffix;
    if (queues_.count(name) == 0) return name;
  }
}

// The checks of an open request that need no queue: 0 or the reason code.
KXLONG Core::check_open(const wire::OpenRequest& req) {
  const KXOD& od = req.od;
  int32_t opt = req.options;
  if (std::memcmp(od.Structid, KXOD_STRUC_ID, 4) != 0 || od.Version < 1) {
    return KXRC_OD_ERROR;
  }
  if (od.ObjectType != KXOT_QUEUE) return KXRC_OBJECT_TYPE_ERROR;
  if ((opt & ~kOpenKnownBits) != 0 || bit_count(opt & kOpenInputBits) > 1 ||
      (opt & kOpenAccessBits) == 0 ||
      ((opt & KXOO_SAVE_ALL_CONTEXT) != 0 && (opt & kOpenInputBits) == 0)) {
    return KXRC_OPTIONS_ERROR;
  }
  if ((opt & KXOO_FAIL_IF_QUIESCING) != 0 && quiescing_) {
    return KXRC_Q_MGR_QUIESCING;
  }
  return 0;
}

// Whether an existing queue can be opened with `opt`: 0 or the reason code.
KXLONG Core::check_access(const Queue& q, int32_t opt) {
  bool input = (opt & kOpenInputBits) != 0;
  if (input && (q.exclusive ||
                ((opt & KXOO_INPUT_EXCLUSIVE) != 0 && q.open_input > 0))) {
    return KXRC_OBJECT_IN_USE;
  }
  if ((input || (opt & KXOO_BROWSE) != 0) && !q.def.get_enabled) {
    return KXRC_GET_INHIBITED;
  }
  if ((opt & KXOO_OUTPUT) != 0 && !q.def.put_enabled) {
    return KXRC_PUT_INHIBITED;
  }
  return 0;
}

// A new temporary dynamic queue with the model's attributes, named from
// `pattern`; null with *rc set when the name cannot be made.
std::shared_ptr<Queue> Core::create_dynamic(const Queue& model,
                                            const std::string& pattern,
                                            KXLONG* rc) {
  std::string name = dynamic_name(pattern, rc);
  if (*rc != 0) return nullptr;
  auto q = std::make_shared<Queue>();
  q->def = model.def;
  q->def.name = name;
  q->def.type = QueueType::local;
  q->def.temporary_dynamic = true;
  q->def.created = q->def.altered = timestamp_text();
  queues_[name] = q;
  return q;
}

int32_t Core::add_handle(Session& s, const std::shared_ptr<Queue>& q,
                         int32_t opt, bool creator) {
  int32_t h = next_handle_;
  next_handle_ = next_handle_ == INT32_MAX ? 1 : next_handle_ + 1;
  Handle& handle = s.handles[h];
  handle.queue = q;
  handle.options = opt;
  handle.creator = creator;
  q->open_handles++;
  if ((opt & kOpenInputBits) != 0) q->open_input++;
  if ((opt & KXOO_INPUT_EXCLUSIVE) != 0) q->exclusive = true;
  if ((opt & KXOO_OUTPUT) != 0) q->open_output++;
  return h;
}

wire::OpenReply Core::open(Session& s, const wire::OpenRequest& req) {
  StateLock lock(mutex_);
  wire::OpenReply reply;
  reply.od = req.od;
  reply.cc = KXCC_FAILED;
  reply.rc = check_open(req);
  if (reply.rc != 0) return reply;
  std::string name = names::from_field(req.od.ObjectName, KX_NAME_LENGTH);
  std::shared_ptr<Queue> q =
      names::valid_name(name) ? find(name) : std::shared_ptr<Queue>();
  if (!q) {
    reply.rc = KXRC_UNKNOWN_OBJECT_NAME;
    return reply;
  }
  bool creator = q->def.type == QueueType::model;
  if (creator) {
    q = create_dynamic(
        *q, names::from_field(req.od.DynamicQName, KX_NAME_LENGTH), &reply.rc);
    if (!q) return reply;
    names::to_field(q->def.name, reply.od.ObjectName, KX_NAME_LENGTH, '\0');
  } else {
    reply.rc = check_access(*q, req.options);
    if (reply.rc != 0) return reply;
  }
  reply.hobj = add_handle(s, q, req.options, creator);
  reply.cc = KXCC_OK;
  reply.rc = KXRC_NONE;
  return reply;
}

void Core::remove_queue(const std::shared_ptr<Queue>& q) {
  q->deleted = true;
  q->clear();
  auto it = queues_.find(q->def.name);
  if (it != queues_.end() && it->second == q) queues_.erase(it);
  q->changed.notify_all();
}

void Core::release_handle(Handle& h) {
  Queue& q = *h.queue;
  q.open_handles--;
  if ((h.options & kOpenInputBits) != 0) q.open_input--;
  if ((h.options & KXOO_INPUT_EXCLUSIVE) != 0) q.exclusive = false;
  if ((h.options & KXOO_OUTPUT) != 0) q.open_output--;
  if (h.creator && q.def.temporary_dynamic && !q.deleted) {
    remove_queue(h.queue);
  }
}

wire::StatusReply Core::close(Session& s, const wire::CloseRequest& req) {
  StateLock lock(mutex_);
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) return failed(KXRC_HOBJ_ERROR);
  if (req.options != KXCO_NONE) return failed(KXRC_OPTIONS_ERROR);
  release_handle(it->second);
  s.handles.erase(it);
  return status(KXCC_OK, KXRC_NONE);
}

// ------------------------------------------------------------ put

KXLONG Core::check_put(const Queue& q, const KXMD& md, size_t length,
                       bool* persistent, int32_t* priority) {
  if (q.deleted) return KXRC_Q_DELETED;
  if (!valid_md(md)) return KXRC_MD_ERROR;
  if (md.Priority < -1 || md.Priority > 9) return KXRC_MD_ERROR;
  if (md.Persistence < 0 || md.Persistence > 2) return KXRC_MD_ERROR;
  if (md.Expiry == 0 || md.Expiry < -1) return KXRC_MD_ERROR;
  if (q.def.type != QueueType::local) return KXRC_OBJECT_TYPE_ERROR;
  if (!q.def.put_enabled) return KXRC_PUT_INHIBITED;
  if (length > static_cast<size_t>(q.def.max_msg_length)) {
    return KXRC_MSG_TOO_BIG_FOR_Q;
  }
  if (q.depth() >= q.def.max_depth) return KXRC_Q_FULL;
  *persistent = md.Persistence == KXPER_AS_QUEUE_DEFAULT
                    ? q.def.default_persistent
                    : md.Persistence == KXPER_PERSISTENT;
  if (*persistent && q.def.temporary_dynamic) {
    return KXRC_PERSISTENT_NOT_ALLOWED;
  }
  *priority = md.Priority == KX_PRIORITY_AS_QUEUE_DEFAULT
                  ? q.def.default_priority
                  : md.Priority;
  return 0;
}

StoredMessage Core::make_message(const Queue& q, const KXMD& md,
                                 std::string_view data, bool persistent,
                                 int32_t priority) {
  (void)q;
  StoredMessage m;
  m.md = md;
  m.md.Priority = priority;
  m.md.Persistence = persistent ? KXPER_PERSISTENT : KXPER_NOT_PERSISTENT;
  m.data.assign(data.data(), data.size());
  m.seq = next_seq_++;
  m.persistent = persistent;
  m.expires_at_ms =
      md.Expiry == KX_EXPIRY_UNLIMITED ? -1 : now_ms() + md.Expiry * 100LL;
  return m;
}

// Makes a message visible on its queue (storing it first when persistent)
// and wakes a waiting get. Returns 0 or KXRC_UNEXPECTED_ERROR when the
// store failed (the message is then not put).
KXLONG Core::insert_message(const std::shared_ptr<Queue>& q,
                            StoredMessage&& m) {
  if (m.persistent) {
    StoredRow row;
    row.seq = m.seq;
    row.queue = q->def.name;
    row.md = m.md;
    row.data = m.data;
    row.expires_at_ms = m.expires_at_ms;
    MessageBatch batch;
    batch.inserts.push_back(&row);
    Status st = store_->apply(batch);
    if (!st.ok()) {
      log_failure("could not store a persistent message for " + q->def.name,
                  st);
      return KXRC_UNEXPECTED_ERROR;
    }
  }
  MessageKey key{9 - m.md.Priority, m.seq};
  q->add(key, std::move(m));
  q->changed.notify_all();
  return 0;
}

StoredRow Core::row_of(const Queue& q, const StoredMessage& m) {
  StoredRow row;
  row.seq = m.seq;
  row.queue = q.def.name;
  row.md = m.md;
  row.data = m.data;
  row.expires_at_ms = m.expires_at_ms;
  return row;
}

// A persistent put outside a unit of work: stored in a transaction shared
// with every other put and commit waiting at the same time, without the
// state lock, then made visible. Until then it holds its place in the
// queue's depth, so the queue cannot be deleted, cleared or overfilled
// meanwhile.
struct Core::DurablePut {
  DurablePut(const std::shared_ptr<Queue>& queue, StoredMessage&& message)
      REQUIRES(state_lock)
      : q(queue), m(std::move(message)), row(row_of(*q, m)) {
    batch.inserts.push_back(&row);
    q->uncommitted++;
  }
  DurablePut(const DurablePut&) = delete;
  DurablePut& operator=(const DurablePut&) = delete;

  // Called by whichever put or commit committed the transaction, under the
  // state lock (the store's publish lock), for every put of the
  // transaction at once.
  void publish(bool ok) REQUIRES(state_lock) {
    stored = ok;
    q->uncommitted--;
    if (!ok || q->deleted) return;
    MessageKey key{9 - m.md.Priority, m.seq};
    try {
      q->add(key, std::move(m));
    } catch (const std::bad_alloc&) {
      stored = false;  // stored, yet not on the queue until a restart
      return;
    }
    q->changed.notify_all();
  }

  const std::shared_ptr<Queue> q;
  StoredMessage m;
  const StoredRow row;
  MessageBatch batch;
  bool stored = false;  // written by publish, read once apply_grouped returns
};

// Stores a DurablePut made under the state lock. Returns 0, or
// KXRC_UNEXPECTED_ERROR when the store failed (nothing was put).
KXLONG Core::store_durably(DurablePut* put, uint64_t writer) {
  std::function<void(bool)> publish = [put](bool ok) {
    state_lock_is_held();  // Store::apply_grouped holds it as publish lock
    put->publish(ok);
  };
  Status st = store_->apply_grouped(put->batch, writer, &publish);
  if (!put->stored) {
    log_failure(
        "could not store a persistent message for " + put->row.queue,
        st.ok() ? Status::error(KXRC_UNEXPECTED_ERROR, "out of memory") : st);
    return KXRC_UNEXPECTED_ERROR;
  }
  return 0;
}

wire::PutReply Core::put(Session& s, const wire::PutRequest& req) {
  StateLock lock(mutex_);
  wire::PutReply reply;
  reply.md = req.md;
  reply.pmo = req.pmo;
  reply.cc = KXCC_FAILED;
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) {
    reply.rc = KXRC_HOBJ_ERROR;
    return reply;
  }
  const Handle& h = it->second;
  const KXPMO& pmo = req.pmo;
  if (std::memcmp(pmo.Structid, KXPMO_STRUC_ID, 4) != 0 || pmo.Version < 1) {
    reply.rc = KXRC_PMO_ERROR;
    return reply;
  }
  if ((pmo.Options & ~kPutKnownBits) != 0 ||
      ((pmo.Options & KXPMO_SYNCPOINT) != 0 &&
       (pmo.Options & KXPMO_NO_SYNCPOINT) != 0)) {
    reply.rc = KXRC_OPTIONS_ERROR;
    return reply;
  }
  if ((h.options & KXOO_OUTPUT) == 0) {
    reply.rc = KXRC_NOT_OPEN_FOR_OUTPUT;
    return reply;
  }
  if ((pmo.Options & KXPMO_FAIL_IF_QUIESCING) != 0 && quiescing_) {
    reply.rc = KXRC_Q_MGR_QUIESCING;
    return reply;
  }
  bool persistent = false;
  int32_t priority = 0;
  KXLONG rc =
      check_put(*h.queue, req.md, req.data.size(), &persistent, &priority);
  if (rc != 0) {
    reply.rc = rc;
    return reply;
  }
  if (all_zero(reply.md.MsgId, KX_MSG_ID_LENGTH)) new_msg_id(reply.md.MsgId);
  fill_context(s, &reply.md);
  // A reply queue without a queue manager is one of ours.
  if (!names::from_field(reply.md.ReplyToQ, KX_NAME_LENGTH).empty() &&
      names::from_field(reply.md.ReplyToQMgr, KX_NAME_LENGTH).empty()) {
    names::to_field(name_, reply.md.ReplyToQMgr, KX_NAME_LENGTH, ' ');
  }
  StoredMessage m =
      make_message(*h.queue, reply.md, req.data, persistent, priority);
  std::shared_ptr<Queue> q = h.queue;
  // The reply is filled from copies: a durable put is stored without the
  // state lock.
  const std::string queue_name = q->def.name;
  std::optional<DurablePut> durable;
  if ((pmo.Options & KXPMO_SYNCPOINT) != 0) {
    q->uncommitted++;
    s.puts.push_back({q, std::move(m)});
  } else if (m.persistent) {
    durable.emplace(q, std::move(m));
  } else {
    rc = insert_message(q, std::move(m));
  }
  lock.unlock();
  if (durable) rc = store_durably(&*durable, s.id);
  if (rc != 0) {
    reply.rc = rc;
    return reply;
  }
  names::to_field(queue_name, reply.pmo.ResolvedQName, KX_NAME_LENGTH, ' ');
  names::to_field(name_, reply.pmo.ResolvedQMgrName, KX_NAME_LENGTH, ' ');
  reply.cc = KXCC_OK;
  reply.rc = KXRC_NONE;
  return reply;
}

// ------------------------------------------------------------ get

bool Core::find_message(Queue& q, const Handle& h, const KXMD& match,
                        bool browse_first, bool browse_next,
                        std::map<MessageKey, StoredMessage>::iterator* out) {
  purge_expired(q);
  bool by_id = !all_zero(match.MsgId, KX_MSG_ID_LENGTH);
  bool by_correl = !all_zero(match.CorrelId, KX_CORREL_ID_LENGTH);
  auto it = q.messages.begin();
  if (browse_next && !browse_first && h.has_cursor) {
    it = q.messages.upper_bound(h.cursor);
  }
  for (; it != q.messages.end(); ++it) {
    const KXMD& md = it->second.md;
    if (by_id && std::memcmp(md.MsgId, match.MsgId, KX_MSG_ID_LENGTH) != 0) {
      continue;
    }
    if (by_correl &&
        std::memcmp(md.CorrelId, match.CorrelId, KX_CORREL_ID_LENGTH) != 0) {
      continue;
    }
    *out = it;
    return true;
  }
  return false;
}

// The checks of a get request that need no message: 0 or the reason code.
KXLONG Core::check_get(const Handle& h, const wire::GetRequest& req) {
  const KXGMO& gmo = req.gmo;
  int32_t opt = gmo.Options;
  if (!valid_md(req.md)) return KXRC_MD_ERROR;
  if (std::memcmp(gmo.Structid, KXGMO_STRUC_ID, 4) != 0 || gmo.Version < 1) {
    return KXRC_GMO_ERROR;
  }
  bool browse_first = (opt & KXGMO_BROWSE_FIRST) != 0;
  bool browse_next = (opt & KXGMO_BROWSE_NEXT) != 0;
  bool browse = browse_first || browse_next;
  bool syncpoint = (opt & KXGMO_SYNCPOINT) != 0;
  if ((opt & ~kGetKnownBits) != 0 || (browse_first && browse_next) ||
      (syncpoint && (opt & KXGMO_NO_SYNCPOINT) != 0) || (browse && syncpoint)) {
    return KXRC_OPTIONS_ERROR;
  }
  if ((opt & KXGMO_WAIT) != 0 && gmo.WaitInterval < KX_WAIT_UNLIMITED) {
    return KXRC_WAIT_INTERVAL_ERROR;
  }
  if (browse && (h.options & KXOO_BROWSE) == 0) {
    return KXRC_NOT_OPEN_FOR_BROWSE;
  }
  if (!browse && (h.options & kOpenInputBits) == 0) {
    return KXRC_NOT_OPEN_FOR_INPUT;
  }
  return 0;
}

// Finds the message a get takes, waiting for one when the get asks to.
// Returns 0 with *found set, a reason code, or kSessionBroken.
KXLONG Core::wait_for_message(Session& s, StateLock& lock, Handle& h,
                              const wire::GetRequest& req,
                              Queue::Iterator* found) {
  const KXGMO& gmo = req.gmo;
  int32_t opt = gmo.Options;
  bool wait = (opt & KXGMO_WAIT) != 0;
  bool unlimited = gmo.WaitInterval == KX_WAIT_UNLIMITED;
  bool fail_if_quiescing = (opt & KXGMO_FAIL_IF_QUIESCING) != 0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(wait ? gmo.WaitInterval : 0);
  std::shared_ptr<Queue> q = h.queue;
  for (;;) {
    if (s.broken) return kSessionBroken;
    if (q->deleted) return KXRC_Q_DELETED;
    if (fail_if_quiescing && quiescing_) return KXRC_Q_MGR_QUIESCING;
    if (!q->def.get_enabled) return KXRC_GET_INHIBITED;
    if (find_message(*q, h, req.md, (opt & KXGMO_BROWSE_FIRST) != 0,
                     (opt & KXGMO_BROWSE_NEXT) != 0, found)) {
      return 0;
    }
    if (!wait || (!unlimited && std::chrono::steady_clock::now() >= deadline)) {
      return KXRC_NO_MSG_AVAILABLE;
    }
    // Puts, commits, backouts, inhibits, deletion, quiescing and a broken
    // session all notify this condition variable.
    s.waiting_on = q;
    if (unlimited) {
      q->changed.wait(lock);
    } else {
      q->changed.wait_until(lock, deadline);
    }
    s.waiting_on.reset();
  }
}

bool Core::get(Session& s, const wire::GetRequest& req, wire::GetReply* reply,
               std::string* data, const wire::GetAheadRequest* limits,
               std::vector<AheadCopy>* ahead) {
  StateLock lock(mutex_);
  reply->md = req.md;
  reply->gmo = req.gmo;
  reply->cc = KXCC_FAILED;
  reply->data_length = 0;
  reply->data = std::string_view();
  auto hit = s.handles.find(req.hobj);
  if (req.hobj == 0 || hit == s.handles.end()) {
    reply->rc = KXRC_HOBJ_ERROR;
    return true;
  }
  Handle& h = hit->second;
  h.lent.clear();  // a get without a settle first: nothing was taken
  reply->rc = check_get(h, req);
  if (reply->rc != 0) return true;
  Queue::Iterator found;
  KXLONG rc = wait_for_message(s, lock, h, req, &found);
  if (rc == kSessionBroken) return false;
  reply->rc = rc;
  if (rc != 0) return true;
  deliver(s, h, req, found, reply, data);
  if (limits != nullptr && ahead != nullptr) {
    lend_ahead(h, req, *reply, *limits, ahead);
  }
  return true;
}

// Messages are sent ahead only where nobody but this handle can take them
// and where the queue, with everything on it, ends with the handle: a
// temporary dynamic queue opened for exclusive input by the open that
// created it. So a broken connection or a close loses nothing that the
// queue would have kept. Only a removing get without a unit of work or any
// selection, that removed its message, sends messages ahead, and none while
// quiescing (a fail-if-quiescing get must then reach the queue manager).
void Core::lend_ahead(Handle& h, const wire::GetRequest& req,
                      const wire::GetReply& reply,
                      const wire::GetAheadRequest& limits,
                      std::vector<AheadCopy>* ahead) {
  int32_t opt = req.gmo.Options;
  Queue& q = *h.queue;
  bool eligible =
      h.creator && q.def.temporary_dynamic && !q.deleted &&
      (h.options & KXOO_INPUT_EXCLUSIVE) != 0 &&
      (opt & (KXGMO_SYNCPOINT | KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT)) == 0 &&
      all_zero(req.md.MsgId, KX_MSG_ID_LENGTH) &&
      all_zero(req.md.CorrelId, KX_CORREL_ID_LENGTH) && !quiescing_ &&
      reply.cc != KXCC_FAILED && reply.rc != KXRC_TRUNCATED_MSG_FAILED &&
      q.def.get_enabled;
  if (!eligible) return;
  int32_t max_count = std::min(limits.max_count, wire::kMaxAheadCount);
  size_t budget =
      static_cast<size_t>(std::min(limits.max_bytes, wire::kMaxAheadBytes));
  int64_t now = now_ms();
  for (auto it = q.messages.begin();
       it != q.messages.end() &&
       static_cast<int32_t>(ahead->size()) < max_count;
       ++it) {
    const StoredMessage& m = it->second;
    if (m.persistent || m.data.size() > budget) break;
    if (m.expires_at_ms >= 0 && m.expires_at_ms - now < 1) break;
    budget -= m.data.size();
    AheadCopy copy;
    copy.md = m.md;
    copy.expiry_ms = m.expires_at_ms < 0
                         ? -1
                         : static_cast<int32_t>(std::min<int64_t>(
                               m.expires_at_ms - now, INT32_MAX));
    copy.data = m.data;
    ahead->push_back(std::move(copy));
    h.lent.push_back(it->first);
  }
}

bool Core::settle(Session& s, const wire::SettleRequest& req) {
  StateLock lock(mutex_);
  auto hit = s.handles.find(req.hobj);
  if (req.hobj == 0 || hit == s.handles.end()) return false;
  Handle& h = hit->second;
  if (static_cast<size_t>(req.taken) > h.lent.size()) return false;
  Queue& q = *h.queue;
  for (size_t i = 0; i < static_cast<size_t>(req.taken); ++i) {
    // An expired message may have been purged meanwhile.
    auto it = q.messages.find(h.lent[i]);
    if (it != q.messages.end()) q.erase(it);
  }
  h.lent.clear();
  return true;
}

// Hands the message at `found` to a get: fills the reply, then removes the
// message, takes it into the unit of work, or moves the browse cursor.
void Core::deliver(Session& s, Handle& h, const wire::GetRequest& req,
                   Queue::Iterator found, wire::GetReply* reply,
                   std::string* data) {
  int32_t opt = req.gmo.Options;
  std::shared_ptr<Queue> q = h.queue;
  StoredMessage& m = found->second;
  size_t length = m.data.size();
  size_t room = static_cast<size_t>(req.buffer_length);
  bool truncated = length > room;
  bool accept = (opt & KXGMO_ACCEPT_TRUNCATED_MSG) != 0;
  data->assign(m.data, 0, truncated ? room : length);
  reply->data = *data;
  reply->data_length = static_cast<int32_t>(length);
  reply->md = m.md;
  if (m.expires_at_ms >= 0) {
    int64_t left = (m.expires_at_ms - now_ms() + 99) / 100;
    reply->md.Expiry = static_cast<int32_t>(left < 1 ? 1 : left);
  }
  names::to_field(q->def.name, reply->gmo.ResolvedQName, KX_NAME_LENGTH, ' ');
  reply->cc = truncated ? KXCC_WARNING : KXCC_OK;
  reply->rc = truncated ? (accept ? KXRC_TRUNCATED_MSG_ACCEPTED
                                  : KXRC_TRUNCATED_MSG_FAILED)
                        : KXRC_NONE;
  if (truncated && !accept) return;  // the message stays where it is
  if ((opt & (KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT)) != 0) {
    h.has_cursor = true;
    h.cursor = found->first;
    return;
  }
  if ((opt & KXGMO_SYNCPOINT) != 0) {
    q->uncommitted++;
    MessageKey key = found->first;
    StoredMessage taken = std::move(m);
    q->erase(found);
    s.gets.push_back({q, key, std::move(taken)});
    return;
  }
  if (m.persistent) {
    MessageBatch batch;
    batch.deletes.push_back(m.seq);
    Status st = store_->apply(batch);
    if (!st.ok()) {
      log_failure("could not remove a persistent message of " + q->def.name,
                  st);
      reply->cc = KXCC_FAILED;
      reply->rc = KXRC_UNEXPECTED_ERROR;
      reply->data = std::string_view();
      reply->data_length = 0;
      return;
    }
  }
  q->erase(found);
}

// ------------------------------------------------------------ inquire / set

wire::InqReply Core::inquire(Session& s, const wire::InqRequest& req) {
  StateLock lock(mutex_);
  wire::InqReply reply;
  reply.cc = KXCC_FAILED;
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) {
    reply.rc = KXRC_HOBJ_ERROR;
    return reply;
  }
  const Handle& h = it->second;
  if ((h.options & KXOO_INQUIRE) == 0) {
    reply.rc = KXRC_NOT_OPEN_FOR_INQUIRE;
    return reply;
  }
  Queue& q = *h.queue;
  if (q.deleted) {
    reply.rc = KXRC_Q_DELETED;
    return reply;
  }
  purge_expired(q);
  std::vector<int32_t> ints;
  std::string chars;
  for (int32_t sel : req.selectors) {
    switch (sel) {
      case KXIA_CURRENT_Q_DEPTH:
        ints.push_back(q.depth());
        break;
      case KXIA_DEF_PERSISTENCE:
        ints.push_back(q.def.default_persistent ? KXPER_PERSISTENT
                                                : KXPER_NOT_PERSISTENT);
        break;
      case KXIA_DEF_PRIORITY:
        ints.push_back(q.def.default_priority);
        break;
      case KXIA_INHIBIT_GET:
        ints.push_back(q.def.get_enabled ? KXQA_GET_ALLOWED
                                         : KXQA_GET_INHIBITED);
        break;
      case KXIA_INHIBIT_PUT:
        ints.push_back(q.def.put_enabled ? KXQA_PUT_ALLOWED
                                         : KXQA_PUT_INHIBITED);
        break;
      case KXIA_MAX_MSG_LENGTH:
        ints.push_back(q.def.max_msg_length);
        break;
      case KXIA_MAX_Q_DEPTH:
        ints.push_back(q.def.max_depth);
        break;
      case KXIA_OPEN_INPUT_COUNT:
        ints.push_back(q.open_input);
        break;
      case KXIA_OPEN_OUTPUT_COUNT:
        ints.push_back(q.open_output);
        break;
      case KXIA_Q_TYPE:
        ints.push_back(q.def.type == QueueType::model ? KXQT_MODEL
                                                      : KXQT_LOCAL);
        break;
      case KXCA_Q_NAME: {
        char field[KX_NAME_LENGTH];
        names::to_field(q.def.name, field, sizeof field, ' ');
        chars.append(field, sizeof field);
        break;
      }
      case KXCA_Q_DESC: {
        char field[KX_DESCRIPTION_LENGTH];
        names::to_field(q.def.description, field, sizeof field, ' ');
        chars.append(field, sizeof field);
        break;
      }
      default:
        reply.rc = KXRC_SELECTOR_ERROR;
        return reply;
    }
  }
  if (static_cast<size_t>(req.int_attr_count) < ints.size() ||
      req.int_attr_count < 0) {
    reply.rc = KXRC_INT_ATTR_COUNT_ERROR;
    return reply;
  }
  if (static_cast<size_t>(req.char_attr_length) < chars.size() ||
      req.char_attr_length < 0) {
    reply.rc = KXRC_CHAR_ATTR_LENGTH_ERROR;
    return reply;
  }
  reply.int_attrs = std::move(ints);
  reply.char_attrs = std::move(chars);
  reply.cc = KXCC_OK;
  reply.rc = KXRC_NONE;
  return reply;
}

wire::StatusReply Core::set(Session& s, const wire::SetRequest& req) {
  StateLock lock(mutex_);
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) return failed(KXRC_HOBJ_ERROR);
  const Handle& h = it->second;
  if ((h.options & KXOO_SET) == 0) return failed(KXRC_NOT_OPEN_FOR_SET);
  Queue& q = *h.queue;
  if (q.deleted) return failed(KXRC_Q_DELETED);
  for (int32_t sel : req.selectors) {
    if (sel != KXIA_INHIBIT_GET && sel != KXIA_INHIBIT_PUT) {
      return failed(KXRC_SELECTOR_ERROR);
    }
  }
  if (req.int_attrs.size() < req.selectors.size()) {
    return failed(KXRC_INT_ATTR_COUNT_ERROR);
  }
  QueueDefinition d = q.def;
  for (size_t i = 0; i < req.selectors.size(); ++i) {
    int32_t v = req.int_attrs[i];
    if (v != 0 && v != 1) return failed(KXRC_INHIBIT_VALUE_ERROR);
    if (req.selectors[i] == KXIA_INHIBIT_GET) d.get_enabled = v == 0;
    if (req.selectors[i] == KXIA_INHIBIT_PUT) d.put_enabled = v == 0;
  }
  d.altered = timestamp_text();
  Status st = d.temporary_dynamic ? Status() : store_->save_queue(d);
  if (!st.ok()) {
    log_failure("could not store the attributes of " + d.name, st);
    return failed(KXRC_UNEXPECTED_ERROR);
  }
  q.def = d;
  q.changed.notify_all();  // a waiting get sees the inhibit at once
  return status(KXCC_OK, KXRC_NONE);
}

// ------------------------------------------------------------ units of work

// The store changes of a session's unit of work: its persistent puts
// (rows in *rows, which the batch points into) and the removal of its
// persistent gets.
MessageBatch Core::commit_batch(const Session& s,
                                std::vector<StoredRow>* rows) {
  rows->clear();
  rows->reserve(s.puts.size());
  MessageBatch batch;
  for (const auto& p : s.puts) {
    if (!p.message.persistent || p.queue->deleted) continue;
    rows->push_back(row_of(*p.queue, p.message));
  }
  for (const StoredRow& row : *rows) batch.inserts.push_back(&row);
  for (const auto& g : s.gets) {
    if (g.message.persistent) batch.deletes.push_back(g.message.seq);
  }
  return batch;
}

// Makes a stored unit of work final: its puts visible, its gets gone.
void Core::finish_commit(Session& s) {
  for (auto& p : s.puts) {
    p.queue->uncommitted--;
    if (p.queue->deleted) continue;
    MessageKey key{9 - p.message.md.Priority, p.message.seq};
    p.queue->add(key, std::move(p.message));
    p.queue->changed.notify_all();
  }
  for (auto& g : s.gets) g.queue->uncommitted--;
  s.puts.clear();
  s.gets.clear();
}

bool Core::commit_locked(Session& s) {
  std::vector<StoredRow> rows;
  MessageBatch batch = commit_batch(s, &rows);
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure("could not commit a unit of work to the store; backed out", st);
    backout_locked(s);
    return false;
  }
  finish_commit(s);
  return true;
}

void Core::backout_locked(Session& s) {
  MessageBatch batch;
  for (auto& p : s.puts) p.queue->uncommitted--;
  for (auto& g : s.gets) {
    g.queue->uncommitted--;
    if (g.queue->deleted) continue;
    g.message.md.BackoutCount++;
    if (g.message.persistent) {
      batch.descriptor_updates.emplace_back(g.message.seq, &g.message.md);
    }
  }
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure(
        "could not store raised backout counts; they are lost at restart", st);
  }
  for (auto& g : s.gets) {
    if (g.queue->deleted) continue;
    g.queue->add(g.key, std::move(g.message));
    g.queue->changed.notify_all();
  }
  s.puts.clear();
  s.gets.clear();
}

// KXCMIT: the unit of work is stored in a transaction shared with every
// other commit and persistent put waiting at the same time, without the
// state lock. Meanwhile its puts and gets stay counted in their queues'
// depths (so those queues cannot be deleted or cleared). The session is
// not this thread's alone meanwhile: whichever caller commits the
// transaction, perhaps another connection's thread, publishes this unit of
// work (finish_commit or backout_locked on this session) under the state
// lock, and break_session may mark it broken. So this thread does not touch
// the session until the lock is held again; what it reads afterwards
// (`stored`) was written before the store woke it.
wire::StatusReply Core::commit(Session& s) {
  StateLock lock(mutex_);
  std::vector<StoredRow> rows;
  MessageBatch batch = commit_batch(s, &rows);
  if (batch.empty()) {
    finish_commit(s);
    return status(KXCC_OK, KXRC_NONE);
  }
  bool stored = false;
  // Runs under the state lock, for every commit of the transaction at once.
  std::function<void(bool)> publish = [&](bool ok) {
    state_lock_is_held();  // Store::apply_grouped holds it as publish lock
    stored = ok;
    if (ok) {
      finish_commit(s);
    } else {
      backout_locked(s);
    }
  };
  lock.unlock();
  Status st = store_->apply_grouped(batch, s.id, &publish);
  if (!stored) {
    log_failure("could not commit a unit of work to the store; backed out", st);
    return failed(KXRC_UNEXPECTED_ERROR);
  }
  return status(KXCC_OK, KXRC_NONE);
}

wire::StatusReply Core::backout(Session& s) {
  StateLock lock(mutex_);
  backout_locked(s);
  return status(KXCC_OK, KXRC_NONE);
}

void Core::end_session(Session& s, bool commit) {
  StateLock lock(mutex_);
  if (commit) {
    commit_locked(s);
  } else {
    backout_locked(s);
  }
  for (auto& entry : s.handles) release_handle(entry.second);
  s.handles.clear();
  s.connected = false;
}

void Core::break_session(Session& s) {
  StateLock lock(mutex_);
  s.broken = true;
  if (s.waiting_on) s.waiting_on->changed.notify_all();
}

void Core::begin_quiesce() {
  StateLock lock(mutex_);
  quiescing_ = true;
  wake_all();
}

void Core::stop() {
  StateLock lock(mutex_);
  quiescing_ = true;
  stopping_ = true;
  wake_all();
}

// ------------------------------------------------------------ admin

Outcome Core::find_queue(const std::string& name, QueueDefinition* out) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return Outcome::not_found;
  if (out != nullptr) *out = q->def;
  return Outcome::ok;
}

std::vector<QueueDefinition> Core::list_queues(const std::string& pattern) {
  StateLock lock(mutex_);
  std::vector<QueueDefinition> v;
  for (const auto& entry : queues_) {
    if (matches_pattern(entry.first, pattern)) v.push_back(entry.second->def);
  }
  return v;
}

Outcome Core::check_definition(const QueueDefinition& d,
                               const Queue* existing) {
  if (!names::valid_name(d.name) || d.description.size() > 64 ||
      d.max_depth < 0 || d.max_depth > kMaxDepthLimit || d.max_msg_length < 0 ||
      d.max_msg_length > wire::kMaxMessageLength || d.default_priority < 0 ||
      d.default_priority > 9) {
    return Outcome::invalid_value;
  }
  if (existing != nullptr && existing->def.type == QueueType::local &&
      d.max_depth < existing->depth()) {
    return Outcome::invalid_value;
  }
  return Outcome::ok;
}

Outcome Core::store_definition(QueueDefinition* d, bool is_new,
                               const Queue* existing) {
  std::string now = timestamp_text();
  d->created = is_new ? now : existing->def.created;
  d->altered = now;
  d->temporary_dynamic = existing != nullptr && existing->def.temporary_dynamic;
  Status st = d->temporary_dynamic ? Status() : store_->save_queue(*d);
  if (!st.ok()) {
    log_failure("could not store the definition of " + d->name, st);
    return Outcome::storage_error;
  }
  return Outcome::ok;
}

Outcome Core::define_queue(const QueueDefinition& definition, bool replace) {
  StateLock lock(mutex_);
  auto q = find(definition.name);
  Outcome o = check_definition(definition, q.get());
  if (o != Outcome::ok) return o;
  if (q) {
    if (q->def.type != definition.type) return Outcome::wrong_type;
    if (!replace) return Outcome::already_exists;
  }
  QueueDefinition d = definition;
  o = store_definition(&d, !q, q.get());
  if (o != Outcome::ok) return o;
  if (q) {
    q->def = d;
    q->changed.notify_all();
  } else {
    auto created = std::make_shared<Queue>();
    created->def = d;
    queues_[d.name] = created;
  }
  return Outcome::ok;
}

Outcome Core::alter_queue(const QueueDefinition& definition) {
  StateLock lock(mutex_);
  auto q = find(definition.name);
  if (!q) return Outcome::not_found;
  if (q->def.type != definition.type) return Outcome::wrong_type;
  Outcome o = check_definition(definition, q.get());
  if (o != Outcome::ok) return o;
  QueueDefinition d = definition;
  o = store_definition(&d, false, q.get());
  if (o != Outcome::ok) return o;
  q->def = d;
  q->changed.notify_all();
  return Outcome::ok;
}

// The stored messages of a queue: its persistent messages (gets and puts of
// open units of work keep a queue from being cleared or deleted).
std::vector<int64_t> Core::persistent_seqs(const Queue& q) {
  std::vector<int64_t> seqs;
  for (const auto& entry : q.messages) {
    if (entry.second.persistent) seqs.push_back(entry.second.seq);
  }
  return seqs;
}

Outcome Core::delete_queue(const std::string& name, QueueType type,
                           bool purge) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return Outcome::not_found;
  if (q->def.type != type) return Outcome::wrong_type;
  if (name.compare(0, 7, kSystemPrefix) == 0) return Outcome::system_object;
  if (q->open_handles > 0 || q->uncommitted > 0) return Outcome::in_use;
  purge_expired(*q);
  if (!q->messages.empty() && !purge) return Outcome::not_empty;
  Status st = q->def.temporary_dynamic
                  ? Status()
                  : store_->delete_queue(name, persistent_seqs(*q));
  if (!st.ok()) {
    log_failure("could not delete the definition of " + name, st);
    return Outcome::storage_error;
  }
  remove_queue(q);
  return Outcome::ok;
}

Outcome Core::clear_queue(const std::string& name) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return Outcome::not_found;
  if (q->def.type != QueueType::local) return Outcome::wrong_type;
  if (q->open_handles > 0 || q->uncommitted > 0) return Outcome::in_use;
  MessageBatch batch;
  batch.deletes = persistent_seqs(*q);
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure("could not clear the stored messages of " + name, st);
    return Outcome::storage_error;
  }
  q->clear();
  return Outcome::ok;
}

Outcome Core::queue_status(const std::string& name, admin::QueueStatus* out) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return Outcome::not_found;
  purge_expired(*q);
  if (out != nullptr) {
    out->name = q->def.name;
    out->current_depth = q->depth();
    out->open_input_count = q->open_input;
    out->open_output_count = q->open_output;
  }
  return Outcome::ok;
}

admin::QueueManagerAttributes Core::attributes() {
  StateLock lock(mutex_);
  admin::QueueManagerAttributes a;
  a.name = name_;
  a.description = description_;
  a.tcp_port = tcp_port_;
  a.max_msg_length = wire::kMaxMessageLength;
  a.created = created_;
  a.altered = altered_;
  return a;
}

Outcome Core::set_description(const std::string& description) {
  StateLock lock(mutex_);
  if (description.size() > 64) return Outcome::invalid_value;
  std::string now = timestamp_text();
  Status st = store_->save_attribute("description", description);
  if (st.ok()) st = store_->save_attribute("altered", now);
  if (!st.ok()) {
    log_failure("could not store the queue manager's description", st);
    return Outcome::storage_error;
  }
  description_ = description;
  altered_ = now;
  return Outcome::ok;
}

bool Core::take_next(const std::string& queue, admin::Message* out) {
  StateLock lock(mutex_);
  for (;;) {
    if (stopping_) return false;
    auto q = find(queue);
    if (!q) {
      no_queue_.wait(lock);
      continue;
    }
    purge_expired(*q);
    if (!q->messages.empty()) {
      auto it = q->messages.begin();
      if (it->second.persistent) {
        MessageBatch batch;
        batch.deletes.push_back(it->second.seq);
        Status st = store_->apply(batch);
        if (!st.ok()) {
          log_failure("could not remove a request from " + queue, st);
        }
      }
      out->descriptor = it->second.md;
      out->data = std::move(it->second.data);
      q->erase(it);
      return true;
    }
    q->changed.wait(lock);
  }
}

KXLONG Core::put_message(const std::string& queue,
                         const admin::Message& message) {
  size_t count = 0;
  return put_messages(queue, std::vector<admin::Message>{message}, &count);
}

KXLONG Core::put_messages(const std::string& queue,
                          const std::vector<admin::Message>& messages,
                          size_t* put_count) {
  StateLock lock(mutex_);
  *put_count = 0;
  auto q = names::valid_name(queue) ? find(queue) : nullptr;
  if (!q) return KXRC_UNKNOWN_OBJECT_NAME;
  for (const admin::Message& msg : messages) {
    bool persistent = false;
    int32_t priority = 0;
    KXLONG rc =
        check_put(*q, msg.descriptor, msg.data.size(), &persistent, &priority);
    if (rc != 0) return rc;
    KXMD md = msg.descriptor;
    if (all_zero(md.MsgId, KX_MSG_ID_LENGTH)) new_msg_id(md.MsgId);
    rc =
        insert_message(q, make_message(*q, md, msg.data, persistent, priority));
    if (rc != 0) return rc;
    ++*put_count;
  }
  return 0;
}

}  // namespace kx::qmgr
