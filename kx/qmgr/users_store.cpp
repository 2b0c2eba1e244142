/*
 * Keeps the users table of a queue manager's store through a dedicated SQLite connection. open()
 * must succeed first: it connects, checks the store version and sets how the connection waits and
 * syncs. The three methods that alter an existing row or insert one report through the row count
 * whether the name was there, so no separate lookup can go stale in between. Reads turn each row
 * back into a record through the users-table codec, which may reject it. The public methods and
 * the destructor take the mutex, and the private helpers rely on it being held.
 */
#include "users_store.h"

#include "sqlite_statement.h"
#include "store.h"

namespace kx::qmgr {
namespace {

// The record of the current row (name, role, verifier).
Status record_of_row(sqlite3_stmt* s, security::UserRecord* out) {
  // Columns are taken by position, so a query read through here must select name, role, verifier
  // in that order.
  security::UserRow row{column_text(s, 0), column_text(s, 1),
                        column_text(s, 2)};
  return security::from_row(row, out);
}

}  // namespace

UsersStore::~UsersStore() {
  MutexLock lock(mutex_);
  // Finalized before the close, because sqlite3_close refuses a connection that still has a
  // prepared statement. A null statement is harmless here.
  sqlite3_finalize(find_statement_);
  if (db_ != nullptr) sqlite3_close(db_);
}

// Describes the connection's latest error, so call it before anything else runs on db_.
Status UsersStore::failure() const { return sqlite_failure(db_); }

Status UsersStore::open(const std::string& path) {
  MutexLock lock(mutex_);
  // No SQLITE_OPEN_CREATE: a path that names no store is an error here,
  // not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // The message is taken first, since closing frees the handle that holds it. SQLite usually
    // hands back a handle even when opening fails, so it must be closed.
    Status st = failure();
    sqlite3_close(db_);
    db_ = nullptr;
    return st.context("cannot open " + path);
  }
  // Milliseconds: a statement that meets another connection's lock retries for up to five seconds
  // before it fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  Statement version(db_, "PRAGMA user_version");
  if (!version.status().ok()) return version.status();
  if (sqlite3_step(version.get()) != SQLITE_ROW) return failure();
  const int v = sqlite3_column_int(version.get(), 0);
  // Only an exact match passes, so a newer store is refused as well as an older one.
  if (v != Store::kVersion) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "the database at " + path + " is of version " +
                             std::to_string(v) + ", not " +
                             std::to_string(Store::kVersion));
  }
  if (sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return failure();
  }
  return Status();
}

Status UsersStore::change(const char* sql, const std::string& name,
                          const std::string* second, int* changes) {
  Statement s(db_, sql);
  if (!s.status().ok()) return s.status();
  bind_text(s.get(), 1, name);
  if (second != nullptr) bind_text(s.get(), 2, *second);
  // An UPDATE or DELETE returns no rows, so one step runs it to the end.
  if (sqlite3_step(s.get()) != SQLITE_DONE) return failure();
  *changes = sqlite3_changes(db_);
  return Status();
}

Status UsersStore::add(const security::UserRecord& user, bool* added) {
  MutexLock lock(mutex_);
  *added = false;
  const security::UserRow row = security::to_row(user);
  Statement s(db_,
              "INSERT INTO users(name, role, verifier) VALUES(?, ?, ?) "
              "ON CONFLICT(name) DO NOTHING");
  if (!s.status().ok()) return s.status();
  bind_text(s.get(), 1, row.name);
  bind_text(s.get(), 2, row.role);
  bind_text(s.get(), 3, row.verifier);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return failure();
  *added = sqlite3_changes(db_) == 1;
  return Status();
}

Status UsersStore::set_verifier(const std::string& name,
                                const security::scram::Verifier& verifier,
                                bool* found) {
  MutexLock lock(mutex_);
  const std::string text = security::scram::format_verifier(verifier);
  // Stays 0 if the statement fails, so *found is then false too: check the status before reading
  // it as "no such user".
  int changes = 0;
  Status st = change("UPDATE users SET verifier = ?2 WHERE name = ?1", name,
                     &text, &changes);
  *found = changes == 1;
  return st;
}

Status UsersStore::set_role(const std::string& name, security::Role role,
                            bool* found) {
  MutexLock lock(mutex_);
  const std::string text = security::role_name(role);
  int changes = 0;
  Status st = change("UPDATE users SET role = ?2 WHERE name = ?1", name, &text,
                     &changes);
  *found = changes == 1;
  return st;
}

Status UsersStore::remove(const std::string& name, bool* found) {
  MutexLock lock(mutex_);
  int changes = 0;
  Status st =
      change("DELETE FROM users WHERE name = ?", name, nullptr, &changes);
  *found = changes == 1;
  return st;
}

Status UsersStore::list(std::vector<security::UserRecord>* out) {
  MutexLock lock(mutex_);
  Statement s(db_, "SELECT name, role, verifier FROM users ORDER BY name");
  if (!s.status().ok()) return s.status();
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    security::UserRecord record;
    Status st = record_of_row(s.get(), &record);
    // Records read before the damaged row stay in *out.
    if (!st.ok()) return st;
    out->push_back(std::move(record));
  }
  return rc == SQLITE_DONE ? Status() : failure();
}

Status UsersStore::find(const std::string& name, security::UserRecord* out,
                        bool* found) {
  MutexLock lock(mutex_);
  *found = false;
  if (db_ == nullptr) {
    return Status::error(KXRC_UNEXPECTED_ERROR, "the users are not open");
  }
  // Prepared once: every connection over TCP looks its user up, and
  // compiling the query cost more than running it.
  if (find_statement_ == nullptr &&
      sqlite3_prepare_v3(
          db_, "SELECT name, role, verifier FROM users WHERE name = ?", -1,
          SQLITE_PREPARE_PERSISTENT, &find_statement_, nullptr) != SQLITE_OK) {
    find_statement_ = nullptr;
    return failure();
  }
  sqlite3_stmt* s = find_statement_;
  bind_text(s, 1, name);
  const int rc = sqlite3_step(s);
  Status st;
  if (rc == SQLITE_ROW) {
    // The columns are read before the reset below, which ends the row. The result waits in st so
    // that every outcome reaches that reset.
    st = record_of_row(s, out);
    *found = st.ok();
  } else if (rc != SQLITE_DONE) {
    st = failure();
  }
  // Reset at once: a statement left stepped keeps its read transaction,
  // and with it a snapshot that later changes would not be seen past.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return st;
}

}  // namespace kx::qmgr
