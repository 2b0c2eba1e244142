// `kxqm user ...`: the users of a queue manager, who may connect over TCP.
//
//   kxqm user add QM USER --role ROLE    ROLE: admin, monitor or app
//   kxqm user passwd QM USER
//   kxqm user remove QM USER
//   kxqm user role QM USER ROLE          ROLE: admin, monitor or app
//   kxqm user list QM
//
// add and passwd read the password from standard input: on a terminal
// asked twice with echo off, otherwise one line (security/password_input.h).
// A password is never an argument, where every local user would see it in
// the process list, and never stored: the store keeps a salted verifier.
//
// The tool changes the users table in the queue manager's store file
// directly (users_store.h), running or not; the queue manager reads a
// user's row at each authentication, so a change takes effect at the next
// connection. After passwd, remove and role the tool also tells a running
// queue manager (users_changed_signal()), which then ends at once every
// connection that holds the user's rights as they were: a removed user's,
// one that logged in with the old password, one that holds the old role;
// and answers with the same signal, for which the tool waits (at most
// kUsersChangedAnswerSeconds), so that when it returns they have ended.
// When it cannot be told (its process cannot be found or signalled), or
// does not answer, a warning says so. A queue manager of another account
// (kxqm run as root) cannot answer; it is not waited for.
//
// Exit status, as kxqm's: 0 done; 1 failed; 2 usage error; 3 invalid queue
// manager name; 4 no such queue manager or no such user; 5 the user exists.
//
// Thread-safety: one call at a time (it reads standard input). A call that
// tells a queue manager leaves users_changed_signal() blocked in the
// calling thread: an answer that comes late is then never its death.
#ifndef KX_QMGR_USERS_ADMIN_H
#define KX_QMGR_USERS_ADMIN_H

#include <iosfwd>
#include <string>
#include <vector>

namespace kx::qmgr {

// The signal that tells a queue manager its users changed: SIGRTMIN, a
// real-time signal, so that each sent is taken (two at once are not merged
// into one, and each sender gets its answer).
int users_changed_signal();
constexpr int kUsersChangedAnswerSeconds = 10;

// Runs `kxqm user ARGS...` (args without "user"): the password is read
// from `in_fd`; results go to `out`, errors (with "kxqm: ") to `err`.
// Returns the exit status.
int user_command(const std::vector<std::string>& args, int in_fd,
                 std::ostream& out, std::ostream& err);

}  // namespace kx::qmgr

#endif  // KX_QMGR_USERS_ADMIN_H
