#include "store.h"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "sqlite_statement.h"
#include "store_faults.h"

namespace kx::qmgr {
namespace {

// Version 1, the first schema. A store that records no version
// (user_version 0) is either new or made before the version was recorded,
// and then of this version: either way these statements bring it to
// version 1 (the index dropped was one of version 1's early days).
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS qmgr(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS queues(
  name TEXT PRIMARY KEY,
  type INTEGER NOT NULL,
  description TEXT NOT NULL,
  max_depth INTEGER NOT NULL,
  max_msg_length INTEGER NOT NULL,
  default_priority INTEGER NOT NULL,
  default_persistent INTEGER NOT NULL,
  put_enabled INTEGER NOT NULL,
  get_enabled INTEGER NOT NULL,
  created TEXT NOT NULL,
  altered TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
  seq INTEGER PRIMARY KEY,
  queue TEXT NOT NULL,
  md BLOB NOT NULL,
  data BLOB NOT NULL,
  expires_at INTEGER NOT NULL);
DROP INDEX IF EXISTS messages_by_queue;
)sql";

// kUpgrades[i] takes a store from version i + 1 to version i + 2; the last
// one ends at Store::kVersion. A new version appends its statements here,
// and a golden store of the version before it to the tests.
//
// Version 2: the queue manager's users (users_store.h). Written out here
// rather than taken from the users-table codec, so that this step stays
// what version 2 was whatever later versions do to the table.
constexpr std::array<const char*, Store::kVersion - 1> kUpgrades = {
    R"sql(
CREATE TABLE IF NOT EXISTS users(
  name TEXT PRIMARY KEY NOT NULL,
  role TEXT NOT NULL,
  verifier TEXT NOT NULL);
)sql",
};

// Rolls a transaction back unless it was committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      begun_ = true;
    } else {
      status_ = sqlite_failure(db_);
    }
  }
  ~Transaction() {
    if (begun_ && !done_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  // Whether BEGIN succeeded, and SQLite's message when it did not.
  const Status& status() const { return status_; }
  Status commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return sqlite_failure(db_);
    }
    done_ = true;
    return Status();
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
  Status status_;
};

}  // namespace

Store::~Store() {
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
}

Status Store::open(const std::string& path) {
  MutexLock lock(db_mutex_);
  if (sqlite3_open_v2(
          path.c_str(), &db_,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
          store_vfs_name()) != SQLITE_OK) {
    return sqlite_failure(db_);
  }
  sqlite3_busy_timeout(db_, 5000);
  // A store of a later version is left exactly as it is: not even its
  // journal mode is changed.
  int version = 0;
  Status st = read_version(&version);
  if (st.ok() && version > kVersion) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        "the database is of version " + std::to_string(version) +
            ", newer than this queue manager knows (up to version " +
            std::to_string(kVersion) + "); it was left unchanged");
  }
  if (st.ok()) st = exec("PRAGMA journal_mode=WAL");
  if (st.ok()) st = exec("PRAGMA synchronous=FULL");
  if (st.ok() && version < kVersion) st = upgrade();
  return st;
}

Status Store::read_version(int* out) {
  Statement s(db_, "PRAGMA user_version");
  if (!s.status().ok()) return s.status();
  if (sqlite3_step(s.get()) != SQLITE_ROW) return failure();
  *out = sqlite3_column_int(s.get(), 0);
  return Status();
}

// Brings the store to kVersion in one transaction, so that a failed upgrade
// leaves the version it started from.
Status Store::upgrade() {
  Transaction t(db_);
  if (!t.status().ok()) return t.status();
  int version = 0;
  Status st = read_version(&version);  // now that no other writer can change it
  if (st.ok() && version == 0) {
    st = exec(kSchemaV1);
    version = 1;
  }
  for (; st.ok() && version < kVersion; ++version) {
    st = exec(kUpgrades[version - 1]);
  }
  if (st.ok()) {
    st = exec(("PRAGMA user_version = " + std::to_string(kVersion)).c_str());
  }
  return st.ok() ? t.commit() : st;
}

Status Store::failure() const { return sqlite_failure(db_); }

Status Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure();
  }
  return Status();
}

sqlite3_stmt* Store::prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  statements_.push_back(s);
  return s;
}

Status Store::run(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  Status st = rc == SQLITE_DONE || rc == SQLITE_ROW ? Status() : failure();
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return st;
}

namespace {
admin::QueueDefinition definition_of_row(sqlite3_stmt* s) {
  admin::QueueDefinition d;
  d.name = column_text(s, 0);
  d.type = sqlite3_column_int(s, 1) == 2 ? admin::QueueType::model
                                         : admin::QueueType::local;
  d.description = column_text(s, 2);
  d.max_depth = sqlite3_column_int(s, 3);
  d.max_msg_length = sqlite3_column_int(s, 4);
  d.default_priority = sqlite3_column_int(s, 5);
  d.default_persistent = sqlite3_column_int(s, 6) != 0;
  d.put_enabled = sqlite3_column_int(s, 7) != 0;
  d.get_enabled = sqlite3_column_int(s, 8) != 0;
  d.created = column_text(s, 9);
  d.altered = column_text(s, 10);
  return d;
}
}  // namespace

Status Store::load_queues(std::vector<admin::QueueDefinition>* out) {
  MutexLock lock(db_mutex_);
  Statement s(db_,
              "SELECT name, type, description, max_depth, max_msg_length, "
              "default_priority, default_persistent, put_enabled, "
              "get_enabled, created, altered FROM queues ORDER BY name");
  if (!s.status().ok()) return s.status();
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out->push_back(definition_of_row(s.get()));
  }
  return rc == SQLITE_DONE ? Status() : failure();
}

Status Store::save_queue(const admin::QueueDefinition& d) {
  MutexLock lock(db_mutex_);
  if (save_queue_stmt_ == nullptr) {
    save_queue_stmt_ = prepare(
        "INSERT INTO queues(name, type, description, max_depth, "
        "max_msg_length, default_priority, default_persistent, put_enabled, "
        "get_enabled, created, altered) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(name) DO UPDATE SET type=excluded.type, "
        "description=excluded.description, max_depth=excluded.max_depth, "
        "max_msg_length=excluded.max_msg_length, "
        "default_priority=excluded.default_priority, "
        "default_persistent=excluded.default_persistent, "
        "put_enabled=excluded.put_enabled, get_enabled=excluded.get_enabled, "
        "created=excluded.created, altered=excluded.altered");
    if (save_queue_stmt_ == nullptr) return failure();
  }
  sqlite3_stmt* s = save_queue_stmt_;
  bind_text(s, 1, d.name);
  sqlite3_bind_int(s, 2, d.type == admin::QueueType::model ? 2 : 1);
  bind_text(s, 3, d.description);
  sqlite3_bind_int(s, 4, d.max_depth);
  sqlite3_bind_int(s, 5, d.max_msg_length);
  sqlite3_bind_int(s, 6, d.default_priority);
  sqlite3_bind_int(s, 7, d.default_persistent ? 1 : 0);
  sqlite3_bind_int(s, 8, d.put_enabled ? 1 : 0);
  sqlite3_bind_int(s, 9, d.get_enabled ? 1 : 0);
  bind_text(s, 10, d.created);
  bind_text(s, 11, d.altered);
  return run(s);
}

Status Store::delete_queue(const std::string& name,
                           const std::vector<int64_t>& message_seqs) {
  MutexLock lock(db_mutex_);
  Status st = prepare_message_statements();
  if (!st.ok()) return st;
  Transaction t(db_);
  if (!t.status().ok()) return t.status();
  Statement s(db_, "DELETE FROM queues WHERE name = ?");
  if (!s.status().ok()) return s.status();
  bind_text(s.get(), 1, name);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return failure();
  for (int64_t seq : message_seqs) {
    sqlite3_bind_int64(delete_stmt_, 1, seq);
    st = run(delete_stmt_);
    if (!st.ok()) return st;
  }
  return t.commit();
}

Status Store::load_attribute(const std::string& key, std::string* value,
                             bool* found) {
  MutexLock lock(db_mutex_);
  *found = false;
  Statement s(db_, "SELECT value FROM qmgr WHERE key = ?");
  if (!s.status().ok()) return s.status();
  bind_text(s.get(), 1, key);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    *value = column_text(s.get(), 0);
    *found = true;
    return Status();
  }
  return rc == SQLITE_DONE ? Status() : failure();
}

Status Store::save_attribute(const std::string& key, const std::string& value) {
  MutexLock lock(db_mutex_);
  Statement s(db_,
              "INSERT INTO qmgr(key, value) VALUES(?, ?) ON "
              "CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!s.status().ok()) return s.status();
  bind_text(s.get(), 1, key);
  bind_text(s.get(), 2, value);
  return sqlite3_step(s.get()) == SQLITE_DONE ? Status() : failure();
}

namespace {
// The stored message in the current row; false for a row whose descriptor
// is not of this version's size (it is skipped).
bool message_of_row(sqlite3_stmt* s, StoredRow* row) {
  row->seq = sqlite3_column_int64(s, 0);
  row->queue = column_text(s, 1);
  const void* md = sqlite3_column_blob(s, 2);
  int md_size = sqlite3_column_bytes(s, 2);
  if (md == nullptr || md_size != static_cast<int>(sizeof(KXMD))) {
    return false;
  }
  std::memcpy(&row->md, md, sizeof(KXMD));
  const void* data = sqlite3_column_blob(s, 3);
  int data_size = sqlite3_column_bytes(s, 3);
  if (data != nullptr && data_size > 0) {
    row->data.assign(static_cast<const char*>(data),
                     static_cast<size_t>(data_size));
  }
  row->expires_at_ms = sqlite3_column_int64(s, 4);
  return true;
}
}  // namespace

Status Store::load_messages(const std::function<void(StoredRow&&)>& each) {
  MutexLock lock(db_mutex_);
  Statement s(db_,
              "SELECT seq, queue, md, data, expires_at FROM "
              "messages ORDER BY seq");
  if (!s.status().ok()) return s.status();
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    StoredRow row;
    if (message_of_row(s.get(), &row)) each(std::move(row));
  }
  return rc == SQLITE_DONE ? Status() : failure();
}

Status Store::apply(const MessageBatch& batch) {
  if (batch.empty()) return Status();
  MutexLock lock(db_mutex_);
  Status st = prepare_message_statements();
  if (!st.ok()) return st;
  Transaction t(db_);
  if (!t.status().ok()) return t.status();
  st = write_batch(batch);
  return st.ok() ? t.commit() : st;
}

namespace {
int64_t steady_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Records that `writer` joins a transaction now; returns how many writers
// joined one within the last kRecentMicros (this one included).
size_t Store::note_writer(uint64_t writer, int64_t now) {
  bool found = false;
  size_t live = 0;
  for (size_t i = 0; i < recent_.size(); ++i) {
    if (recent_[i].first == writer) {
      recent_[i].second = now;
      found = true;
    }
    if (now - recent_[i].second <= kRecentMicros) recent_[live++] = recent_[i];
  }
  recent_.resize(live);
  if (!found) recent_.emplace_back(writer, now);
  return recent_.size();
}

void Store::Waiting::finish(const Status& outcome) {
  MutexLock held(mutex);
  status = outcome;
  done = true;
  wake.notify_one();  // under the lock: the waiter cannot be gone yet
}

void Store::Waiting::make_lead() {
  MutexLock held(mutex);
  lead = true;
  wake.notify_one();
}

Status Store::apply_grouped(const MessageBatch& batch, uint64_t writer,
                            const std::function<void(bool)>* publish) {
  if (batch.empty()) {
    if (publish != nullptr) {
      MutexLock held(*publish_lock_);
      (*publish)(true);
    }
    return Status();
  }
  Waiting me;
  me.batch = &batch;
  me.publish = publish;
  MutexLock lock(group_mutex_);
  size_t expected = note_writer(writer, steady_micros());
  waiting_.push_back(&me);
  if (committing_) {
    group_arrived_.notify_all();  // a leader may be gathering
    lock.unlock();
    {
      MutexLock mine(me.mutex);
      while (!me.done && !me.lead) me.wake.wait(mine);
      if (me.done) return me.status;
    }
    lock.lock();
  }
  // Lead: commit everyone waiting, this caller included, and give the
  // writers seen a moment ago a chance to join. The transaction is begun at
  // once and each batch written as it arrives, so the writing overlaps the
  // wait for the last of them and only the commit is left at the end.
  committing_ = true;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(kGatherMicros);
  lock.unlock();  // db_mutex_ is always taken before group_mutex_
  std::vector<Waiting*> group;
  Status outcome = gather_and_commit(expected, until, &group);
  {
    MutexLock held(*publish_lock_);
    for (Waiting* w : group) {
      if (w->publish != nullptr) (*w->publish)(outcome.ok());
    }
  }
  for (Waiting* w : group) {
    if (w != &me) w->finish(outcome);
  }
  lock.lock();
  if (waiting_.empty()) {
    committing_ = false;
  } else {
    waiting_.front()->make_lead();
  }
  return outcome;
}

Status Store::gather_and_commit(size_t expected,
                                std::chrono::steady_clock::time_point until,
                                std::vector<Waiting*>* group) {
  MutexLock db(db_mutex_);
  Status st = prepare_message_statements();
  std::optional<Transaction> t;
  if (st.ok()) {
    t.emplace(db_);
    st = t->status();
  }
  MutexLock lock(group_mutex_);
  for (;;) {
    std::vector<Waiting*> arrived;
    arrived.swap(waiting_);
    lock.unlock();
    for (Waiting* w : arrived) {
      group->push_back(w);
      if (st.ok()) st = write_batch(*w->batch);
    }
    lock.lock();
    // A failed write ends the transaction: the callers in it fail, later
    // ones wait for the next.
    if (!st.ok() || group->size() >= expected) break;
    bool timed_out = false;
    while (waiting_.empty() && !timed_out) {
      timed_out = !group_arrived_.wait_until(lock, until);
    }
    if (waiting_.empty()) break;
  }
  lock.unlock();
  return st.ok() ? t->commit() : st;  // else ~Transaction rolls back
}

Status Store::prepare_message_statements() {
  if (insert_stmt_ == nullptr) {
    insert_stmt_ = prepare(
        "INSERT INTO messages(seq, queue, md, data, expires_at) "
        "VALUES(?,?,?,?,?)");
    if (insert_stmt_ == nullptr) return failure();
  }
  if (delete_stmt_ == nullptr) {
    delete_stmt_ = prepare("DELETE FROM messages WHERE seq = ?");
    if (delete_stmt_ == nullptr) return failure();
  }
  if (update_stmt_ == nullptr) {
    update_stmt_ = prepare("UPDATE messages SET md = ? WHERE seq = ?");
    if (update_stmt_ == nullptr) return failure();
  }
  return Status();
}

// Writes one caller's rows inside the open transaction; db_mutex_ held.
Status Store::write_batch(const MessageBatch& batch) {
  for (const StoredRow* row : batch.inserts) {
    sqlite3_bind_int64(insert_stmt_, 1, row->seq);
    bind_text(insert_stmt_, 2, row->queue);
    bind_blob(insert_stmt_, 3, &row->md, sizeof row->md);
    bind_blob(insert_stmt_, 4, row->data.data(), row->data.size());
    sqlite3_bind_int64(insert_stmt_, 5, row->expires_at_ms);
    Status st = run(insert_stmt_);
    if (!st.ok()) return st;
  }
  for (int64_t seq : batch.deletes) {
    sqlite3_bind_int64(delete_stmt_, 1, seq);
    Status st = run(delete_stmt_);
    if (!st.ok()) return st;
  }
  for (const auto& [seq, md] : batch.descriptor_updates) {
    bind_blob(update_stmt_, 1, md, sizeof *md);
    sqlite3_bind_int64(update_stmt_, 2, seq);
    Status st = run(update_stmt_);
    if (!st.ok()) return st;
  }
  return Status();
}

Status Store::max_sequence(int64_t* out) {
  MutexLock lock(db_mutex_);
  *out = 0;
  Statement s(db_, "SELECT COALESCE(MAX(seq), 0) FROM messages");
  if (!s.status().ok()) return s.status();
  if (sqlite3_step(s.get()) != SQLITE_ROW) return failure();
  *out = sqlite3_column_int64(s.get(), 0);
  return Status();
}

}  // namespace kx::qmgr
