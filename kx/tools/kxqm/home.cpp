/*
 * Finds the queue managers of this home by reading its directories and settings files afresh on
 * each call; nothing is cached. Names from the command line or from a directory listing must pass
 * valid_qmgr_name before they become part of a path. The port search builds on the sorted name
 * list and loads each other queue manager's settings in turn. Functions that return an int have
 * already printed the reason when it is not kOk, so callers just pass it on.
 */
#include "home.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "common/names.h"
#include "common/paths.h"
#include "common/settings.h"
#include "qmgr/qmgr.h"

namespace kxqm {

using kx::names::valid_qmgr_name;
using kx::qmgr::State;

std::string owner_and_mode(const struct stat& st) {
  // A uid without an account entry gives null here, and the number is shown instead.
  const passwd* pw = ::getpwuid(st.st_uid);
  char mode[8];
  // The mask drops the file type: a directory's 040755 prints as 0755. Four octal digits and the
  // terminator fit in mode.
  std::snprintf(mode, sizeof mode, "%04o",
                static_cast<unsigned>(st.st_mode & 07777));
  return "owned by " +
         (pw != nullptr ? std::string(pw->pw_name)
                        : std::to_string(st.st_uid)) +
         ", mode " + mode;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int locate(const std::string& name, std::string* dir) {
  if (!valid_qmgr_name(name)) {
    return error(kBadName, "invalid queue manager name '" + name +
                               "' (1-48 of A-Z a-z 0-9 . _ %, not only "
                               "periods)");
  }
  std::string home;
  Status s = kx::paths::kx_home(&home);
  if (!s.ok()) return error(kFailed, s.text());
  s = kx::qmgr::find_queue_manager(name, dir);
  return s.ok() ? kOk : fail(s, name);
}

std::string settings_path(const std::string& dir) {
  return kx::paths::settings_file(dir);
}

Status queue_manager_names(std::vector<std::string>* names) {
  std::string qmgrs;
  Status s = kx::paths::qmgrs_dir(&qmgrs);
  if (!s.ok() || !(s = kx::paths::check_home_dirs("", false)).ok()) return s;
  DIR* d = ::opendir(qmgrs.c_str());
  if (d == nullptr) {
    return errno == ENOENT ? Status()
                           : kx::paths::file_error("cannot read", qmgrs, errno);
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is not listed.
    if (valid_qmgr_name(name) &&
        ::lstat((qmgrs + "/" + name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      names->push_back(name);
    }
  }
  ::closedir(d);
  // readdir gives entries in no set order.
  std::sort(names->begin(), names->end());
  return Status();
}

std::vector<std::string> holders_of(int port, const std::string& self) {
  std::vector<std::string> names, holders;
  // Port 0 names no fixed port, so nobody can hold it. An unreadable home also gives an empty
  // list.
  if (port == 0 || !queue_manager_names(&names).ok()) return holders;
  std::string qmgrs;
  if (!kx::paths::qmgrs_dir(&qmgrs).ok()) return holders;
  for (const std::string& name : names) {
    kx::settings::Settings other;
    if (name != self &&
        kx::settings::load(settings_path(qmgrs + "/" + name), &other).ok() &&
        other.port == port) {
      holders.push_back(name);
    }
  }
  return holders;
}

bool running(const std::string& dir) {
  State state = State::stopped;
  pid_t pid = 0;
  // A state that cannot be read counts as not running.
  return kx::qmgr::queue_manager_state(dir, &state, &pid).ok() &&
         state == State::running;
}

int write_default(const std::string& name) {
  std::string path;
  Status s = kx::paths::default_file(&path);
  if (!s.ok()) return error(kFailed, "cannot write the default queue manager");
  std::ofstream out(path, std::ios::trunc);
  out << name << "\n";
  // Closing flushes the buffer, so a failed write, as on a full disk, shows in the check below.
  out.close();
  if (!out) return error(kFailed, "cannot write the default queue manager");
  return kOk;
}

}  // namespace kxqm
