// Who may use a queue manager's bindings, and as whom: the queue manager's
// side of security/peer.h.
//
// The owner (the account the queue manager runs as) always may, with every
// right. When the queue manager's settings (qmgr.conf) name a group with
// `bindings_group = NAME`, the directory is opened to that group (mode 0710,
// group NAME; every file in it first made private to the owner, and the
// process's umask 077 so that files made later are too) and the socket
// becomes 0660 with that group; otherwise the directory is 0700 and the
// socket 0600, as they always were. Whoever connects is then identified by
// the kernel's peer credentials, never by what it says.
//
// Thread-safety: load_bindings_policy and the prepare functions are called
// by the queue manager's main thread before it serves; decide_peer may run
// on any thread (the policy is not changed once serving has begun).
#ifndef KX_QMGR_BINDINGS_H
#define KX_QMGR_BINDINGS_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/status.h"
#include "security/peer.h"
#include "security/principal.h"

namespace kx::qmgr {

struct BindingsPolicy {
  uid_t owner = 0;
  std::optional<gid_t> group;
  std::string group_name;  // as the settings give it; "" when none
  // The role the users table grants a user name.
  security::RoleLookup role_of;
};

// The role lookup that grants nobody a role, so that the group alone lets
// nobody in: the policy's when it is given none (the queue manager gives
// the users table's, authenticator.h).
security::RoleLookup no_users();

// The policy of the queue manager in `dir`, run by this process's account,
// with `role_of` for the roles. Fails when the settings cannot be read or
// name a group that does not exist.
Status load_bindings_policy(const std::string& dir,
                            const security::RoleLookup& role_of,
                            BindingsPolicy* out);

// Gives the directory its mode for the policy (see above). Fails, naming
// the directory, when it cannot be given (with a group: the owner must
// belong to it, or be root).
Status prepare_directory(const std::string& dir, const BindingsPolicy& policy);

// Gives the bound socket at `path` its mode and group for the policy.
Status prepare_socket(const std::string& path, const BindingsPolicy& policy);

// Who the bindings peer with credentials `cred` is (security::
// peer_credentials of its connection). Ok: *out holds its principal.
// KXRC_NOT_AUTHORIZED: it may not use the bindings, the text says why (uids
// and groups, for the log). *peer always receives the peer's description
// for the log ("local pid 42 uid 1001").
Status decide_peer(const security::PeerCredentials& cred,
                   const BindingsPolicy& policy, security::PrincipalRef* out,
                   std::string* peer);

}  // namespace kx::qmgr

#endif  // KX_QMGR_BINDINGS_H
