/*
 * Works out which directory holds the queue managers, derives the paths under it and checks who
 * else could alter the directories on the way. kx_home, qmgrs_dir, qmgr_dir and default_file build
 * on one another and start at choose_home, which tries KX_HOME, then the service's home, then the
 * user's own. Nothing is cached: the environment and, where needed, the system-wide configuration
 * are read again on each call, so a change between two calls can change the answer. Failures
 * travel back as Status, and a path output is written only on success.
 */
#include "common/paths.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/names.h"
#include "common/users.h"

namespace kx::paths {
namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status no_home(const std::string& why) {
  return Status::error(KXRC_Q_MGR_NAME_ERROR,
                       "no usable home for queue managers: " + why +
                           "; set KX_HOME to the directory to keep them in");
}

// The password entry's home directory, "" when it has none.
std::string password_home() { return users::home_of(getuid()); }

// "owned by USER, mode 0700" for an existing path.
std::string owner_text(const struct stat& st) {
  // The mask 07777 leaves at most four octal digits, so text and NUL fit in 8 bytes. The width
  // keeps leading zeros: permission bits rwx for the owner alone print as 0700, and a sticky
  // directory open to all as 1777.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o",
                static_cast<unsigned>(st.st_mode & 07777));
  return "owned by " + users::name_of(st.st_uid) + ", mode " + mode;
}

// The directory on the way to `path` that this process may not enter;
// else `path` itself, or its directory when `path` does not exist (a file
// that could not be made there).
std::string denied_part(const std::string& path) {
  size_t last = 0;
  // The search starts at 1 to skip the root slash. For /a/b/c the prefixes tested are /a and then
  // /a/b, outermost first, so the first one refused is the directory that really blocks the way
  // and not something below it.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::access(prefix.c_str(), X_OK) != 0 && errno == EACCES) return prefix;
    last = slash;
  }
  struct stat st;
  // For /a/b/c with no c, last is 4 and the answer is /a/b. lstat does not follow a final symbolic
  // link, so a dangling link counts as existing and is reported itself.
  if (::lstat(path.c_str(), &st) != 0 && last > 0) return path.substr(0, last);
  return path;
}

// True when this process holds group `gid` (its effective or a
// supplementary group).
bool holds_group(gid_t gid) {
  if (getegid() == gid) return true;
  // The first call, with size 0, only asks for the number of groups. Should the second call fail,
  // count becomes -1, the loop does not run and the group counts as not held.
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

// One directory to check. `st` is zero until check_home_dirs fills it with stat, and check_dir and
// untrusted read owner and mode from it, so they may only be given entries whose stat succeeded.
struct Dir {
  std::string what;  // "KX_HOME", "the qmgrs directory", ...
  std::string path;
  struct stat st {};
};

Status untrusted(const Dir& d, const std::string& problem,
                 const std::string& mend) {
  return Status::error(KXRC_NOT_AUTHORIZED,
                       d.what + " " + d.path + " (" + owner_text(d.st) + ") " +
                           problem +
                           ": another account could move a queue manager's "
                           "files or put a socket of its own in its place; " +
                           mend);
}

// `owner` is the account the directories may belong to besides this user
// and root (-1: none).
Status check_dir(const Dir& d, uid_t owner) {
  const uid_t uid = d.st.st_uid;
  // An `owner` of -1 is the reserved uid that no account has, so the last comparison then admits
  // nobody extra.
  if (uid != geteuid() && uid != 0 && uid != owner) {
    return untrusted(d, "belongs to another account",
                     "use a directory of this user's (or root's)");
  }
  // The sticky bit makes no difference: mode 1777 is refused like 0777. Where both write bits are
  // set the message says "others", the wider of the two, while 0775 gives "its group".
  if ((d.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const char* who = (d.st.st_mode & S_IWOTH) != 0 ? "others" : "its group";
    return untrusted(d, std::string("may be written by ") + who,
                     "chmod go-w " + d.path);
  }
  return Status();
}

// Strips blanks, tabs and carriage returns at both ends, so lines ending in CR LF parse like plain
// ones. For two blanks, "ab" and a blank, begin is 2, the last kept index is 3 and the length is 3
// - 2 + 1 = 2.
std::string trimmed(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// A user name as the account tools make them.
bool is_account_name(const std::string& text) {
  // A leading '-' is refused although '-' is allowed further in, and an empty value fails here, so
  // "account =" is reported as an invalid account.
  if (text.empty() || text.size() > 32 || text.front() == '-') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Status config_error(const std::string& where, const std::string& what) {
  return Status::error(KXRC_UNEXPECTED_ERROR, where + ": " + what);
}

// One "key = value" line of the system-wide configuration into *out.
Status config_line(const std::string& line, const std::string& where,
                   ServiceConfig* out) {
  // Only the first '=' separates, so a value may hold more of them: "home = /a=b" gives /a=b. A
  // key given twice is no error; the later line replaces the earlier value.
  const size_t eq = line.find('=');
  if (eq == std::string::npos) {
    return config_error(where, "not of the form key = value");
  }
  const std::string key = trimmed(line.substr(0, eq));
  const std::string value = trimmed(line.substr(eq + 1));
  if (key == "home") {
    if (value.empty() || value[0] != '/') {
      return config_error(where, "home must be an absolute path");
    }
    out->home = value;
  } else if (key == "settings") {
    if (value.empty() || value[0] != '/') {
      return config_error(where, "settings must be an absolute path");
    }
    out->settings = value;
  } else if (key == "account") {
    if (!is_account_name(value)) {
      return config_error(where, "invalid account '" + value + "'");
    }
    out->account = value;
  } else {
    return config_error(where, "unknown setting '" + key + "'");
  }
  return Status();
}

// The uid of the account `name`; false when there is none.
bool account_uid(const std::string& name, uid_t* uid) {
  struct passwd pw;
  struct passwd* result = nullptr;
  // Holds the strings that the fields of `pw` point to. It ends with this function, which is why
  // only the uid, a plain number, is handed out.
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result) !=
          0 ||
      result == nullptr) {
    return false;
  }
  *uid = result->pw_uid;
  return true;
}

// The service's home when this process is root or the service account and
// the system-wide configuration names one: true with *choice filled in.
// A configuration that cannot be read fails root's choice (root is whom it
// serves); everyone else keeps their own home.
bool service_home(HomeChoice* choice, Status* failed) {
  // The two results are read together: true with *failed still ok means *choice is filled in, true
  // with *failed set means give up with that error, and false means go on to the user's own home.
  ServiceConfig config;
  bool found = false;
  Status s = service_config(&config, &found);
  if (!s.ok()) {
    if (getuid() == 0) *failed = s;
    return getuid() == 0;
  }
  uid_t account = 0;
  // Root is accepted without looking the account up, so a configured account that does not exist
  // does not stop root from finding the home. Any other user must have the very uid of that
  // account.
  if (!found || (getuid() != 0 && (!account_uid(config.account, &account) ||
                                   account != getuid()))) {
    return false;
  }
  choice->home = config.home;
  choice->source = HomeSource::service;
  choice->config_file = config.file;
  return true;
}

// The user's own home: $HOME/.kx, else .kx in the password entry's home.
Status user_home_choice(HomeChoice* choice) {
  const char* user_home = std::getenv("HOME");
  if (user_home != nullptr && *user_home != '\0') {
    // A HOME that is set but unusable is an error and does not fall through to the password entry.
    // Only an unset or empty HOME does.
    if (user_home[0] != '/' || !is_directory(user_home)) {
      return no_home("KX_HOME is not set and HOME (" + std::string(user_home) +
                     ") is not an existing directory");
    }
    choice->home = std::string(user_home) + "/.kx";
    choice->source = HomeSource::user;
    return Status();
  }
  std::string entry = password_home();
  if (entry.empty() || entry[0] != '/' || !is_directory(entry)) {
    return no_home("KX_HOME and HOME are not set and user " +
                   users::name_of(getuid()) + " has no home directory" +
                   (entry.empty() ? "" : " (" + entry + " does not exist)"));
  }
  choice->home = entry + "/.kx";
  choice->source = HomeSource::user;
  return Status();
}

}  // namespace

Status check_home_dirs(std::string_view name, bool through_group) {
  std::string home;
  Status s = kx_home(&home);
  if (!s.ok()) return s;
  // The order matters: the directories are checked from the home downwards, so the outermost
  // problem is reported first, and the queue manager's own directory has index 2.
  std::vector<Dir> dirs = {{"KX_HOME", home},
                           {"the qmgrs directory", home + "/qmgrs"}};
  if (!name.empty()) {
    dirs.push_back({"queue manager " + std::string(name) + "'s directory",
                    home + "/qmgrs/" + std::string(name)});
  }
  std::vector<Dir> found;
  for (Dir& d : dirs) {
    if (::stat(d.path.c_str(), &d.st) == 0) {
      // ENOTDIR counts as absence too: it arises when a part of the path above is something other
      // than a directory. Any other error ends the check, since owner and mode would be unknown.
      found.push_back(d);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return file_error("cannot look at", d.path, errno);
    }
  }
  // The bindings of another account's queue manager: that account is
  // trusted with the way to it when its directory is shared with a group
  // this process holds.
  uid_t owner = static_cast<uid_t>(-1);
  // Three entries mean that a name was given and that all three directories exist, which makes
  // found[2] the queue manager's. The owner found there is then accepted for KX_HOME and qmgrs as
  // well, as all three lie on the same way.
  if (through_group && found.size() == 3) {
    const struct stat& qm = found[2].st;
    if ((qm.st_mode & S_IXGRP) != 0 && holds_group(qm.st_gid)) {
      owner = qm.st_uid;
    }
  }
  for (const Dir& d : found) {
    s = check_dir(d, owner);
    if (!s.ok()) return s;
  }
  return Status();
}

Status service_config(ServiceConfig* out, bool* found) {
  const char* named = std::getenv("KX_SYSTEM_CONFIG");
  const std::string file =
      named != nullptr && *named != '\0' ? named : kSystemConfigFile;
  *found = false;
  std::ifstream in(file);
  if (!in) {
    if (errno == ENOENT) return Status();
    return file_error("cannot read", file, errno);
  }
  // Parsed into a local first, so that *out stays untouched and *found stays false when a later
  // line turns out not to be valid.
  ServiceConfig config;
  config.file = file;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = trimmed(line);
    // Only a '#' at the start of a line makes a comment. Behind a value it belongs to the value:
    // "home = /a # b" names the directory "/a # b". Skipped lines still count in the line number
    // reported.
    if (text.empty() || text[0] == '#') continue;
    Status s =
        config_line(text, file + " line " + std::to_string(number), &config);
    if (!s.ok()) return s;
  }
  if (config.home.empty() || config.account.empty()) {
    return config_error(file, "needs both home and account");
  }
  *out = config;
  *found = true;
  return Status();
}

Status choose_home(HomeChoice* choice) {
  const char* kx = std::getenv("KX_HOME");
  // An empty KX_HOME counts as unset. A set one is taken as it stands, without a look at the disk
  // or the system-wide configuration.
  if (kx != nullptr && *kx != '\0') {
    choice->home = kx;
    choice->source = HomeSource::kx_home;
    return Status();
  }
  Status failed;
  if (service_home(choice, &failed)) return failed;
  return user_home_choice(choice);
}

std::string source_text(const HomeChoice& choice) {
  switch (choice.source) {
    case HomeSource::kx_home:
      return "KX_HOME";
    case HomeSource::service:
      return "the service home named in " + choice.config_file;
    case HomeSource::user:
      break;
  }
  return "~/.kx";
}

bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Device and inode identify a directory however it is spelled, also through symbolic links. The
  // comparison of text below only evens out spellings such as /a/./b and /a/b.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return std::filesystem::path(a).lexically_normal() ==
         std::filesystem::path(b).lexically_normal();
}

std::string settings_file(const std::string& dir) {
  const std::filesystem::path path =
      std::filesystem::path(dir).lexically_normal();
  const std::string own = path.string() + "/" + kSettingsFile;
  ServiceConfig config;
  bool found = false;
  // With home /var/lib/kx and settings /etc/kx/qmgrs, the directory /var/lib/kx/qmgrs/QM1 gives
  // /etc/kx/qmgrs/QM1.conf: two steps up must be the service's home, and the last part is the
  // name. A configuration that cannot be used is not reported here; the file in the directory
  // itself is chosen.
  if (!service_config(&config, &found).ok() || !found ||
      config.settings.empty() ||
      !same_directory(path.parent_path().parent_path().string(), config.home)) {
    return own;
  }
  const std::string service =
      config.settings + "/" + path.filename().string() + ".conf";
  struct stat st;
  // When neither file exists the service's path is returned, so a new settings file belongs there.
  if (::stat(service.c_str(), &st) != 0 && ::stat(own.c_str(), &st) == 0) {
    return own;
  }
  return service;
}

Status act_as_service_account() {
  HomeChoice choice;
  ServiceConfig config;
  bool found = false;
  // The home is compared as well because root may have set KX_HOME to some other place, where it
  // should stay root.
  if (::geteuid() != 0 || !choose_home(&choice).ok() ||
      !service_config(&config, &found).ok() || !found ||
      !same_directory(choice.home, config.home)) {
    return Status();
  }
  struct passwd pw;
  struct passwd* account = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(config.account.c_str(), &pw, buffer.data(), buffer.size(),
                 &account) != 0 ||
      account == nullptr) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "the service account '" + config.account +
                             "' named in " + config.file + " does not exist");
  }
  // The order is essential: setting the groups and the gid needs root's privilege, which setuid
  // gives up for good. `account` points into `pw` and `buffer`, so both must live until here.
  if (::initgroups(account->pw_name, account->pw_gid) != 0 ||
      ::setgid(account->pw_gid) != 0 || ::setuid(account->pw_uid) != 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "cannot act as the service account '" +
                             config.account + "': " + std::strerror(errno));
  }
  return Status();
}

Status kx_home(std::string* home) {
  HomeChoice choice;
  Status s = choose_home(&choice);
  if (s.ok()) *home = choice.home;
  return s;
}

Status qmgrs_dir(std::string* dir) {
  std::string home;
  Status s = kx_home(&home);
  if (s.ok()) *dir = home + "/qmgrs";
  return s;
}

Status qmgr_dir(std::string_view name, std::string* dir) {
  if (!names::valid_qmgr_name(name)) {
    return Status::error(KXRC_Q_MGR_NAME_ERROR,
                         "invalid queue manager name '" + std::string(name) +
                             "' (1-48 of A-Z a-z 0-9 . _ %, not only periods)");
  }
  std::string qmgrs;
  Status s = qmgrs_dir(&qmgrs);
  if (s.ok()) *dir = qmgrs + "/" + std::string(name);
  return s;
}

Status default_file(std::string* path) {
  std::string home;
  Status s = kx_home(&home);
  if (s.ok()) *path = home + "/default";
  return s;
}

Status default_qmgr(std::string* name) {
  std::string path;
  Status s = default_file(&path);
  if (!s.ok()) return s;
  std::ifstream in(path);
  std::string line;
  name->clear();
  // Only the first line counts, and it must be valid as a whole: a trailing blank or carriage
  // return makes the result "". The name was cleared before, so an old value never survives.
  if (std::getline(in, line) && names::valid_qmgr_name(line)) *name = line;
  return Status();
}

std::string default_qmgr() {
  std::string name;
  return default_qmgr(&name).ok() ? name : "";
}

std::string default_file() {
  std::string path;
  return default_file(&path).ok() ? path : "";
}

std::string qmgr_dir(std::string_view name) {
  std::string dir;
  return qmgr_dir(name, &dir).ok() ? dir : "";
}

Status file_error(const std::string& what, const std::string& path, int err) {
  // `err` is passed by value because the calls made in denied_part may change errno. In this
  // branch `what` is not used, and the directory at fault can replace `path` in the text.
  if (err == EACCES || err == EPERM) {
    std::string denied = denied_part(path);
    struct stat st;
    std::string owner =
        ::stat(denied.c_str(), &st) == 0 ? " (" + owner_text(st) + ")" : "";
    return Status::error(KXRC_NOT_AUTHORIZED,
                         "permission denied: " + denied + owner);
  }
  return Status::error(KXRC_UNEXPECTED_ERROR,
                       what + " " + path + ": " + std::strerror(err));
}

}  // namespace kx::paths
