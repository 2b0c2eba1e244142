// A queue manager's users in its store: name, role and SCRAM verifier per
// user (security/users_table.h), never a password.
//
// The users live in the same SQLite database as the queues (the table of
// store version 2), reached through a connection of their own. Two kinds of
// caller use it at the same time, and SQLite's locking is what keeps them
// apart:
//  - `kxqm user ...` opens the store file directly and changes a row, in
//    one statement (WAL mode: it waits for a writer of the queue manager's
//    for at most the busy timeout, and readers never wait);
//  - the running queue manager reads the row of a user at each
//    authentication, so an added, changed or removed user takes effect at
//    the next connection, with no restart; and once told that users have
//    changed (kxqm signals it, users_admin.h), it reads the rows of the
//    users its connections hold again and ends those whose rights ended.
// A separate connection keeps the users' reads off the queue manager's
// store lock, which its message writes hold through their group commits.
//
// Every statement binds its values as parameters. Errors are Status values
// with SQLite's message (KXRC_UNEXPECTED_ERROR), or the users-table codec's
// text for a damaged row, which names the user and the column and never a
// key.
//
// Thread-safety: every method may be called from any thread; one mutex
// keeps one statement at a time on the connection.
#ifndef KX_QMGR_USERS_STORE_H
#define KX_QMGR_USERS_STORE_H

#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/locks.h"
#include "common/status.h"
#include "security/users_table.h"

namespace kx::qmgr {

class UsersStore {
 public:
  UsersStore() = default;
  ~UsersStore();
  UsersStore(const UsersStore&) = delete;
  UsersStore& operator=(const UsersStore&) = delete;

  // Opens the users of the existing store at `path`, which must be of
  // Store::kVersion (Store::open brings an older one there first). Ok, or
  // an error saying why.
  Status open(const std::string& path) EXCLUDES(mutex_);

  // Adds `user` (a valid record). *added is false, and nothing changes,
  // when a user of that name exists.
  Status add(const security::UserRecord& user, bool* added) EXCLUDES(mutex_);
  // Replaces the verifier of `name`. *found is false when there is no such
  // user.
  Status set_verifier(const std::string& name,
                      const security::scram::Verifier& verifier, bool* found)
      EXCLUDES(mutex_);
  // Gives `name` the role `role`. *found is false when there is no such
  // user.
  Status set_role(const std::string& name, security::Role role, bool* found)
      EXCLUDES(mutex_);
  // Removes `name`. *found is false when there is no such user.
  Status remove(const std::string& name, bool* found) EXCLUDES(mutex_);
  // Every user, in name order. A damaged row fails the whole list.
  Status list(std::vector<security::UserRecord>* out) EXCLUDES(mutex_);
  // The user `name`. *found false: no such user. A damaged row is an
  // error, and logs nobody in.
  Status find(const std::string& name, security::UserRecord* out, bool* found)
      EXCLUDES(mutex_);

 private:
  Status failure() const REQUIRES(mutex_);
  // One statement on the connection: binds `name` (and `second`, when
  // given) and steps it to the end; *changes is how many rows it changed.
  Status change(const char* sql, const std::string& name,
                const std::string* second, int* changes) REQUIRES(mutex_);
  Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
  // find's query, prepared at its first use.
  sqlite3_stmt* find_statement_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_USERS_STORE_H
