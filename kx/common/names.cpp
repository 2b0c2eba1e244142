/*
 * Checks names against plain ASCII ranges, whatever the locale, and copies them into and out of
 * fixed-width fields.
 */
#include "common/names.h"

#include <cstring>

namespace kx::names {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '%';
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool valid_qmgr_name(std::string_view name) {
  return valid_name(name) && name.find_first_not_of('.') != name.npos;
}

// The cut at the NUL comes first, so blanks just before it are stripped too; blanks inside the
// name stay.
std::string from_field(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

// A name that fills the field leaves no NUL; from_field copes because it stops at width.
void to_field(std::string_view name, char* field, size_t width, char pad) {
  size_t n = name.size() < width ? name.size() : width;
  std::memcpy(field, name.data(), n);
  std::memset(field + n, pad, width - n);
}

}  // namespace kx::names
