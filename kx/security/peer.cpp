#include "security/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The kernel's record of the process at the other end of Unix socket `fd`
// (SO_PEERCRED): false when it has none.
bool process_of(int fd, struct ucred* cred) {
  socklen_t size = sizeof *cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &size) == 0 &&
         size == sizeof *cred;
}

// The uid that owns the socket of `family` going from `src` to `dst` (the
// raw address bytes of that family, and ports in network order), from the
// kernel's socket diagnostics. False when there is none, or no answer.
bool socket_uid(uint8_t family, const void* src, uint16_t sport,
                const void* dst, uint16_t dport, uid_t* uid) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = family;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const size_t size = family == AF_INET ? 4 : 16;
  r.id.idiag_sport = sport;
  r.id.idiag_dport = dport;
  std::memcpy(r.id.idiag_src, src, size);
  std::memcpy(r.id.idiag_dst, dst, size);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  timeval limit{1, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(nl, &message, sizeof message, 0,
               reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[4096];
    ssize_t got = ::recv(nl, buffer, sizeof buffer, 0);
    // Only the first message matters: the socket's own, or an error or the
    // end of the dump. Checked by hand, as NLMSG_OK mixes signed and
    // unsigned lengths.
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        h->nlmsg_len <= static_cast<size_t>(got) &&
        h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      *uid = m->idiag_uid;
      found = true;
    }
  }
  ::close(nl);
  return found;
}

}  // namespace

// A mapped peer's socket may be of either family (below).
bool loopback_peer_uid(int fd, uid_t* uid) {
  sockaddr_storage peer{}, self{};
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      peer.ss_family != self.ss_family) {
    return false;
  }
  // The peer's socket: its source is the peer, its destination us.
  if (peer.ss_family == AF_INET) {
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    const auto* s = reinterpret_cast<const sockaddr_in*>(&self);
    if ((ntohl(p->sin_addr.s_addr) >> 24) != 127) return false;
    return socket_uid(AF_INET, &p->sin_addr, p->sin_port, &s->sin_addr,
                      s->sin_port, uid);
  }
  if (peer.ss_family != AF_INET6) return false;
  const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&self);
  if (IN6_IS_ADDR_LOOPBACK(&p->sin6_addr)) {
    return socket_uid(AF_INET6, &p->sin6_addr, p->sin6_port, &s->sin6_addr,
                      s->sin6_port, uid);
  }
  if (!IN6_IS_ADDR_V4MAPPED(&p->sin6_addr) || p->sin6_addr.s6_addr[12] != 127 ||
      !IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
    return false;
  }
  // An IPv4 peer's socket is of AF_INET; one of AF_INET6 that connected to
  // a mapped address has the mapped forms.
  return socket_uid(AF_INET, &p->sin6_addr.s6_addr[12], p->sin6_port,
                    &s->sin6_addr.s6_addr[12], s->sin6_port, uid) ||
         socket_uid(AF_INET6, &p->sin6_addr, p->sin6_port, &s->sin6_addr,
                    s->sin6_port, uid);
}

void describe_peer(int fd, bool tcp, uid_t* uid, std::string* peer,
                   std::string* key) {
  if (!tcp) {
    struct ucred cred {};
    if (process_of(fd, &cred)) {
      *uid = cred.uid;
      *peer = "local pid " + std::to_string(cred.pid) + " uid " +
              std::to_string(cred.uid);
      *key = "uid " + std::to_string(cred.uid);
      return;
    }
    *peer = "local peer";
    *key = "uid ?";
    return;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host,
                port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  }
  *peer = std::string("tcp ") + host + " port " + port;
  *key = std::string("tcp ") + host;
  uid_t local = static_cast<uid_t>(-1);
  if (loopback_peer_uid(fd, &local)) {
    *uid = local;
    *peer += " uid " + std::to_string(local);
    *key = "uid " + std::to_string(local);
  }
}

Status peer_credentials(int fd, PeerCredentials* out) {
  struct ucred cred = {};
  if (!process_of(fd, &cred)) {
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
