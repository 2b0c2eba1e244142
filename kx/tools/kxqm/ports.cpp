/*
 * Finds a TCP port for a queue manager, or judges one already picked, by combining two sources:
 * the homes on this machine and a live probe of the port. known_homes gathers the directories and
 * machine_holders_of searches them for one port; first_free_port repeats that search for rising
 * ports, while refuse_port_in_use probes first and searches only to name the holder.
 * warn_shared_port looks at settings alone and never stops the command. Nothing is reserved, so an
 * answer holds only for the moment it was given.
 */
#include "ports.h"

#include <errno.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <vector>

#include "common/names.h"
#include "common/paths.h"
#include "home.h"
#include "qmgr/qmgr.h"
#include "shared.h"

namespace kxqm {
namespace {

namespace fs = std::filesystem;
using kx::names::valid_qmgr_name;
using kx::qmgr::port_in_use;

// The homes of this machine whose queue managers kxqm knows of: this one,
// the service's, and each account's own ~/.kx; those this user may not
// read are passed over.
std::vector<std::string> known_homes(const std::string& home) {
  std::vector<std::string> homes = {home};
  kx::paths::ServiceConfig config;
  bool found = false;
  if (kx::paths::service_config(&config, &found).ok() && found) {
    homes.push_back(config.home);
  }
  ::setpwent();
  // getpwent may reuse its storage on the next call, so each path is copied into `homes` at once.
  // An entry without an absolute directory is skipped, since it would give a path relative to the
  // current directory.
  while (passwd* pw = ::getpwent()) {
    if (pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
      homes.push_back(std::string(pw->pw_dir) + "/.kx");
    }
  }
  ::endpwent();
  std::vector<std::string> unique;
  std::set<std::pair<dev_t, ino_t>> seen;
  // One directory can be reached by several spellings, such as a service home that is also an
  // account's ~/.kx. Device and inode identify it, and the first spelling wins, so `home` keeps
  // its place ahead of the others. A home whose qmgrs cannot be statted drops out here.
  for (const std::string& h : homes) {
    struct stat st;
    if (::stat((h + "/qmgrs").c_str(), &st) == 0 &&
        seen.insert({st.st_dev, st.st_ino}).second) {
      unique.push_back(h);
    }
  }
  return unique;
}

// "QM1 of /var/lib/kx" for each queue manager of `homes` but `self_dir`
// whose settings name `port`, or that listens there now.
std::vector<std::string> machine_holders_of(
    int port, const std::vector<std::string>& homes,
    const std::string& self_dir) {
  std::vector<std::string> holders;
  std::error_code ec;
  for (const std::string& home : homes) {
    for (const auto& entry : fs::directory_iterator(
             home + "/qmgrs", fs::directory_options::skip_permission_denied,
             ec)) {
      const std::string dir = entry.path().string();
      const std::string name = entry.path().filename().string();
      if (!valid_qmgr_name(name) || dir == self_dir) continue;
      kx::settings::Settings other;
      // Settings that fail to load only make `named` false; a running queue manager can still be
      // found by its port file.
      const bool named = kx::settings::load(settings_path(dir), &other).ok() &&
                         other.port == port;
      // The port in use can differ from the settings, which may have been changed since the start.
      // The port file counts only while the queue manager runs.
      const bool listening =
          running(dir) && read_first_line(dir + "/" + kx::paths::kPortFile) ==
                              std::to_string(port);
      if (named || listening) holders.push_back(name + " of " + home);
    }
  }
  return holders;
}

}  // namespace

int first_free_port(const std::string& home, const std::string& self_dir,
                    const std::string& host) {
  // Gathered once, as the loop below searches the same homes for each port it tries.
  const std::vector<std::string> homes = known_homes(home);
  int port = kx::address::kDefaultPort;
  // The search finds ports that stopped queue managers will want again, the probe those held by
  // any other program. If a stopped one names the default port and a program listens on the next,
  // the result is the default plus 2.
  while (port < 65535 && (!machine_holders_of(port, homes, self_dir).empty() ||
                          port_in_use(host, port))) {
    ++port;
  }
  return port;
}

int refuse_port_in_use(const kx::settings::Settings& s, const std::string& home,
                       const std::string& self_dir) {
  // Port 0 fixes no number that could clash. A port that is merely named in another's settings
  // passes here, because only a live listener is refused.
  if (s.port == 0 || !port_in_use(s.listen_address, s.port)) return kOk;
  std::vector<std::string> holders =
      machine_holders_of(s.port, known_homes(home), self_dir);
  std::string who = "another program";
  if (!holders.empty()) who = "queue manager " + holders.front();
  return error(kFailed, "port " + std::to_string(s.port) + " is in use by " +
                            who + "; give another with --port N, or none " +
                            "to have a free one chosen");
}

void warn_shared_port(const kx::settings::Settings& s,
                      const std::string& name) {
  std::vector<std::string> holders = holders_of(s.port, name);
  if (holders.empty()) return;
  std::string list;
  for (const std::string& h : holders) list += (list.empty() ? "" : ", ") + h;
  std::cerr << "kxqm: warning: port " << s.port << " is also the port of "
            << list << "; only one of them can run at a time\n";
}

}  // namespace kxqm
