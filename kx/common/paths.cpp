#include "common/paths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::access(prefix.c_str(), X_OK) != 0 && errno == EACCES) return prefix;
    last = slash;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && last > 0) return path.substr(0, last);
  return path;
}

}  // namespace

Status kx_home(std::string* home) {
  const char* kx = std::getenv("KX_HOME");
  if (kx != nullptr && *kx != '\0') {
    *home = kx;
    return Status();
  }
  const char* user_home = std::getenv("HOME");
  if (user_home != nullptr && *user_home != '\0') {
    if (user_home[0] != '/' || !is_directory(user_home)) {
      return no_home("KX_HOME is not set and HOME (" + std::string(user_home) +
                     ") is not an existing directory");
    }
    *home = std::string(user_home) + "/.kx";
    return Status();
  }
  std::string entry = password_home();
  if (entry.empty() || entry[0] != '/' || !is_directory(entry)) {
    return no_home("KX_HOME and HOME are not set and user " +
                   users::name_of(getuid()) + " has no home directory" +
                   (entry.empty() ? "" : " (" + entry + " does not exist)"));
  }
  *home = entry + "/.kx";
  return Status();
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
