#include "security/principal.h"

namespace kx::security {

bool is_administrator(const Principal& who) {
  return who.owner || who.role == Role::admin;
}

std::string user_key(const Principal& who) {
  // The owner's login name and a TCP user of the same name are two users;
  // so are a name that was only claimed and the user who holds it.
  const char* kind = who.owner           ? "owner "
                     : who.authenticated ? "user "
                                         : "claimed ";
  return kind + who.user;
}

bool same_user(const Principal& a, const Principal& b) {
  return !a.user.empty() && user_key(a) == user_key(b);
}

}  // namespace kx::security
