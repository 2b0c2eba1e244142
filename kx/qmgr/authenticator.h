// Who a TCP connection is: the SCRAM-SHA-256 exchange (wire AUTH_FIRST and
// AUTH_FINAL) that every TCP connection makes before its CONN, checked
// against the queue manager's users table.
//
// A user's row is read at each exchange (users_store.h), so a user added,
// given a new password or removed by `kxqm user` is seen by the next
// connection; the server ends the connections already open when told
// (Server::end_sessions_without_rights). An unknown user gets a
// server-first message like a known one's, from the unknown-user key kept
// in the queue manager's directory (kUnknownUserKeyFile, made at the first
// start), and fails like a wrong password: a peer cannot tell which names
// exist.
//
// Guessing is bounded per target (security/login_guard.h): failures count
// per peer (as the connection limits count peers: by uid on loopback,
// where every local account shares the address, else by address), per peer
// and user name, and per user name; each proof is checked only once the
// delays they earned are over, one proof at a time, and a failure's answer
// is held for the delay it earned. The server logs each failure with the
// peer's address and the name it gave, never a password or a proof.
//
// The bindings (the Unix-domain socket) need no exchange: their peer is
// identified by the kernel.
//
// Thread-safety: one Authenticator for all connections, used from any
// thread; an AuthState belongs to its connection's thread.
#ifndef KX_QMGR_AUTHENTICATOR_H
#define KX_QMGR_AUTHENTICATOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "common/locks.h"
#include "common/status.h"
#include "security/login_guard.h"
#include "security/roles.h"
#include "security/scram.h"
#include "security/secret.h"
#include "users_store.h"

namespace kx::qmgr {

// The file in a queue manager's directory holding its unknown-user key.
constexpr const char* kUnknownUserKeyFile = "users.key";

// Where one connection's exchange stands.
struct AuthState {
  std::unique_ptr<security::scram::Server> scram;  // once AUTH_FIRST came
  bool authenticated = false;
  std::string user;  // the authenticated user's name
  // Its role as the users table gave it at the exchange or the last CONN
  // (for the checks of what a role may do).
  security::Role role = security::Role::app;
  // The verifier it proved it knows the password of.
  security::scram::Verifier verifier;
  // Authenticated and no CONN since: its row was read a moment ago.
  bool fresh = false;
  // The server's count of users changes (Server::end_sessions_without_
  // rights) as it was before its row was last read: when it has moved
  // since, the row may be older than the change, and is read again.
  uint64_t users_seen = 0;
};

// Whether `a` and `b` are the same verifier: a user whose verifier changed
// has a new password.
bool same_verifier(const security::scram::Verifier& a,
                   const security::scram::Verifier& b);

// The guard's delays, from the queue manager's environment:
// KX_LOGIN_DELAY (seconds, fractions allowed: the first failure's delay,
// 0.25 by default) and KX_LOGIN_MAX_DELAY (seconds: the most, 30 by
// default, never below the first). A value that is not a positive number
// leaves its default.
security::LoginGuardSettings login_guard_settings_from_environment();

class Authenticator {
 public:
  Authenticator() : Authenticator(login_guard_settings_from_environment()) {}
  explicit Authenticator(const security::LoginGuardSettings& settings)
      : guard_(settings) {}
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Opens the users of the store at `db_path` and the unknown-user key at
  // `key_path` (made there when there is none). Ok, or why not.
  Status open(const std::string& db_path, const std::string& key_path);

  // A SCRAM server for one exchange of `state`'s connection; when it finds
  // the user, it records the user's role in *state. Over TLS `binding` is
  // the session's, and the client must bind to it (a client of this
  // platform always does, so one that does not was tampered with); empty
  // over plaintext.
  std::unique_ptr<security::scram::Server> start(
      AuthState* state, const security::scram::ChannelBinding& binding);

  // Whether `state`'s user is still a user of the queue manager, with the
  // password it authenticated with: every CONN after the first on a kept
  // transport asks, so that removing a user or changing its password takes
  // effect at its next CONN. Updates state->role; false with *why (naming
  // the user, never a key) when not.
  bool still_valid(AuthState* state, std::string* why);

  // The entry of `user` now (*found false: there is none), for the check
  // of the rights a connection holds. An error when it cannot be read.
  Status find_user(const std::string& user, security::UserRecord* out,
                   bool* found) {
    return users_.find(user, out, found);
  }

  // The role the users table grants `user` now: true with *out set, false
  // when it has no such user (or the table cannot be read, or is not open
  // yet). The bindings group's accounts hold their roles by it.
  bool role_of(const std::string& user, security::Role* out);

  security::LoginGuard& guard() { return guard_; }

 private:
  UsersStore users_;
  security::Secret unknown_user_key_;
  security::LoginGuard guard_;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_AUTHENTICATOR_H
