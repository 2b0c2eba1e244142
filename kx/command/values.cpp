/*
 * Reads the parenthesised value of a command and checks its form. read_value() moves the cursor
 * over the tokens and leaves a Value with the text, its column and whether it was quoted; the
 * checks then work on that Value alone, without the cursor. Failures are reported through fail(),
 * so a false return comes with the error filled in. Callers must test the result before using an
 * out-parameter, since a failed check may leave it untouched or already changed.
 */
#include "command/values.h"

#include <cctype>
#include <string_view>

#include "command/messages.h"
#include "command/syntax_error.h"
#include "common/names.h"

namespace kx::command {
namespace {

constexpr size_t kMaxNameLength = 48;

// The column of the character at `index` of the value: a quoted value is
// named by its opening quote.
int column_of(const Value& value, size_t index) {
  // For a bad character at index 2 of a value at column 15, this gives 17 when unquoted and 15
  // when quoted.
  return value.quoted ? value.column : value.column + static_cast<int>(index);
}

// The '*' of a generic name: only at its end, and only where allowed.
// Leaves *base without the '*'.
bool check_star(const Value& value, const std::string& owner,
                bool generic_allowed, std::string_view* base,
                ParseError* error) {
  const std::string& name = value.text;
  const size_t star = name.find('*');
  // find() gives the first '*', so this also refuses a second one: in "A*B*" it is at 1, not 3.
  // The caller has found a '*', so the name is not empty and size() - 1 cannot wrap.
  if (star != name.size() - 1) {
    const int star_column = column_of(value, star);
    return fail(error, SyntaxError::invalid_name, star_column,
                "Name '" + echo(name) + "' of " + owner + at(star_column) +
                    " is not valid: '*' may only end a generic name.");
  }
  // Tested after the position, so a misplaced '*' is reported as an invalid name even where
  // generic names are not allowed.
  if (!generic_allowed) {
    return fail(error, SyntaxError::generic_not_allowed, value.column,
                "Generic name '" + echo(name) + "' of " + owner +
                    at(value.column) +
                    " is not allowed here: name one "
                    "object.");
  }
  *base = base->substr(0, star);
  return true;
}

// The length and characters of a name (without a generic name's '*').
bool check_plain_name(const Value& value, const std::string& owner,
                      std::string_view base, ParseError* error) {
  const std::string& name = value.text;
  if (name.size() > kMaxNameLength) {
    return fail(error, SyntaxError::invalid_name, value.column,
                "Name '" + echo(name) + "' of " + owner + at(value.column) +
                    " is longer than 48 characters.");
  }
  // Reached for "()" or an empty quoted value; a lone '*' has been accepted by check_name() before
  // this.
  if (name.empty()) {
    return fail(error, SyntaxError::invalid_name, value.column,
                "Name of " + owner + at(value.column) + " is empty.");
  }
  for (size_t i = 0; i < base.size(); ++i) {
    if (names::is_name_char(base[i])) continue;
    // base is a prefix of the value's text, so an index into it is also an index into the value.
    const int column = column_of(value, i);
    return fail(error, SyntaxError::invalid_name, column,
                "Name '" + echo(name) + "' of " + owner + at(column) +
                    " is not valid: a name is 1 to 48 characters of A-Z "
                    "a-z 0-9 . _ %.");
  }
  return true;
}

}  // namespace

bool read_value(Cursor& cursor, const std::string& owner, Value* value,
                ParseError* error) {
  const Token& open = cursor.take();
  // Stands when no value follows, so that errors about an empty "()" point just after the
  // parenthesis. In that case text and quoted keep what the caller put there, so a fresh Value
  // must be passed.
  value->column = open.column + 1;
  if (cursor.next_is(TokenKind::word) || cursor.next_is(TokenKind::quoted)) {
    const Token& token = cursor.take();
    value->quoted = token.kind == TokenKind::quoted;
    // Only unquoted text is folded to upper case; quoting is how a command names an object with
    // lower-case letters.
    value->text = value->quoted ? token.text : upper(token.text);
    value->column = token.column;
  } else if (cursor.next_is(TokenKind::open)) {
    return fail(error, SyntaxError::unexpected_character, cursor.column(),
                "Unexpected '('" + at(cursor.column()) + " in the value of " +
                    owner + ".");
  }
  // A second word ends up here too: in "(A B)" the text is A and the error describes B.
  if (!cursor.next_is(TokenKind::close)) {
    const int column = cursor.column();
    // The end must be tested first, because there is then no token for peek() to describe.
    std::string found =
        cursor.at_end() ? "the end of the command" : describe(*cursor.peek());
    return fail(error, SyntaxError::missing_close, column,
                "')' expected" + at(column) + " to close the value of " +
                    owner + ", found " + found + ".");
  }
  cursor.take();
  return true;
}

bool check_name(const Value& value, const std::string& owner,
                bool generic_allowed, bool* generic, ParseError* error) {
  *generic = false;
  std::string_view base(value.text);
  if (value.text.find('*') != std::string::npos) {
    if (!check_star(value, owner, generic_allowed, &base, error)) return false;
    *generic = true;
    // A lone '*' is a complete generic name with nothing before it, so it must not reach the check
    // for empty names.
    if (base.empty()) return true;
  }
  return check_plain_name(value, owner, base, error);
}

bool parse_integer(const Value& value, const char* owner, int32_t min,
                   int32_t max, int32_t* out, ParseError* error) {
  const std::string& text = value.text;
  size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // False for an empty text and for a sign alone, which are then reported as no number.
  bool digits = text.size() > start;
  for (size_t i = start; i < text.size() && digits; ++i) {
    digits = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (!digits) {
    return fail(error, SyntaxError::invalid_value, value.column,
                "Value '" + echo(text) + "' of " + owner + at(value.column) +
                    " is not a whole number.");
  }
  int64_t number = 0;
  bool too_big = false;
  for (size_t i = start; i < text.size() && !too_big; ++i) {
    number = number * 10 + (text[i] - '0');
    // Stopping at the first excess keeps the 64-bit number from overflowing, however many digits
    // follow: for 4294967296, 429496729 still passes and the next digit ends the loop.
    too_big = number > INT32_MAX;
  }
  // The digits check above has refused an empty text, so text[0] exists.
  if (text[0] == '-') number = -number;
  if (too_big || number < min || number > max) {
    return fail(error, SyntaxError::value_out_of_range, value.column,
                "Value " + echo(text) + " of " + owner + at(value.column) +
                    " is out of range: " + std::to_string(min) + " to " +
                    std::to_string(max) + ".");
  }
  *out = static_cast<int32_t>(number);
  return true;
}

bool parse_choice(const Value& value, const char* owner, const char* yes,
                  const char* no, bool* out, ParseError* error) {
  // Only the value is folded, so callers must pass yes and no in upper case. Folding here lets a
  // quoted value match in any case too.
  const std::string folded = upper(value.text);
  if (folded == yes) {
    *out = true;
  } else if (folded == no) {
    *out = false;
  } else {
    return fail(error, SyntaxError::invalid_value, value.column,
                "Value '" + echo(value.text) + "' of " + owner +
                    at(value.column) + " is not valid: " + yes + " or " + no +
                    " expected.");
  }
  return true;
}

}  // namespace kx::command
