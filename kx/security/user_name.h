// The names of a queue manager's users: what `kxqm user add` accepts, what a
// client may authenticate as, what the queue manager records as a message's
// UserIdentifier.
//
// A valid user name is 1 to 64 characters of A-Z a-z 0-9 . _ - @. The set
// holds the login names of the local system and e-mail-like names, and
// nothing that has a meaning in a SCRAM message (',' '='), a log line, a
// shell command or a file path (blank, '/', quotes, control characters).
// Names are compared exactly (case matters).
//
// Thread-safety: reentrant.
#ifndef KX_SECURITY_USER_NAME_H
#define KX_SECURITY_USER_NAME_H

#include <cstddef>
#include <string_view>

namespace kx::security {

constexpr size_t kMaxUserNameLength = 64;

// True when `c` may appear in a user name.
bool is_user_name_char(char c);

// True when `name` is 1-64 characters of A-Z a-z 0-9 . _ - @.
bool valid_user_name(std::string_view name);

}  // namespace kx::security

#endif  // KX_SECURITY_USER_NAME_H
