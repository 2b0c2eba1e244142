// Where queue managers live on disk, shared by the queue manager, the
// bindings library and kxqm: KX_HOME/qmgrs/NAME/, one directory each.
//
// The home is KX_HOME when it is set; else $HOME/.kx; else .kx in the
// home directory of the password entry. There is no other fallback: when
// HOME (or the password entry's home) is not an existing directory, the
// functions below fail with KXRC_Q_MGR_NAME_ERROR and a text that says so
// (no queue manager can be named without a home), rather than keep data in
// a directory others may own, such as /tmp.
//
// Thread-safety: all functions are reentrant; they read the environment.
#ifndef KX_COMMON_PATHS_H
#define KX_COMMON_PATHS_H

#include <string>
#include <string_view>

#include "common/status.h"

namespace kx::paths {

// Stores the home in *home. Fails (KXRC_Q_MGR_NAME_ERROR, *home unchanged)
// when there is no usable home.
Status kx_home(std::string* home);
// KX_HOME/qmgrs
Status qmgrs_dir(std::string* dir);
// KX_HOME/qmgrs/NAME. Fails with KXRC_Q_MGR_NAME_ERROR when `name` is not a
// valid queue-manager name (names::valid_qmgr_name) or there is no home.
Status qmgr_dir(std::string_view name, std::string* dir);
// Files inside a queue manager's directory.
constexpr const char* kSocketFile = "qmgr.sock";
constexpr const char* kPidFile = "qmgr.pid";
constexpr const char* kPortFile = "port";
constexpr const char* kLogFile = "qmgr.log";
constexpr const char* kLockFile = "qmgr.lock";
constexpr const char* kDatabaseFile = "qmgr.db";
constexpr const char* kSettingsFile = "qmgr.conf";
// KX_HOME/default holds the default queue manager's name.
Status default_file(std::string* path);
// The default queue manager's name in *name, "" when none is set or the
// file does not hold a valid name. Fails only when there is no home.
Status default_qmgr(std::string* name);
// The same three as plain values, for callers that only report: "" when
// there is no home (or, for qmgr_dir, the name is not valid).
std::string default_qmgr();
std::string default_file();
std::string qmgr_dir(std::string_view name);

// What went wrong with `path` after a call failed with `err` (an errno
// value), `what` being the action ("cannot open", "cannot create"). For
// EACCES and EPERM: KXRC_NOT_AUTHORIZED with "permission denied: DIR (owned
// by USER, mode 0700)", DIR being `path` itself or the directory on its way
// that the caller may not enter. Otherwise KXRC_UNEXPECTED_ERROR with
// "WHAT PATH: STRERROR".
Status file_error(const std::string& what, const std::string& path, int err);

}  // namespace kx::paths

#endif  // KX_COMMON_PATHS_H
