#include "security/peer.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/users.h"
#include "security/user_name.h"

namespace kx::security {
namespace {

Status refused(const std::string& text) {
  return Status::error(KXRC_NOT_AUTHORIZED, "bindings: " + text);
}

}  // namespace

Status peer_credentials(int fd, PeerCredentials* out) {
  struct ucred cred = {};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
      size != sizeof cred) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        std::string("bindings: SO_PEERCRED: ") + std::strerror(errno));
  }
  out->pid = cred.pid;
  out->uid = cred.uid;
  out->gid = cred.gid;
  out->groups.assign(64, 0);
  for (;;) {
    socklen_t bytes =
        static_cast<socklen_t>(out->groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out->groups.data(), &bytes) ==
        0) {
      out->groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // ERANGE: the kernel says in `bytes` how much room it needs.
    if (errno != ERANGE || bytes <= out->groups.size() * sizeof(gid_t)) {
      return Status::error(
          KXRC_UNEXPECTED_ERROR,
          std::string("bindings: SO_PEERGROUPS: ") + std::strerror(errno));
    }
    out->groups.assign(bytes / sizeof(gid_t), 0);
  }
  return Status();
}

Status group_id(const std::string& name, gid_t* out) {
  std::vector<char> buffer(65536);
  struct group entry;
  struct group* result = nullptr;
  int error =
      getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
  if (error != 0 || result == nullptr) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "bindings: there is no group " + name);
  }
  *out = result->gr_gid;
  return Status();
}

Status decide_bindings_access(const PeerCredentials& peer, uid_t owner,
                              std::optional<gid_t> group,
                              const RoleLookup& role_of, BindingsAccess* out) {
  *out = BindingsAccess();
  const std::string uid = "uid " + std::to_string(peer.uid);
  if (peer.uid == owner) {
    out->owner = true;
    out->role = Role::admin;
    // The owner's name only labels its messages and audit lines (it is let
    // in by uid), so the remembered one serves: no read of the password
    // file on every connection.
    out->user = users::name_of(peer.uid);
    return Status();
  }
  if (!group) {
    return refused(uid +
                   " is not the queue manager's owner, and no group is "
                   "granted the bindings");
  }
  const std::string gid = "gid " + std::to_string(*group);
  bool member = peer.gid == *group ||
                std::find(peer.groups.begin(), peer.groups.end(), *group) !=
                    peer.groups.end();
  if (!member) return refused(uid + " does not hold the granted group " + gid);
  std::string name = users::login_name(peer.uid);
  if (name.empty() || !valid_user_name(name)) {
    return refused(uid + " has no login name that can be a user");
  }
  Role role;
  if (!role_of || !role_of(name, &role)) {
    return refused(uid + " (" + name + ") holds " + gid +
                   " but is not a user of the queue manager");
  }
  out->role = role;
  out->user = name;
  return Status();
}

}  // namespace kx::security
