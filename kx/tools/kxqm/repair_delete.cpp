// kxqm repair: the system queues of a stopped queue manager back to their
// defaults. kxqm delete: a stopped queue manager and all its files.
#include <unistd.h>

#include <iostream>
#include <vector>

#include "commands.h"
#include "common/paths.h"
#include "home.h"
#include "options.h"
#include "qmgr/qmgr.h"

namespace kxqm {

int cmd_repair(const Options& o) {
  if (int rc = check_form(o, true, "")) return rc;
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  std::vector<std::string> changes;
  // `changes` gets one entry for each queue reset, so its size serves as the count in the message
  // below; empty means nothing had to be done.
  Status s = kx::qmgr::repair_system_queues(o.name, &changes);
  // A queue manager reported as in use ends with kRunning through exit_for.
  if (!s.ok()) return fail(s, o.name);
  for (const std::string& change : changes) std::cout << "  " << change << "\n";
  if (changes.empty()) {
    std::cout << "Queue manager " << o.name
              << ": the system queues have their defaults; nothing to "
                 "repair.\n";
  } else {
    std::cout << "Queue manager " << o.name << " repaired: " << changes.size()
              << " system queue" << (changes.size() == 1 ? "" : "s")
              << " reset to the defaults.\n";
  }
  return kOk;
}

int cmd_delete(const Options& o) {
  if (int rc = check_form(o, true, "")) return rc;
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  Status s = kx::qmgr::delete_queue_manager(o.name);
  if (!s.ok()) return fail(s, o.name);
  // The default is cleared only after the deletion succeeded, so a refused delete leaves it in
  // place, and only when it names this queue manager. Trouble in this step does not change the
  // exit code, since the queue manager is already gone.
  std::string default_name, default_path;
  if (kx::paths::default_qmgr(&default_name).ok() && default_name == o.name &&
      kx::paths::default_file(&default_path).ok()) {
    ::unlink(default_path.c_str());
  }
  std::cout << "Queue manager " << o.name << " deleted.\n";
  return kOk;
}

}  // namespace kxqm
