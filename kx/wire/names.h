// Object names and the queue managers' place on disk, shared by the queue
// manager, the bindings library and kxqm.
//
// A valid name (queue manager or queue) is 1 to 48 characters of
// A-Z a-z 0-9 . _ %. Names are checked with valid_name before they reach a
// file path or an SQL statement.
//
// Thread-safety: all functions are reentrant.
#ifndef KX_WIRE_NAMES_H
#define KX_WIRE_NAMES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kx::names {

// True when `name` is 1-48 characters of A-Z a-z 0-9 . _ %.
bool valid_name(std::string_view name);

// The name held in a fixed 48-character field: up to the first NUL, without
// trailing blanks. A field of blanks gives "".
std::string from_field(const char* field, size_t width);

// Writes `name` into a fixed field of `width` bytes, padded with `pad`
// (NUL or blank). Longer names are cut at `width`.
void to_field(std::string_view name, char* field, size_t width, char pad);

// KX_HOME, or ~/.kx when it is not set (HOME, else the password entry).
std::string kx_home();
// KX_HOME/qmgrs
std::string qmgrs_dir();
// KX_HOME/qmgrs/NAME; `name` must be valid.
std::string qmgr_dir(const std::string& name);
// Files inside a queue manager's directory.
constexpr const char* kSocketFile = "qmgr.sock";
constexpr const char* kPidFile = "qmgr.pid";
constexpr const char* kPortFile = "port";
constexpr const char* kLogFile = "qmgr.log";
constexpr const char* kLockFile = "qmgr.lock";
constexpr const char* kDatabaseFile = "qmgr.db";
// KX_HOME/default holds the default queue manager's name.
std::string default_file();
// The default queue manager's name, or "" when none is set or the file does
// not hold a valid name.
std::string default_qmgr();

}  // namespace kx::names

#endif  // KX_WIRE_NAMES_H
