// Why KXCONN through the bindings failed: the queue manager's directory
// under KX_HOME and its socket, looked at as this user sees them.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/paths.h"
#include "common/users.h"
#include "diagnose.h"
#include "wire/unix_socket.h"

namespace kxsc {
namespace {

// The errno of a connect to the socket in `dir` (0 when it connected).
int probe_socket(const std::string& dir) {
  int err = 0;
  const int fd = kx::wire::connect_unix(dir, kx::paths::kSocketFile, 0, &err);
  if (fd >= 0) ::close(fd);
  return err;
}

// A refusal to reach `path`, named where it happens: the first directory
// on the way that this user may not search, else `path` itself, with its
// owner ("permission denied: /var/lib/kx/qmgrs (owned by kx)").
std::string permission_denied(const std::string& path) {
  std::string blocker = path;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::access(dir.c_str(), X_OK) != 0) {
      blocker = dir;
      break;
    }
  }
  std::string text = "permission denied: " + blocker;
  struct stat st;
  if (::lstat(blocker.c_str(), &st) == 0) {
    text += " (owned by " + kx::users::name_of(st.st_uid) + ")";
  }
  return text;
}

// What the queue manager's directory `dir` says about `name`: "" when it
// is a directory, else why it cannot be used.
std::string directory_problem(const std::string& name, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return "queue manager '" + name + "' is unknown: no directory " + dir;
    }
    if (errno == EACCES) return permission_denied(dir);
    return "queue manager '" + name + "': " + dir + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return "queue manager '" + name + "' is unknown: " + dir +
           " is not a directory";
  }
  return "";
}

}  // namespace

std::string explain_bindings_failure(const std::string& qmgr, KXLONG reason) {
  const std::string name = qmgr.empty() ? kx::paths::default_qmgr() : qmgr;
  if (name.empty()) {
    return "no queue manager named and no default set (" +
           kx::paths::default_file() + ")";
  }
  // The bindings give 2035 when a directory on the way, or the socket, is
  // closed to this user.
  if (reason != KXRC_Q_MGR_NAME_ERROR && reason != KXRC_Q_MGR_NOT_AVAILABLE &&
      reason != KXRC_NOT_AUTHORIZED) {
    return "";
  }
  const std::string dir = kx::paths::qmgr_dir(name);
  if (reason == KXRC_Q_MGR_NOT_AVAILABLE) {
    // The library's own check, which refused before connecting.
    const kx::Status trusted = kx::paths::check_home_dirs(name, true);
    if (!trusted.ok()) return trusted.text();
  }
  const std::string problem = directory_problem(name, dir);
  if (!problem.empty()) return problem;
  const int result = probe_socket(dir);
  if (result == ECONNREFUSED || result == ENOENT) {
    return "queue manager '" + name + "' is not running (directory " + dir +
           ")";
  }
  if (result == EACCES || result == EPERM) {
    return permission_denied(dir + "/" + kx::paths::kSocketFile);
  }
  if (result == 0) return "";
  return "queue manager '" + name + "': " + dir + "/" + kx::paths::kSocketFile +
         ": " + std::strerror(result);
}

}  // namespace kxsc
