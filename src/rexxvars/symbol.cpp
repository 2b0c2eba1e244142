#include "rexxvars/symbol.h"

#include <cstring>

#include "rexxvars/pool.h"

namespace zeph {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Spelled out rather than taken from <cctype>, whose answers for bytes above
// 127 depend on the locale.
bool is_symbol_character(char c) {
  return is_letter(c) || is_digit(c) ||
         (c != '\0' && strchr(".!?_@#$", c) != nullptr);
}

}  // namespace

bool is_variable_symbol(const char* name, size_t length) {
  if (name == nullptr || length == 0) return false;
  // A digit or a period first makes a constant symbol (1, 1.0, .5), which
  // names no variable.
  if (is_digit(name[0]) || name[0] == '.') return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_symbol_character(name[i])) return false;
  }
  return true;
}

bool is_count_name_symbol(const RXSTRING& stem) {
  // A trailing digit changes neither the first character nor the set of
  // characters a name holds, so "<text>0" is a variable symbol exactly when
  // the text is one. Checking the text itself needs no second buffer. A
  // zero byte within the given length makes the text no name at all
  // (put_var0 refuses it).
  if (pool::zero_byte_offset(stem) != pool::kNoZeroByte) return false;
  const RXSTRING text = pool::argument_name(stem);
  return is_variable_symbol(text.strptr, text.strlength);
}

}  // namespace zeph
