// Where queue managers live on disk, shared by the queue manager, the
// bindings library and kxqm: KX_HOME/qmgrs/NAME/, one directory each.
//
// The home is KX_HOME when it is set; else, for root and for the service
// account, the service's home, when the system-wide configuration names
// one (service_config below); else $HOME/.kx; else .kx in the home
// directory of the password entry. There is no other fallback: when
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

// The system-wide configuration: the file named by KX_SYSTEM_CONFIG when
// that is set, else kSystemConfigFile. It names the home of the installed
// service's queue managers and the account they run as:
//
//   home = /var/lib/kx
//   account = kx
//   settings = /etc/kx/qmgrs
//
// (key = value lines, `#` comments; home and account required; settings,
// where the service's queue managers keep their settings files, optional).
#ifndef KX_SYSTEM_CONFIG_FILE
#define KX_SYSTEM_CONFIG_FILE "/etc/kx/kx.conf"
#endif
constexpr const char* kSystemConfigFile = KX_SYSTEM_CONFIG_FILE;

struct ServiceConfig {
  std::string file;      // where it was read
  std::string home;      // absolute path
  std::string account;   // a user name
  std::string settings;  // absolute path, or "": in each one's directory
};

// Reads the system-wide configuration into *out. Sets *found to false (and
// succeeds) when the file does not exist. Fails (KXRC_UNEXPECTED_ERROR,
// naming the file and line) when it cannot be read or a line is not valid,
// and (KXRC_NOT_AUTHORIZED) when it may not be read.
Status service_config(ServiceConfig* out, bool* found);

// How the home was chosen, for messages: "KX_HOME", "the service home
// (FILE)" or "HOME" (the user's own, ~/.kx).
enum class HomeSource { kx_home, service, user };
struct HomeChoice {
  std::string home;
  HomeSource source = HomeSource::user;
  std::string config_file;  // for HomeSource::service
};
// The home and why it was chosen; fails as kx_home does.
Status choose_home(HomeChoice* choice);
// "KX_HOME", "the service home named in /etc/kx/kx.conf" or "~/.kx".
std::string source_text(const HomeChoice& choice);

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

// Whether the directories that lead to queue managers can be trusted: no
// other account can rename what is in them or put a socket of its own in
// a queue manager's place. Each of KX_HOME, KX_HOME/qmgrs and (when `name`
// is not empty) KX_HOME/qmgrs/NAME that exists must
//  - belong to this process's effective user or to root; with
//    `through_group` (the bindings of another account's queue manager)
//    also to the one account that owns the queue manager's directory, when
//    that directory lets this process search it through a group it holds
//    (the bindings group, 0710); and
//  - let neither group nor others write it (group search and read, as the
//    bindings group has, are fine).
// A directory that does not exist is not looked at (kxqm create makes it,
// mode 0700). Ok, or KXRC_NOT_AUTHORIZED with a text that names the
// directory, its owner and mode, what is wrong and how to mend it:
//   "KX_HOME /tmp/kx (owned by mallory, mode 0700) belongs to another
//   account: ..."
//   "/home/a/.kx/qmgrs (owned by a, mode 0775) may be written by its group:
//   ...; chmod go-w /home/a/.kx/qmgrs"
// A directory that cannot be examined for another reason than its absence
// gives file_error's text.
Status check_home_dirs(std::string_view name, bool through_group);

// The settings file of the queue manager whose directory is `dir`
// (HOME/qmgrs/NAME): SETTINGS/NAME.conf for a queue manager of the
// service's home when the system-wide configuration names a settings
// directory, unless one made before that still has its qmgr.conf and there
// is no SETTINGS/NAME.conf yet; else DIR/qmgr.conf.
std::string settings_file(const std::string& dir);

// True when `a` and `b` name the same directory (or, when either does not
// exist, the same path).
bool same_directory(const std::string& a, const std::string& b);

// When this process runs as root and its home (choose_home) is the
// service's, it becomes the service account (its groups, gid and uid), as
// a tool acting on the service's queue managers should: what it makes
// there is the account's, and the queue managers let it in as their owner.
// Ok when it need not or did; KXRC_UNEXPECTED_ERROR when the account does
// not exist or the change fails (the text says which).
Status act_as_service_account();

// What went wrong with `path` after a call failed with `err` (an errno
// value), `what` being the action ("cannot open", "cannot create"). For
// EACCES and EPERM: KXRC_NOT_AUTHORIZED with "permission denied: DIR (owned
// by USER, mode 0700)", DIR being `path` itself or the directory on its way
// that the caller may not enter. Otherwise KXRC_UNEXPECTED_ERROR with
// "WHAT PATH: STRERROR".
Status file_error(const std::string& what, const std::string& path, int err);

}  // namespace kx::paths

#endif  // KX_COMMON_PATHS_H
