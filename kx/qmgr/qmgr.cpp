// The life of a queue manager's directory: finding it, reading its state
// from the lock and pid files, creating it with its database and settings,
// taking its lock, and deleting it.
#include "qmgr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "common/paths.h"
#include "qmgr_internal.h"

namespace kx::qmgr {
namespace {

// An existing entry counts as success, since the home and qmgrs directories are shared by several
// queue managers. create_queue_manager therefore calls mkdir itself for the queue manager's own
// directory, where EEXIST has to be an error.
Status make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return Status();
  return paths::file_error("cannot create", path, errno);
}

// Returns "" when the path cannot be resolved, so a caller must test for empty before comparing
// results.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// Removes the settings file of the queue manager in `dir` when it is kept
// elsewhere (the service's, under its settings directory); the rest goes
// with the directory.
void remove_settings_file(const std::string& dir) {
  const std::string file = paths::settings_file(dir);
  // The settings file inside `dir` is left for the caller's remove_all. The result of unlink is
  // ignored, so a file that was never written does no harm.
  if (file != dir + "/" + paths::kSettingsFile) ::unlink(file.c_str());
}

}  // namespace

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What marks a running queue manager is the flock, not the existence of the lock file: a file left
// behind with no lock on it can be taken again. The lock lasts as long as the descriptor stays
// open, so the caller keeps *fd open for as long as it needs the directory to itself. O_NOFOLLOW
// makes the open fail if a symbolic link sits at that name.
Status take_lock(const std::string& dir, const std::string& name, int* fd) {
  std::string path = dir + "/" + paths::kLockFile;
  *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (*fd < 0) return paths::file_error("cannot open", path, errno);
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(*fd);
    *fd = -1;
    return Status::error(KXRC_OBJECT_IN_USE,
                         "queue manager " + name + " is already running");
  }
  return Status();
}

// The core is given a pointer to `store`, so the store has to outlive it. *core is already set
// when load() fails; go by the status, not by the pointer.
Status open_core(const std::string& dir, const std::string& name, Store* store,
                 std::unique_ptr<Core>* core) {
  const Status opened = store->open(dir + "/" + paths::kDatabaseFile);
  if (!opened.ok()) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "cannot open the database: " + opened.text());
  }
  *core = std::make_unique<Core>(name, store, dir + "/" + paths::kLogFile);
  const Status loaded = (*core)->load();
  if (!loaded.ok()) return Status::error(KXRC_UNEXPECTED_ERROR, loaded.text());
  return Status();
}

Status lock_stopped_queue_manager(const std::string& name, std::string* dir,
                                  int* lock_fd) {
  Status s = find_queue_manager(name, dir);
  if (!s.ok()) return s;
  s = take_lock(*dir, name, lock_fd);
  // Only this reason gets a new text, because take_lock's "already running" is worded for a start.
  // Other failures pass through unchanged.
  if (s.reason() == KXRC_OBJECT_IN_USE) {
    return Status::error(KXRC_OBJECT_IN_USE, "queue manager " + name +
                                                 " is running; stop it first");
  }
  return s;
}

Status find_queue_manager(const std::string& name, std::string* dir) {
  std::string path, qmgrs;
  Status s = paths::qmgr_dir(name, &path);
  if (!s.ok() || !(s = paths::qmgrs_dir(&qmgrs)).ok() ||
      !(s = paths::check_home_dirs(name, false)).ok()) {
    return s;
  }
  struct stat st;
  // lstat does not follow a link in the last component, so a symbolic link named like a queue
  // manager reaches the S_ISDIR test below and is refused there.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Status::error(KXRC_Q_MGR_NAME_ERROR,
                           "queue manager " + name + " does not exist");
    }
    return paths::file_error("cannot look at", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        path +
            (S_ISLNK(st.st_mode) ? " is a symbolic link"
                                 : " is not a directory") +
            ", not a queue manager's directory: kxqm acts only on "
            "directories in " +
            qmgrs);
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return paths::file_error("cannot enter", path, errno);
  }
  // The name rule and lstat keep it one directory below qmgrs; the
  // resolved path says so once more.
  std::string resolved = real_path(path);
  // Both sides are resolved, so a symbolic link above the queue manager's directory does not
  // matter: if /h/qmgrs leads to /data/qmgrs, queue manager A resolves to /data/qmgrs/A on both
  // sides and passes. *dir still receives the unresolved path.
  if (resolved.empty() || resolved != real_path(qmgrs) + "/" + name) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         path + " does not resolve to a directory in " + qmgrs);
  }
  *dir = path;
  return Status();
}

Status queue_manager_state(const std::string& dir, State* state, pid_t* pid) {
  std::string pid_path = dir + "/" + paths::kPidFile;
  std::string lock_path = dir + "/" + paths::kLockFile;
  struct stat st;
  // errno is read on the next line, so no other call may come between. An empty or non-numeric pid
  // file gives *pid 0 but still counts as present when the state is chosen.
  bool has_pid = ::stat(pid_path.c_str(), &st) == 0;
  if (!has_pid && errno != ENOENT) {
    return paths::file_error("cannot look at", pid_path, errno);
  }
  *pid =
      has_pid ? static_cast<pid_t>(std::atol(first_line(pid_path).c_str())) : 0;
  // Stays false when there is no lock file. A held lock outranks the pid file: held gives running
  // with or without one, and only without the lock does a pid file mean an abnormal end.
  bool held = false;
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) {
    return paths::file_error("cannot open", lock_path, errno);
  }
  if (fd >= 0) {
    // A shared, non-blocking request conflicts with the exclusive lock of take_lock but not with
    // another caller asking for the state at the same time. Closing the descriptor drops the lock
    // again.
    held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
  }
  *state = held      ? State::running
           : has_pid ? State::ended_abnormally
                     : State::stopped;
  return Status();
}

Status create_queue_manager(const std::string& name,
                            const settings::Settings& settings) {
  std::string home, qmgrs, dir;
  Status s = paths::qmgr_dir(name, &dir);
  if (!s.ok() || !(s = paths::kx_home(&home)).ok() ||
      !(s = paths::qmgrs_dir(&qmgrs)).ok() ||
      !(s = paths::check_home_dirs(name, false)).ok() ||
      !(s = make_dir(home)).ok() || !(s = make_dir(qmgrs)).ok()) {
    return s;
  }
  // This mkdir decides who creates the queue manager: of two concurrent calls, one gets EEXIST.
  // Returning here also keeps the cleanup below away from a directory this call did not make.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return errno == EEXIST
               ? Status::error(KXRC_OBJECT_ALREADY_EXISTS,
                               "queue manager " + name + " already exists")
               : paths::file_error("cannot create", dir, errno);
  }
  {
    // The block ends the core and then the store, in reverse order of declaration, before the
    // cleanup below removes the files they use.
    Store store;
    std::unique_ptr<Core> core;
    s = open_core(dir, name, &store, &core);
    if (s.ok() && !store.save_attribute("name", name).ok()) {
      s = Status::error(KXRC_UNEXPECTED_ERROR,
                        "cannot store the queue manager");
    }
    if (s.ok()) {
      s = settings::save(paths::settings_file(dir), settings,
                         "Settings of queue manager " + name);
    }
    if (s.ok()) core->log("queue manager " + name + " created");
  }
  if (!s.ok()) {
    // Leave nothing half made behind.
    remove_settings_file(dir);
    // The error code overload does not throw, and its result is dropped so that the caller sees
    // the failure that led here.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return s;
}

Status delete_queue_manager(const std::string& name) {
  // Holding the lock while the files go keeps a start from racing in.
  std::string dir;
  int lock_fd = -1;
  Status s = lock_stopped_queue_manager(name, &dir, &lock_fd);
  if (!s.ok()) return s;
  // remove_all removes a symbolic link inside the directory, never what it
  // points to.
  remove_settings_file(dir);
  // The open descriptor keeps its lock even after remove_all has unlinked the lock file, so it is
  // closed only afterwards. On an error part of the directory may remain.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ::close(lock_fd);
  if (ec) return paths::file_error("cannot delete", dir, ec.value());
  return Status();
}

}  // namespace kx::qmgr
