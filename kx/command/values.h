// The values of a KXSC command: "( value )" after an object type or a
// keyword, and the checks of their forms: object names, whole numbers in a
// range, one of two words.
//
// Each check returns true and fills its out-parameter when the value is
// good, and otherwise returns false with *error filled (its message names
// the value's owner, the object type or keyword, and the value's column).
//
// Thread-safety: pure functions.
#ifndef KX_COMMAND_VALUES_H
#define KX_COMMAND_VALUES_H

#include <cstdint>
#include <string>

#include "command/command.h"
#include "command/lexer.h"

namespace kx::command {

// A value in parentheses: the text (folded when unquoted) and where it began.
struct Value {
  std::string text;
  int column = 0;
  bool quoted = false;
};

// Reads "( value )" after `owner`, the cursor on the '('. An empty "()"
// gives an empty value. Errors: unexpected_character for a second '(',
// missing_close when no ')' follows the value.
bool read_value(Cursor& cursor, const std::string& owner, Value* value,
                ParseError* error);

// Checks an object name: 1 to 48 name characters; with `generic_allowed`,
// a trailing '*' makes it generic (*generic set). Errors: invalid_name,
// generic_not_allowed.
bool check_name(const Value& value, const std::string& owner,
                bool generic_allowed, bool* generic, ParseError* error);

// A whole number, optionally signed, within [min, max]. Errors:
// invalid_value when it is no number, value_out_of_range outside the range.
bool parse_integer(const Value& value, const char* owner, int32_t min,
                   int32_t max, int32_t* out, ParseError* error);

// `yes` (*out true) or `no` (*out false), in any case. Error: invalid_value.
bool parse_choice(const Value& value, const char* owner, const char* yes,
                  const char* no, bool* out, ParseError* error);

}  // namespace kx::command

#endif  // KX_COMMAND_VALUES_H
