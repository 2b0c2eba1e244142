// Object names and the fixed-width fields that carry them, shared by the
// queue manager, the command server, both connection libraries and the
// tools.
//
// A valid name (queue manager or queue) is 1 to 48 characters of
// A-Z a-z 0-9 . _ %; a queue manager's name is moreover not only periods.
// Names are checked with valid_name (queues) or valid_qmgr_name (queue
// managers) before they reach a file path or an SQL statement.
//
// Thread-safety: all functions are reentrant.
#ifndef KX_COMMON_NAMES_H
#define KX_COMMON_NAMES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kx::names {

// The longest object name.
constexpr size_t kMaxNameLength = 48;

// True when `c` may appear in an object name.
bool is_name_char(char c);

// True when `name` is 1-48 characters of A-Z a-z 0-9 . _ %.
bool valid_name(std::string_view name);

// True when `name` may name a queue manager: a valid name that is not only
// periods. A queue manager's name is also the name of its directory under
// KX_HOME/qmgrs, so ".", ".." (and "...", refused with them so that the rule
// is one a user can remember) would name that directory, KX_HOME, or a
// name that looks like one of them. The queue manager, both connection
// libraries and kxqm check it before a name reaches a path.
bool valid_qmgr_name(std::string_view name);

// The name held in a fixed field of `width` bytes: up to the first NUL,
// without trailing blanks. A field of blanks gives "".
std::string from_field(const char* field, size_t width);

// Writes `name` into a fixed field of `width` bytes, padded with `pad`
// (NUL or blank). Longer names are cut at `width`.
void to_field(std::string_view name, char* field, size_t width, char pad);

}  // namespace kx::names

#endif  // KX_COMMON_NAMES_H
