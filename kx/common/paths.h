// Where queue managers live on disk, shared by the queue manager, the
// bindings library and kxqm: KX_HOME/qmgrs/NAME/, one directory each.
//
// Thread-safety: all functions are reentrant; they read the environment.
#ifndef KX_COMMON_PATHS_H
#define KX_COMMON_PATHS_H

#include <string>

namespace kx::paths {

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

}  // namespace kx::paths

#endif  // KX_COMMON_PATHS_H
