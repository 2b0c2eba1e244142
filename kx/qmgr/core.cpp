// The Core's life: construction, loading the store, quiescing and stopping.
// The rest of the Core is in the files named in core.h.
#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "core_internal.h"

namespace kx::qmgr {
namespace {

QueueDefinition system_queue(const char* name, QueueType type,
                             const char* description) {
  QueueDefinition d;
  d.name = name;
  d.type = type;
  d.description = description;
  return d;
}

// When a message read back from the store was put, from the time its put
// stamped on it (UTC, "YYYYMMDD" and "HHMMSSTH"); `fallback` when those
// cannot be read.
int64_t put_time_ms(const KXMD& md, int64_t fallback) {
  int digits[16];
  for (int i = 0; i < 16; ++i) {
    const char c = i < 8 ? md.PutDate[i] : md.PutTime[i - 8];
    if (c < '0' || c > '9') return fallback;
    digits[i] = c - '0';
  }
  auto number = [&](int from, int count) {
    int n = 0;
    for (int i = from; i < from + count; ++i) n = n * 10 + digits[i];
    return n;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  tm.tm_hour = number(8, 2);
  tm.tm_min = number(10, 2);
  tm.tm_sec = number(12, 2);
  const std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return fallback;
  return static_cast<int64_t>(t) * 1000 + number(14, 2) * 10;
}

std::vector<QueueDefinition> system_queues() {
  std::vector<QueueDefinition> v;
  v.push_back(system_queue("SYSTEM.ADMIN.COMMAND.QUEUE", QueueType::local,
                           "Command server requests"));
  QueueDefinition reply = system_queue("SYSTEM.KXSC.REPLY.QUEUE",
                                       QueueType::model, "Command replies");
  // The only system queue here that does not keep the default depth.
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

// Who put a stored message is not stored, so a request read back gets no
// rights: the command server refuses it rather than guess.
security::PrincipalRef restored_principal() {
  auto restored = std::make_shared<security::Principal>();
  restored->role = security::Role::app;
  restored->peer = "a message stored before the queue manager started";
  restored->authenticated = false;
  return restored;
}

// The message a row of the store holds, as its queue keeps it; `now`
// stands for when it was put when its descriptor cannot say.
StoredMessage restored_message(StoredRow&& row, int64_t now,
                               const security::PrincipalRef& origin) {
  StoredMessage m;
  m.md = row.md;
  m.data = std::move(row.data);
  m.seq = row.seq;
  m.expires_at_ms = row.expires_at_ms;
  m.persistent = true;
  m.put_ms = put_time_ms(m.md, now);
  m.origin = origin;
  return m;
}

}  // namespace

// Stands for the state lock in clang's thread-safety analysis; what threads block on is
// Core::mutex_, taken through StateLock.
StateCapability state_lock;

Core::Core(std::string name, Store* store, std::string log_path)
    : name_(std::move(name)), store_(store), log_(std::move(log_path), name_) {
  store_->set_publish_lock(&mutex_);
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? ::read(fd, id_prefix_, sizeof id_prefix_) : -1;
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(sizeof id_prefix_)) {
    int64_t t = now_ms() ^ (static_cast<int64_t>(::getpid()) << 32);
    std::memcpy(id_prefix_, &t, sizeof id_prefix_);
  }
}

// The stored queue definitions become queues.
Status Core::load_definitions() {
  std::vector<QueueDefinition> defs;
  Status st = store_->load_queues(&defs);
  if (!st.ok()) {
    return st.context("cannot read the queue definitions");
  }
  for (QueueDefinition& d : defs) {
    auto q = std::make_shared<Queue>();
    q->def = std::move(d);
    queues_[q->def.name] = q;
  }
  return Status();
}

// The system queues the store does not hold are made and stored.
Status Core::add_missing_system_queues() {
  for (QueueDefinition& d : system_queues()) {
    if (queues_.count(d.name) != 0) continue;
    d.created = d.altered = timestamp_text();
    Status st = store_->save_queue(d);
    if (!st.ok()) {
      return st.context("cannot store the system queue " + d.name);
    }
    auto q = std::make_shared<Queue>();
    q->def = std::move(d);
    queues_[q->def.name] = q;
  }
  return Status();
}

// The queue manager's own attributes; a store without them gets its
// creation time now.
Status Core::load_attributes() {
  bool found = false;
  Status st = store_->load_attribute("created", &created_, &found);
  if (st.ok() && !found) {
    created_ = timestamp_text();
    st = store_->save_attribute("created", created_);
  }
  if (st.ok()) st = store_->load_attribute("altered", &altered_, &found);
  if (st.ok() && !found) altered_ = created_;
  if (st.ok())
    st = store_->load_attribute("description", &description_, &found);
  if (!st.ok()) {
    return st.context("cannot read the queue manager's attributes");
  }
  return Status();
}

// The stored messages go onto their queues, but for those expired by `now`
// or whose queue is gone or is not a local queue: their sequence numbers
// go to *expired.
Status Core::restore_messages(int64_t now, std::vector<int64_t>* expired) {
  const security::PrincipalRef restored = restored_principal();
  Status st = store_->load_messages([&](StoredRow&& row) {
    state_lock_is_held();  // called within load_messages, under our lock
    auto it = queues_.find(row.queue);
    if (it == queues_.end() || it->second->def.type != QueueType::local ||
        (row.expires_at_ms >= 0 && row.expires_at_ms <= now)) {
      expired->push_back(row.seq);
      return;
    }
    StoredMessage m = restored_message(std::move(row), now, restored);
    MessageKey key{9 - m.md.Priority, m.seq};
    it->second->add(key, std::move(m));
  });
  if (!st.ok()) {
    return st.context("cannot read the stored messages");
  }
  return Status();
}

// Removes the expired messages restore_messages left in the store. A failure
// is logged, not returned: they go at the next restart.
void Core::remove_expired_from_store(std::vector<int64_t>&& seqs) {
  MessageBatch expired;
  expired.deletes = std::move(seqs);
  Status st = store_->apply(expired);
  if (!st.ok()) {
    log_failure(
        "could not remove expired messages from the store; they are "
        "removed at the next restart",
        st);
  }
}

Status Core::load() {
  StateLock lock(mutex_);
  Status st = load_definitions();
  if (st.ok()) st = add_missing_system_queues();
  if (st.ok()) st = load_attributes();
  if (!st.ok()) return st;
  std::vector<int64_t> expired;
  int64_t now = now_ms();
  st = restore_messages(now, &expired);
  if (!st.ok()) return st;
  started_ms_ = now;
  for (auto& entry : queues_) entry.second->note_depth();
  remove_expired_from_store(std::move(expired));
  int64_t max_seq = 0;
  st = store_->max_sequence(&max_seq);
  if (!st.ok()) {
    return st.context("cannot read the stored messages");
  }
  next_seq_ = max_seq + 1;
  return Status();
}

void Core::set_tcp_port(int32_t port) {
  StateLock lock(mutex_);
  tcp_port_ = port;
}

void Core::set_quotas(const Quotas& quotas) {
  StateLock lock(mutex_);
  quotas_ = quotas;
}

// A wakeup does not say why it came, so callers set their flag first, under the same lock, for the
// waiters to find.
void Core::wake_all() {
  for (auto& entry : queues_) {
    entry.second->changed.notify_all();
    entry.second->unclaimed.notify_all();
  }
  no_queue_.notify_all();
}

void Core::break_session(Session& s) {
  StateLock lock(mutex_);
  // Set under the lock before notifying, so a get cannot miss it between its check and its wait.
  // Other waiters on that queue wake as well.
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
  // Stopping implies quiescing, so code that tests only quiescing_ sees a shutdown too.
  quiescing_ = true;
  stopping_ = true;
  wake_all();
}

}  // namespace kx::qmgr
