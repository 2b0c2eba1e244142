#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/names.h"

namespace kx::paths {

std::string kx_home() {
  const char* home = std::getenv("KX_HOME");
  if (home != nullptr && *home != '\0') return home;
  const char* user_home = std::getenv("HOME");
  if (user_home != nullptr && *user_home != '\0') {
    return std::string(user_home) + "/.kx";
  }
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return std::string(result->pw_dir) + "/.kx";
  }
  return "/tmp/.kx";
}

std::string qmgrs_dir() { return kx_home() + "/qmgrs"; }

std::string qmgr_dir(const std::string& name) {
  return qmgrs_dir() + "/" + name;
}

std::string default_file() { return kx_home() + "/default"; }

std::string default_qmgr() {
  std::ifstream in(default_file());
  std::string name;
  if (!std::getline(in, name)) return "";
  return names::valid_name(name) ? name : "";
}

}  // namespace kx::paths
