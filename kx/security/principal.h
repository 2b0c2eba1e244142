// Who is at the other end of a connection, as the queue manager decided it
// when the connection was accepted (and, over TCP, authenticated): the name
// it acts as, its role, and where it connected from. The queue manager
// checks every open against it, and the command server every command of a
// request that connection put.
//
// A principal is made once and then shared, never changed but for one
// flag: a connection and every message it puts hold the same one, so a
// request carries its sender's rights to the command server whichever
// thread runs it. When the user's rights end (the user removed, or given
// another password or role), the queue manager revokes it, and nothing
// more runs under them: not the connection's next verb, not a request it
// put that still waits. It lives only in the queue manager's memory, never
// in the store or in a message descriptor.
//
// Thread-safety: immutable once made but for revoke(), which any thread
// may call (it is never undone); share it as a shared_ptr to const. The
// functions below are reentrant.
#ifndef KX_SECURITY_PRINCIPAL_H
#define KX_SECURITY_PRINCIPAL_H

#include <atomic>
#include <memory>
#include <string>

#include "security/roles.h"

namespace kx::security {

struct Principal {
  std::string user;  // login name (bindings) or user name (TCP)
  Role role = Role::app;
  std::string peer;    // "local pid 123 uid 1000", "tcp 127.0.0.1 port 4711"
  bool owner = false;  // the queue manager's own account: every right
  // False for a TCP client, which is not authenticated yet: `user` is what
  // it claimed, and it has every right, as it had before there were roles.
  bool authenticated = true;

  // Ends its rights: it may do nothing more. From any thread; never undone.
  void revoke() const { revoked_.set(); }
  // Whether its rights have ended.
  bool revoked() const { return revoked_.get(); }

 private:
  // A flag any thread may set and read; a copy of it takes its value, so
  // that a principal stays copyable.
  class Flag {
   public:
    Flag() = default;
    Flag(const Flag& other) : value_(other.get()) {}
    Flag& operator=(const Flag& other) {
      value_ = other.get();
      return *this;
    }
    void set() const { value_ = true; }
    bool get() const { return value_.load(); }

   private:
    mutable std::atomic<bool> value_{false};
  };
  Flag revoked_;
};

using PrincipalRef = std::shared_ptr<const Principal>;

// True for whoever holds every right: the owner, or a user of role admin.
bool is_administrator(const Principal& who);

// Names the user a principal acts as, for counting what it holds across its
// connections: the user name, told apart by how it was decided (the owner's
// account, an authenticated user or a bindings login of that user, a name
// only claimed), so that a TCP user named like the owner's login is not the
// owner.
std::string user_key(const Principal& who);

// True when `a` and `b` act as the same user (user_key), and that user has
// a name: a principal without one (a request read back from the store) is
// nobody's.
bool same_user(const Principal& a, const Principal& b);

}  // namespace kx::security

#endif  // KX_SECURITY_PRINCIPAL_H
