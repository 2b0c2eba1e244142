#include "common/users.h"

#include <pwd.h>

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kx::users {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRememberFor = std::chrono::minutes(1);

struct Remembered {
  std::string name;
  Clock::time_point looked_up;
};

// The password database's entry of `uid`, `field` of it (its name or its
// home); "" when there is no entry or the field is not set.
std::string entry_field(uid_t uid, char* passwd::*field) {
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->*field == nullptr) {
    return std::string();
  }
  return result->*field;
}

std::string look_up(uid_t uid) {
  std::string name = login_name(uid);
  return name.empty() ? std::to_string(uid) : name;
}

}  // namespace

std::string login_name(uid_t uid) { return entry_field(uid, &passwd::pw_name); }

std::string home_of(uid_t uid) { return entry_field(uid, &passwd::pw_dir); }

std::string name_of(uid_t uid) {
  // Never destroyed: connections may be made while the process exits.
  static auto* mutex = new std::mutex;
  static auto* names = new std::unordered_map<uid_t, Remembered>;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = names->find(uid);
    if (it != names->end() && now - it->second.looked_up < kRememberFor) {
      return it->second.name;
    }
  }
  // Looked up outside the lock: a slow password database holds up only
  // the connections that need it.
  std::string name = look_up(uid);
  std::lock_guard<std::mutex> lock(*mutex);
  (*names)[uid] = Remembered{name, now};
  return name;
}

}  // namespace kx::users
