#include "bindings_way.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "common/paths.h"
#include "common/settings.h"
#include "home.h"
#include "security/peer.h"
#include "shared.h"

namespace kxqm {
namespace {

namespace fs = std::filesystem;

// The directories on the way to the queue manager's directory `dir`, from
// the root down to its qmgrs (the directory itself the queue manager opens
// to its group as it starts).
std::vector<std::string> way_to(const std::string& dir) {
  const fs::path parent = fs::absolute(dir).lexically_normal().parent_path();
  std::vector<std::string> way;
  fs::path part = parent.root_path();
  way.push_back(part.string());
  for (const fs::path& name : parent.relative_path()) {
    part /= name;
    way.push_back(part.string());
  }
  return way;
}

// True when members of group `gid` may search a directory of `st`.
bool group_may_search(const struct stat& st, gid_t gid) {
  return (st.st_mode & S_IXOTH) != 0 ||
         (st.st_gid == gid && (st.st_mode & S_IXGRP) != 0);
}

// The record, in this home, of the directories open_way_for_group changed
// for `group` and what they were (mode, group, path; a line each).
std::string way_record(const std::string& group) {
  std::string home;
  (void)kx::paths::kx_home(&home);
  return home + "/bindings-way." + group;
}

// The directories on the way to `dir` that members of `gid` cannot search
// yet, in *to_open; kOk, or the exit code after saying why when one that
// this user does not own blocks the way.
int find_way_to_open(const std::string& dir, const std::string& group,
                     gid_t gid, std::vector<std::string>* to_open) {
  for (const std::string& part : way_to(dir)) {
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) {
      return error(kFailed,
                   "cannot look at " + part + ": " + std::strerror(errno));
    }
    if (group_may_search(st, gid)) continue;
    if (st.st_uid != ::geteuid()) {
      return error(kFailed, "members of group " + group + " cannot pass " +
                                part + " (" + owner_and_mode(st) +
                                "), which kxqm may not change: give it search "
                                "permission for them, or keep the queue "
                                "managers elsewhere");
    }
    to_open->push_back(part);
  }
  return kOk;
}

// True when a queue manager of this home other than `self` names `group`
// as its bindings group.
bool group_still_named(const std::string& group, const std::string& self) {
  std::vector<std::string> names;
  std::string qmgrs;
  if (!queue_manager_names(&names).ok() || !kx::paths::qmgrs_dir(&qmgrs).ok()) {
    return false;
  }
  for (const std::string& name : names) {
    kx::settings::Settings other;
    if (name != self &&
        kx::settings::load(settings_path(qmgrs + "/" + name), &other).ok() &&
        other.bindings_group == group) {
      return true;
    }
  }
  return false;
}

// Gives the directory of one line of the record of `group` (gid `gid`)
// back the group and mode it had.
void restore_way_part(const std::string& line, const std::string& group,
                      gid_t gid) {
  unsigned mode = 0;
  unsigned long old_gid = 0;
  char path[4096];
  struct stat st;
  if (std::sscanf(line.c_str(), "%o %lu %4095[^\n]", &mode, &old_gid, path) !=
          3 ||
      ::stat(path, &st) != 0 || st.st_uid != ::geteuid() || st.st_gid != gid) {
    return;
  }
  if (::chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(old_gid)) != 0 ||
      ::chmod(path, static_cast<mode_t>(mode)) != 0) {
    std::cerr << "kxqm: warning: cannot take group " << group << " off " << path
              << ": " << std::strerror(errno) << "\n";
  }
}

}  // namespace

int open_way_for_group(const std::string& dir, const std::string& group) {
  gid_t gid = 0;
  if (!kx::security::group_id(group, &gid).ok()) return kOk;  // said before
  std::vector<std::string> to_open;
  if (int rc = find_way_to_open(dir, group, gid, &to_open)) return rc;
  std::ofstream record(way_record(group), std::ios::app);
  for (const std::string& part : to_open) {
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) {
      return error(kFailed,
                   "cannot look at " + part + ": " + std::strerror(errno));
    }
    // Written down before it changes, so that nothing given is forgotten.
    record << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_gid
           << " " << part << "\n"
           << std::flush;
    if (::chown(part.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
        ::chmod(part.c_str(), (st.st_mode & 07777) | S_IXGRP) != 0) {
      return error(kFailed, "cannot give group " + group + " the way through " +
                                part + ": " + std::strerror(errno));
    }
  }
  return kOk;
}

void close_way_for_group(const std::string& group, const std::string& self) {
  gid_t gid = 0;
  if (group.empty() || !kx::security::group_id(group, &gid).ok()) return;
  if (group_still_named(group, self)) return;
  // Only what open_way_for_group changed, as its record says, goes back to
  // what it was; a directory that had the group's search permission before
  // (or whose group has changed since) is left as it is.
  const std::string record_path = way_record(group);
  std::ifstream record(record_path);
  std::string line;
  while (std::getline(record, line)) {
    restore_way_part(line, group, gid);
  }
  ::unlink(record_path.c_str());
}

}  // namespace kxqm
