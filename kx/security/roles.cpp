/*
 * Decides what a role may do by comparing requests with fixed allow lists. may_open hands monitor
 * and app to their own helper, which tests the option bits with within(); admin passes without a
 * look at the request. Dynamic queue names and command verbs are judged separately, from the role
 * and the text alone. Nothing is stored between calls, and a role value outside the enum is
 * granted nothing.
 */
#include "security/roles.h"

#include "kx/kx.h"

namespace kx::security {
namespace {

constexpr int32_t kInput =
    KXOO_INPUT_AS_QUEUE_DEFAULT | KXOO_INPUT_SHARED | KXOO_INPUT_EXCLUSIVE;
// Options that say how, not what: allowed with whatever else is allowed.
constexpr int32_t kHow = KXOO_FAIL_IF_QUIESCING | KXOO_SAVE_ALL_CONTEXT;

// True when `options` holds no bit outside `allowed`.
bool within(int32_t options, int32_t allowed) {
  return (options & ~allowed) == 0;
}

bool is_system(std::string_view queue) {
  // substr stops at the end of a shorter name, so that is simply no match. Case matters.
  return queue.substr(0, kSystemPrefix.size()) == kSystemPrefix;
}

bool monitor_may_open(const OpenRequest& r) {
  // Tried first because it holds for any queue; browsing an ordinary queue fails here and in both
  // cases below.
  if (within(r.options, KXOO_INQUIRE | kHow)) return true;
  if (r.queue == kCommandQueue) {
    return within(r.options, KXOO_OUTPUT | KXOO_INQUIRE | kHow);
  }
  // Its own reply queue: a new temporary dynamic queue, nobody else's data.
  if (r.model)
    return within(r.options, kInput | KXOO_BROWSE | KXOO_INQUIRE | kHow);
  return false;
}

bool app_may_open(const OpenRequest& r) {
  // Comes before the options, so even a plain inquire on such a queue is refused.
  if (is_system(r.queue)) return false;
  return within(r.options,
                kInput | KXOO_BROWSE | KXOO_OUTPUT | KXOO_INQUIRE | kHow);
}

}  // namespace

const char* role_name(Role role) {
  switch (role) {
    case Role::admin:
      return "admin";
    case Role::monitor:
      return "monitor";
    case Role::app:
      return "app";
  }
  return "unknown";
}

bool parse_role(std::string_view text, Role* out) {
  // Compares with role_name's own spellings, so the two cannot disagree; a new role must be added
  // to this list too.
  for (Role role : {Role::admin, Role::monitor, Role::app}) {
    if (text == role_name(role)) {
      *out = role;
      return true;
    }
  }
  return false;
}

bool may_open(Role role, const OpenRequest& request) {
  switch (role) {
    case Role::admin:
      return true;
    case Role::monitor:
      return monitor_may_open(request);
    case Role::app:
      return app_may_open(request);
  }
  return false;
}

bool may_name_dynamic_queue(Role role, std::string_view dynamic_name) {
  if (role == Role::admin) return true;
  // "APP.*" passes and "APP.REPLY" does not; testing for empty first keeps back() valid.
  if (dynamic_name.empty() || dynamic_name.back() != '*') return false;
  return !is_system(dynamic_name.substr(0, dynamic_name.size() - 1));
}

bool may_command(Role role, std::string_view verb) {
  switch (role) {
    case Role::admin:
      return true;
    case Role::monitor:
      return verb == "DISPLAY" || verb == "PING";
    case Role::app:
      return false;
  }
  return false;
}

}  // namespace kx::security
