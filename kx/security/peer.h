// Who is at the other end of a bindings connection, and what it may do.
//
// The bindings are a Unix socket inside the queue manager's directory. Its
// owner (the account the queue manager runs as) has every right. When the
// queue manager runs under a service account, its settings may name a
// group: a local account whose connecting process holds that group may use
// the bindings with the role the users table grants its login name, and
// nothing when the table has no such user. Without a group, nobody but the
// owner gets in. The identity is the kernel's (SO_PEERCRED and
// SO_PEERGROUPS, taken when the peer connected), never something the peer
// says.
//
// Root is not special: it is refused like any other account unless it is
// the owner or holds the group and has a user, so a mistaken `sudo` does
// not act with rights nobody granted. (Root can of course become the owner.)
//
// Thread-safety: reentrant.
#ifndef KX_SECURITY_PEER_H
#define KX_SECURITY_PEER_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "security/roles.h"

namespace kx::security {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every group the peer's process held
};

// The credentials of the process at the other end of Unix socket `fd`, as
// the kernel recorded them when it connected. Ok: *out holds them. Error
// (KXRC_UNEXPECTED_ERROR): not a Unix socket, or the kernel would not say.
Status peer_credentials(int fd, PeerCredentials* out);

// The uid that owns the other end of a loopback TCP connection `fd`, from
// the kernel's socket diagnostics: every local user shares the loopback
// address, so on loopback they are told apart by uid, as on the bindings.
// Every local form counts: 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into
// IPv6 (::ffff:127.0.0.1, as an IPv6 listener sees an IPv4 peer). False
// when the peer is not on loopback or cannot be found.
bool loopback_peer_uid(int fd, uid_t* uid);

// Describes the peer of connection `fd` (a Unix socket of the bindings, or
// TCP) for the log (*peer: "local pid P uid U", "tcp ADDRESS port P [uid
// U]") and for the per-peer limits (*key: its uid on the bindings and on
// loopback TCP, else its address); *uid is that uid, when known (left as
// it is otherwise).
void describe_peer(int fd, bool tcp, uid_t* uid, std::string* peer,
                   std::string* key);

// The id of the group named `name`. Ok: *out holds it. Error
// (KXRC_UNEXPECTED_ERROR): no such group.
Status group_id(const std::string& name, gid_t* out);

// Finds the role the users table grants `user`: true with *out set, false
// when it has no such user.
using RoleLookup = std::function<bool(const std::string& user, Role* out)>;

struct BindingsAccess {
  bool owner = false;  // the queue manager's own account: every right
  Role role = Role::admin;
  std::string user;  // the peer's login name
};

// Decides whether the peer may use the bindings of a queue manager that
// runs as `owner`, with `group` from its settings (none: owner only). Ok:
// *out says as whom and with which rights. Error (KXRC_NOT_AUTHORIZED): the
// text says why, naming the uid and the group, for the log.
Status decide_bindings_access(const PeerCredentials& peer, uid_t owner,
                              std::optional<gid_t> group,
                              const RoleLookup& role_of, BindingsAccess* out);

}  // namespace kx::security

#endif  // KX_SECURITY_PEER_H
