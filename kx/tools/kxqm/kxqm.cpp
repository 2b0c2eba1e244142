// kxqm: creates, starts, stops, deletes, lists, configures and repairs
// queue managers under KX_HOME (default ~/.kx). `kxqm --help` lists the
// commands, options and exit codes; docs/man/kxqm.1.scd is its manual and
// docs/man/kxqm.conf.5.scd that of the settings file.
//
// This file parses the command line (options.h) and hands it to the
// command named (commands.h, a file each); `kxqm user ...` goes as it is
// to the user commands (qmgr/users_admin.h).
#include <exception>
#include <iostream>
#include <string>

#include "commands.h"
#include "common/paths.h"
#include "options.h"
#include "qmgr/users_admin.h"
#include "shared.h"

namespace {

using kxqm::kFailed;
using kxqm::kOk;

// Every command but user, by name.
struct Command {
  const char* name;
  int (*run)(const kxqm::Options& o);
};

const Command kCommands[] = {
    {"create", kxqm::cmd_create}, {"start", kxqm::cmd_start},
    {"stop", kxqm::cmd_stop},     {"status", kxqm::cmd_status},
    {"list", kxqm::cmd_list},     {"set", kxqm::cmd_set},
    {"repair", kxqm::cmd_repair}, {"delete", kxqm::cmd_delete},
};

// Run as root against the service's home, kxqm acts as the service account
// (as the unit runs the queue managers): every file it makes there is the
// account's, never root's. kOk when it need not or did; else the exit
// code after saying why.
int act_as_service_account() {
  kx::Status s = kx::paths::act_as_service_account();
  return s.ok() ? kOk : kxqm::error(kFailed, s.text());
}

// Runs the command `o` names; a usage error when there is none such.
int run_command(const kxqm::Options& o) {
  try {
    for (const Command& command : kCommands) {
      if (o.command == command.name) return command.run(o);
    }
  } catch (const std::exception& e) {
    return kxqm::error(kFailed, e.what());
  }
  return kxqm::usage_error("unknown command '" + o.command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  // kxqm user ...: the user commands parse their own arguments
  // (qmgr/users_admin.h).
  if (argc >= 2 && std::string(argv[1]) == "user") {
    if (int rc = act_as_service_account()) return rc;
    return kx::qmgr::user_command({argv + 2, argv + argc}, 0, std::cout,
                                  std::cerr);
  }
  kxqm::Options o;
  bool done = false;
  int rc = kxqm::parse_options(argc, argv, &o, &done);
  if (done || rc != kOk) return rc;
  if (o.command.empty()) return kxqm::usage_error("no command given");
  rc = act_as_service_account();
  if (rc != kOk) return rc;
  return run_command(o);
}
