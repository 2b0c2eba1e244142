// kxqm create: the queue manager's store, system queues and settings file,
// on the port given or the first free one.
#include <iostream>

#include "bindings_way.h"
#include "commands.h"
#include "common/names.h"
#include "common/paths.h"
#include "home.h"
#include "options.h"
#include "ports.h"
#include "qmgr/qmgr.h"
#include "settings_options.h"

namespace kxqm {

using kx::names::valid_qmgr_name;

// Whatever can be refused is refused before create_queue_manager puts anything on disk: the form,
// the name, the settings, then a port the user chose.
int cmd_create(const Options& o) {
  if (int rc = check_form(o, true, "dpalgH")) return rc;
  const std::string& name = o.name;
  if (!valid_qmgr_name(name)) {
    return error(kBadName, "invalid queue manager name '" + name +
                               "' (1-48 of A-Z a-z 0-9 . _ %, not only "
                               "periods)");
  }
  kx::settings::Settings settings;
  if (int rc = apply_settings(o, &settings)) return rc;
  std::string home;
  Status s = kx::paths::kx_home(&home);
  if (!s.ok()) return error(kFailed, s.text());
  const std::string self_dir = home + "/qmgrs/" + name;
  // A parsed port is 0 to 65535, so a negative one means that neither --port nor --listen set it.
  if (o.port < 0) {
    settings.port = first_free_port(home, self_dir, settings.listen_address);
  } else if (int rc = refuse_port_in_use(settings, home, self_dir)) {
    return rc;
  }
  s = kx::qmgr::create_queue_manager(name, settings);
  if (!s.ok()) return fail(s, name);
  if (!settings.bindings_group.empty()) {
    // Comes after the creation because open_way_for_group looks at each directory down to qmgrs
    // and fails on one that does not exist yet.
    if (int rc = open_way_for_group(self_dir, settings.bindings_group)) {
      return rc;
    }
  }
  if (o.port >= 0) warn_shared_port(settings, name);
  warn_exposure(settings);
  // Written after the steps that can fail, so a create that stops early leaves the previous
  // default in place.
  if (o.make_default) {
    if (int rc = write_default(name)) return rc;
  }
  std::cout << "Queue manager " << name << " created"
            << (o.make_default ? " (default)" : "") << ", port "
            << settings.port << ".\n";
  return kOk;
}

}  // namespace kxqm
