/*
 * Turns the settings' optional bindings group into file permissions and into a decision about each
 * local peer. load_bindings_policy fills the policy that the other functions read: the two prepare
 * functions branch on whether its group is set, and decide_peer passes its owner, group and role
 * lookup to the security code. The policy must therefore be loaded first.
 */
#include "bindings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/paths.h"
#include "common/settings.h"

namespace kx::qmgr {
namespace {

Status system_error(const std::string& what) {
  return Status::error(KXRC_UNEXPECTED_ERROR,
                       what + ": " + std::strerror(errno));
}

// Takes group and other permissions from every entry of the directory
// (symbolic links are left alone: their mode means nothing). Nobody but
// the owner may write the directory, so nothing is swapped meanwhile.
Status make_entries_private(const std::string& dir) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return system_error("cannot open " + dir);
  // On success the listing owns dir_fd and closedir closes it, so only the failure path closes it
  // by hand.
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return system_error("cannot list " + dir);
  }
  Status result;
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone meanwhile
    }
    if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) continue;
    // The mask drops the file type and the group and other bits but keeps the owner's: 0640
    // becomes 0600, 0755 becomes 0700. Flag 0 follows symbolic links, so links must be skipped
    // before this call.
    if (::fchmodat(dir_fd, name.c_str(), st.st_mode & 07700, 0) != 0) {
      result = system_error("cannot make " + dir + "/" + name + " private");
      break;
    }
  }
  ::closedir(listing);
  return result;
}

}  // namespace

security::RoleLookup no_users() {
  return [](const std::string&, security::Role*) { return false; };
}

Status load_bindings_policy(const std::string& dir,
                            const security::RoleLookup& role_of,
                            BindingsPolicy* out) {
  *out = BindingsPolicy();
  out->owner = ::geteuid();
  out->role_of = role_of ? role_of : no_users();
  settings::Settings settings;
  Status st = settings::load(paths::settings_file(dir), &settings);
  // One return serves two outcomes: a failed load, or success with no group configured, which
  // leaves policy.group unset and so access to the owner alone.
  if (!st.ok() || settings.bindings_group.empty()) return st;
  out->group_name = settings.bindings_group;
  gid_t gid = 0;
  st = security::group_id(out->group_name, &gid);
  if (!st.ok()) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "bindings_group names no group: " + out->group_name);
  }
  out->group = gid;
  return Status();
}

Status prepare_directory(const std::string& dir, const BindingsPolicy& policy) {
  if (!policy.group) {
    ::chmod(dir.c_str(), 0700);
    return Status();
  }
  ::umask(077);
  // Runs before the directory is opened to the group, so a failure here returns with its group and
  // mode untouched.
  Status st = make_entries_private(dir);
  if (!st.ok()) return st;
  // A uid of -1 leaves the owner unchanged.
  if (::chown(dir.c_str(), static_cast<uid_t>(-1), *policy.group) != 0) {
    return system_error("cannot give " + dir + " to group " +
                        policy.group_name +
                        " (the queue manager's account must belong to it)");
  }
  // With 0710 the group can reach an entry whose name it knows, such as the socket, but cannot
  // list the directory.
  if (::chmod(dir.c_str(), 0710) != 0) {
    return system_error("cannot open " + dir + " to group " +
                        policy.group_name);
  }
  return Status();
}

Status prepare_socket(const std::string& path, const BindingsPolicy& policy) {
  if (!policy.group) {
    if (::chmod(path.c_str(), 0600) != 0) {
      return system_error("cannot set the mode of " + path);
    }
    return Status();
  }
  // The group changes first: with the mode set first, 0660 would briefly admit the socket's
  // previous group.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), *policy.group) != 0 ||
      ::chmod(path.c_str(), 0660) != 0) {
    return system_error("cannot open " + path + " to group " +
                        policy.group_name);
  }
  return Status();
}

Status decide_peer(const security::PeerCredentials& cred,
                   const BindingsPolicy& policy, security::PrincipalRef* out,
                   std::string* peer) {
  // Cleared before the decision, so a refused peer leaves no earlier principal in *out.
  out->reset();
  *peer = "local pid " + std::to_string(cred.pid) + " uid " +
          std::to_string(cred.uid);
  security::BindingsAccess access;
  Status st = security::decide_bindings_access(cred, policy.owner, policy.group,
                                               policy.role_of, &access);
  if (!st.ok()) return st;
  auto principal = std::make_shared<security::Principal>();
  principal->user = access.user;
  principal->role = access.role;
  principal->peer = *peer;
  principal->owner = access.owner;
  *out = std::move(principal);
  return Status();
}

}  // namespace kx::qmgr
