/*
 * Gives the commands one way to fail: a message on standard error and an exit code returned for
 * the caller to pass on. fail joins the two for a Status, taking the code from exit_for and the
 * text from the Status itself.
 */
#include "shared.h"

#include <iostream>

#include "common/names.h"
#include "help_text.h"

namespace kxqm {

using kx::names::valid_qmgr_name;

int error(int code, const std::string& message) {
  std::cerr << "kxqm: " << message << "\n";
  return code;
}

int usage_error(const std::string& message) {
  if (!message.empty()) std::cerr << "kxqm: " << message << "\n";
  std::cerr << kUsageText << "Try 'kxqm --help' for more.\n";
  return kUsage;
}

int exit_for(const Status& s, const std::string& name) {
  switch (s.reason()) {
    case KXRC_Q_MGR_NAME_ERROR:
      // One reason covers two cases, so the name is tested again: a well-formed name is unknown, a
      // malformed one is bad.
      return valid_qmgr_name(name) ? kUnknown : kBadName;
    case KXRC_NOT_AUTHORIZED:
      return kDenied;
    case KXRC_OBJECT_ALREADY_EXISTS:
      return kExists;
    case KXRC_OBJECT_IN_USE:
      return kRunning;
    default:
      return kFailed;
  }
}

int fail(const Status& s, const std::string& name) {
  return error(exit_for(s, name), s.text());
}

}  // namespace kxqm
