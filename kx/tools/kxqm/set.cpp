// kxqm set: without options, the settings of a queue manager, each with
// where it comes from; with them, the settings changed (from its next
// start), and whether it is this home's default queue manager.
#include <errno.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "bindings_way.h"
#include "commands.h"
#include "common/paths.h"
#include "common/settings.h"
#include "home.h"
#include "options.h"
#include "ports.h"
#include "settings_options.h"

namespace kxqm {
namespace {

// set --default or --no-default: the default queue manager of this home
// becomes `name`, or is `name` no longer.
int set_default(const Options& o) {
  std::string current;
  Status s = kx::paths::default_qmgr(&current);
  if (!s.ok()) return error(kFailed, s.text());
  if (o.make_default) {
    if (int rc = write_default(o.name)) return rc;
    std::cout << "Queue manager " << o.name << " is the default.\n";
    return kOk;
  }
  if (current != o.name) {
    std::cout << "Queue manager " << o.name
              << " is not the default; nothing changed.\n";
    return kOk;
  }
  std::string path;
  s = kx::paths::default_file(&path);
  if (!s.ok() || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
    return error(kFailed, "cannot remove the default queue manager");
  }
  std::cout << "Queue manager " << o.name
            << " is no longer the default; there is none.\n";
  return kOk;
}

// Applies each KEY=VALUE argument of set to *s.
int apply_assignments(const Options& o, kx::settings::Settings* s) {
  for (const std::string& assignment : o.extra) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
      return usage_error("unexpected argument '" + assignment +
                         "' (settings are given as KEY=VALUE)");
    }
    Status st = kx::settings::set(s, assignment.substr(0, eq),
                                  assignment.substr(eq + 1));
    if (!st.ok()) return usage_error(st.text());
  }
  return kOk;
}

// The settings in effect: the file's, with this environment's overrides.
int show_settings(kx::settings::Settings settings,
                  kx::settings::Origins origins) {
  kx::settings::apply_environment(&settings, &origins);
  std::cout << settings_text(settings, &origins);
  return kOk;
}

// Applies what `o` gives to `settings` (of the queue manager in `dir`, from
// the file `path`), saves them and says what they are now.
int change_settings(const Options& o, const std::string& dir,
                    const std::string& path, kx::settings::Settings settings) {
  const std::string old_group = settings.bindings_group;
  if (int rc = apply_assignments(o, &settings)) return rc;
  if (int rc = apply_settings(o, &settings)) return rc;
  if (!settings.bindings_group.empty()) {
    if (int rc = open_way_for_group(dir, settings.bindings_group)) return rc;
  }
  if (int rc = apply_tls(o, &settings)) return rc;
  if (tls_given(o)) {
    if (int rc = check_tls(settings)) return rc;
  }
  Status s =
      kx::settings::save(path, settings, "Settings of queue manager " + o.name);
  if (!s.ok()) return fail(s, o.name);
  if (old_group != settings.bindings_group) {
    close_way_for_group(old_group, o.name);
  }
  warn_shared_port(settings, o.name);
  warn_exposure(settings);
  if (tls_given(o)) warn_certificate_dates(settings);
  std::cout << "Settings of queue manager " << o.name << " saved"
            << (running(dir) ? " (they apply from its next start)" : "")
            << ":\n"
            << settings_text(settings);
  if (o.make_default || o.clear_default) return set_default(o);
  return kOk;
}

}  // namespace

int cmd_set(const Options& o) {
  Options form = o;
  form.extra.clear();  // KEY=VALUE settings, checked below
  if (int rc = check_form(form, true, "palgCKHdN")) return rc;
  if (o.make_default && o.clear_default) {
    return usage_error("--default and --no-default together");
  }
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  std::string path = settings_path(dir);
  kx::settings::Settings settings;
  kx::settings::Origins origins;
  Status s = kx::settings::load(path, &settings, &origins);
  if (!s.ok()) return fail(s, o.name);
  if (o.given.empty() && o.extra.empty()) {
    return show_settings(settings, origins);
  }
  const bool default_only =
      o.extra.empty() &&
      o.given.size() == (o.given.count('d') + o.given.count('N'));
  if (default_only) return set_default(o);
  return change_settings(o, dir, path, settings);
}

}  // namespace kxqm
