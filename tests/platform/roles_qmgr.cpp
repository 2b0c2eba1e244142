// A real queue manager (run_queue_manager, as `kxqm start` runs it) whose
// users table is given on the command line, for the roles test:
//
//   roles_qmgr NAME [USER=ROLE]...
//
// The store does not keep users yet, so this stands in for that table and
// for nothing else: the listeners, the peer checks, the opens and the
// command server are the queue manager's own. Bindings only (no TCP).
// Prints "ready" on standard output once it accepts connections; SIGINT
// stops it.
#include <cstdio>
#include <map>
#include <string>

#include "qmgr/qmgr.h"
#include "security/roles.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: roles_qmgr NAME [USER=ROLE]...\n");
    return 2;
  }
  std::map<std::string, kx::security::Role> table;
  for (int i = 2; i < argc; ++i) {
    std::string grant = argv[i];
    size_t equals = grant.find('=');
    kx::security::Role role;
    if (equals == std::string::npos ||
        !kx::security::parse_role(grant.substr(equals + 1), &role)) {
      std::fprintf(stderr, "roles_qmgr: bad grant %s\n", argv[i]);
      return 2;
    }
    table[grant.substr(0, equals)] = role;
  }
  kx::qmgr::RunOptions options;
  options.name = argv[1];
  options.tcp = false;
  options.grace_ms = 0;
  options.role_of = [table](const std::string& user, kx::security::Role* out) {
    auto it = table.find(user);
    if (it == table.end()) return false;
    *out = it->second;
    return true;
  };
  return kx::qmgr::run_queue_manager(
      options,
      [](int) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](const std::string& why) {
        std::fprintf(stderr, "roles_qmgr: %s\n", why.c_str());
      });
}
