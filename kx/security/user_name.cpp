/*
 * Checks user names against a fixed set of ASCII characters and a length limit, refusing an empty
 * name, without consulting the locale.
 */
#include "security/user_name.h"

namespace kx::security {

bool is_user_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
}

bool valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserNameLength) return false;
  for (char c : name) {
    if (!is_user_name_char(c)) return false;
  }
  return true;
}

}  // namespace kx::security
