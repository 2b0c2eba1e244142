/*
 * Connects SCRAM logins to the queue manager's users table. After open has succeeded, start builds
 * a server for one exchange, whose lookup reads the user's row and leaves its role and verifier in
 * the connection's AuthState. still_valid later reads the row again for the name in that state and
 * compares the verifiers, so the two share the state as their memory of the login. The login
 * guard's delays come from the environment.
 */
#include "authenticator.h"

#include <algorithm>
#include <cstdlib>

#include "security/key_file.h"

namespace kx::qmgr {
namespace {

// Milliseconds from a number of seconds in the environment, or `fallback`.
std::chrono::milliseconds env_delay(const char* name,
                                    std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // The whole text must be a number, so "5s" gives the fallback. Writing the test as !(seconds >
  // 0) also catches NaN, and anything over a day is refused too.
  if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) {
    return fallback;
  }
  const auto ms = static_cast<int64_t>(seconds * 1000);
  // A tiny positive value such as 0.0004 truncates to 0 ms and is raised to 1, so it does not
  // switch the delay off.
  return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

}  // namespace

security::LoginGuardSettings login_guard_settings_from_environment() {
  security::LoginGuardSettings s;
  s.throttle.base_delay = env_delay("KX_LOGIN_DELAY", s.throttle.base_delay);
  s.throttle.max_delay = env_delay("KX_LOGIN_MAX_DELAY", s.throttle.max_delay);
  // With a base of 60 seconds and a maximum of 30, the maximum becomes 60.
  s.throttle.max_delay = std::max(s.throttle.max_delay, s.throttle.base_delay);
  return s;
}

bool same_verifier(const security::scram::Verifier& a,
                   const security::scram::Verifier& b) {
  return a.iterations == b.iterations && a.salt == b.salt &&
         a.stored_key == b.stored_key && a.server_key == b.server_key;
}

Status Authenticator::open(const std::string& db_path,
                           const std::string& key_path) {
  Status st = users_.open(db_path);
  if (!st.ok()) return st.context("cannot open the users");
  st = security::load_or_create_key(
      key_path, security::scram::kMinUnknownUserKeySize, &unknown_user_key_);
  if (!st.ok()) return st.context("cannot load the unknown-user key");
  return Status();
}

std::unique_ptr<security::scram::Server> Authenticator::start(
    AuthState* state, const security::scram::ChannelBinding& binding) {
  security::scram::ServerSettings settings;
  settings.unknown_user_key = &unknown_user_key_;
  settings.binding = binding;
  settings.require_binding = !binding.type.empty();
  // The lookup keeps `this` and `state` as plain pointers, so both must outlive the returned
  // server.
  settings.lookup = [this, state](const std::string& user,
                                  security::scram::Verifier* out) {
    security::UserRecord record;
    bool found = false;
    if (!users_.find(user, &record, &found).ok()) {
      // A read error is kept apart from an unknown user.
      return security::scram::Lookup::failed;
    }
    if (!found) return security::scram::Lookup::unknown;
    *out = record.verifier;
    // This is recorded before the proof is checked, so a role here does not mean the user is
    // authenticated.
    state->role = record.role;
    state->verifier = record.verifier;
    return security::scram::Lookup::found;
  };
  return std::make_unique<security::scram::Server>(std::move(settings));
}

bool Authenticator::role_of(const std::string& user, security::Role* out) {
  security::UserRecord record;
  bool found = false;
  if (!users_.find(user, &record, &found).ok() || !found) return false;
  *out = record.role;
  return true;
}

bool Authenticator::still_valid(AuthState* state, std::string* why) {
  security::UserRecord record;
  bool found = false;
  Status st = users_.find(state->user, &record, &found);
  if (!st.ok()) {
    *why = "cannot read user " + state->user + ": " + st.text();
    return false;
  }
  if (!found) {
    *why = "user " + state->user + " has been removed";
    return false;
  }
  // A password set again with a different salt also counts as changed, even if its text is the
  // same.
  if (!same_verifier(record.verifier, state->verifier)) {
    *why = "the password of user " + state->user + " has changed";
    return false;
  }
  state->role = record.role;
  return true;
}

}  // namespace kx::qmgr
