// User names of user ids, as the queue manager records them in a message's
// context and a client claims them when it connects.
//
// Thread-safety: safe to call from any thread.
#ifndef KX_COMMON_USERS_H
#define KX_COMMON_USERS_H

#include <sys/types.h>

#include <string>

namespace kx::users {

// The login name of `uid` from the password database, "" when it has none
// (a bare number could match a user of the queue manager's table that is
// someone else). Looked up each time.
std::string login_name(uid_t uid);

// The home directory of `uid` from the password database, "" when it has
// none. Looked up each time.
std::string home_of(uid_t uid);

// The login name of `uid` from the password database, or the id in decimal
// when it has none. A name is looked up again when the one remembered is
// older than a minute: every connection asks, and a lookup reads the
// password file.
std::string name_of(uid_t uid);

}  // namespace kx::users

#endif  // KX_COMMON_USERS_H
