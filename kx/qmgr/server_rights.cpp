// The rights a connection holds, and their end: when `kxqm user` removes a
// user or gives it another password or role, the connections that hold the
// user's rights as they were are ended at once (server.h,
// end_sessions_without_rights).
#include <sys/socket.h>

#include <map>

#include "bindings.h"
#include "security/audit.h"
#include "server.h"

namespace kx::qmgr {
namespace {

// A user's entry as the users table has it now.
struct Entry {
  Status read;
  bool found = false;
  security::UserRecord record;
};

// Why `held` is no longer what `now` grants, for the audit line; "" when
// it still is. An entry that cannot be read grants nothing.
std::string rights_lost(const HeldRights& held, const Entry& now) {
  if (!now.read.ok()) return "its entry cannot be read: " + now.read.text();
  if (!now.found) return "removed";
  if (held.by_password && !same_verifier(held.verifier, now.record.verifier)) {
    return "its password changed";
  }
  if (held.role != now.record.role) {
    return std::string("its role changed from ") +
           security::role_name(held.role) + " to " +
           security::role_name(now.record.role);
  }
  return "";
}

}  // namespace

bool Server::hold_rights(Connection& c, const HeldRights& rights,
                         uint64_t seen) {
  MutexLock lock(mutex_);
  const bool ended = c.rights.ended;
  c.rights = rights;
  c.rights.ended = ended;
  if (ended && rights.principal) rights.principal->revoke();
  // Read under the lock: a change that began after this sees these rights
  // when it looks at the connections, which it does under the lock.
  return users_generation_.load() == seen;
}

void Server::end_rights(Connection& c) {
  c.rights.ended = true;
  if (c.rights.principal) c.rights.principal->revoke();
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  core_.break_session(c.session);
}

Status Server::identify_bindings_peer(Connection& c) {
  Session& s = c.session;
  for (;;) {
    const uint64_t seen = users_generation_.load();
    std::string ignored;
    Status st = decide_peer(*c.credentials, bindings_, &s.principal, &ignored);
    if (!st.ok() || s.principal->owner) return st;
    HeldRights rights;
    rights.user = s.principal->user;
    rights.role = s.principal->role;
    rights.principal = s.principal;
    if (hold_rights(c, rights, seen)) return Status();
  }
}

void Server::end_sessions_without_rights() {
  if (users_ == nullptr) return;
  // Counted first: a connection that read its user's entry before this
  // reads it again (hold_rights), so that none keeps rights from before.
  users_generation_.fetch_add(1);
  std::map<std::string, Entry> entries;
  {
    MutexLock lock(mutex_);
    for (const auto& entry : connections_) {
      const HeldRights& rights = entry.second->rights;
      if (!rights.user.empty() && !rights.ended) entries[rights.user];
    }
  }
  // Read without the lock: connections come and go meanwhile.
  for (auto& [user, now] : entries) {
    now.read = users_->find_user(user, &now.record, &now.found);
  }
  std::map<std::pair<std::string, std::string>, size_t> ended;
  {
    MutexLock lock(mutex_);
    for (auto& entry : connections_) {
      Connection& c = *entry.second;
      auto now = entries.find(c.rights.user);
      if (c.rights.ended || now == entries.end()) continue;
      const std::string why = rights_lost(c.rights, now->second);
      if (why.empty()) continue;
      end_rights(c);
      ++ended[{c.rights.user, why}];
    }
  }
  for (const auto& [what, count] : ended) {
    core_.audit(security::audit_sessions_ended(what.first, what.second, count),
                true);
  }
}

// Who the peer of this CONN is, into its session's principal. A bindings
// peer is who the kernel says it is, with the rights the policy gives it
// now (so a changed role counts from the next CONN, pooled or not); the
// error says why it may not connect. A TCP client is the user it
// authenticated as, never the name its CONN claims.
Status Server::identify(Connection& c) {
  Session& s = c.session;
  s.transport = !c.tcp  ? admin::Transport::bindings
                : c.tls ? admin::Transport::tls
                        : admin::Transport::tcp;
  if (!c.tcp) {
    // Read at the first CONN only: they are what the kernel recorded when
    // the peer connected, the same for every CONN on the connection.
    if (!c.credentials) {
      security::PeerCredentials cred;
      Status st = security::peer_credentials(c.fd, &cred);
      if (!st.ok()) return Status::error(KXRC_NOT_AUTHORIZED, st.text());
      c.credentials = std::move(cred);
    }
    return identify_bindings_peer(c);
  }
  // Over TCP: the user it authenticated as (still_authenticated came
  // first, and holds its rights), with the role the users table gives it
  // now.
  auto user = std::make_shared<security::Principal>();
  user->user = c.auth.user;
  user->role = c.auth.role;
  user->peer = c.peer;
  user->authenticated = true;
  s.principal = std::move(user);
  MutexLock lock(mutex_);
  c.rights.principal = s.principal;
  if (c.rights.ended) s.principal->revoke();
  return Status();
}

}  // namespace kx::qmgr
