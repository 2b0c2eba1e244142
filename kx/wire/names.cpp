/*
 * Validates object names, converts them to and from fixed-width fields, and builds paths from
 * kx_home, which consults the environment again on each call.
 */
#include "names.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace kx::names {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  for (char c : name) {
    // Explicit ranges, unlike isalnum, do not depend on the locale.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '%';
    if (!ok) return false;
  }
  return true;
}

std::string from_field(const char* field, size_t width) {
  // A full field has no NUL, so width bounds the scan; "AB", two blanks and a NUL yield "AB".
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

void to_field(std::string_view name, char* field, size_t width, char pad) {
  // A name of width bytes or more leaves no room for padding, hence no terminator.
  size_t n = name.size() < width ? name.size() : width;
  std::memcpy(field, name.data(), n);
  std::memset(field + n, pad, width - n);
}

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
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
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
  // Only the first line counts, and a trailing blank or carriage return makes the name invalid.
  if (!std::getline(in, name)) return "";
  return valid_name(name) ? name : "";
}

}  // namespace kx::names
