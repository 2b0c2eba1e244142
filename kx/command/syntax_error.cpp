/*
 * Turns a class of syntax error into its message id, its complete response line and, for the
 * parser's callers, a Status. fail() looks up the id and builds the line; syntax_status() later
 * copies that line and derives the reason from the kind.
 */
#include "command/syntax_error.h"

#include "command/messages.h"
#include "common/reasons.h"

namespace kx::command {
namespace {

// In the order of SyntaxError: the ids are numbered as the classes are.
constexpr const char* kSyntaxErrorIds[] = {
    "KX0100E", "KX0101E", "KX0102E", "KX0103E", "KX0104E", "KX0105E", "KX0106E",
    "KX0107E", "KX0108E", "KX0109E", "KX0110E", "KX0111E", "KX0112E", "KX0113E",
    "KX0114E", "KX0115E", "KX0116E", "KX0117E", "KX0118E", "KX0119E"};
// Adding or dropping a class without its id stops the build, as long as value_too_long stays the
// last enumerator; ids in the wrong order go unnoticed.
static_assert(sizeof(kSyntaxErrorIds) / sizeof(kSyntaxErrorIds[0]) ==
              static_cast<size_t>(SyntaxError::value_too_long) + 1);

}  // namespace

const char* syntax_error_id(SyntaxError kind) {
  const auto index = static_cast<size_t>(kind);
  // A kind outside the enum gets an id of its own instead of a read past the table.
  if (index >= sizeof(kSyntaxErrorIds) / sizeof(kSyntaxErrorIds[0])) {
    return "KX0199E";
  }
  return kSyntaxErrorIds[index];
}

bool fail(ParseError* error, SyntaxError kind, int column,
          const std::string& text) {
  error->kind = kind;
  error->column = column;
  error->message = message(syntax_error_id(kind), text);
  return false;
}

Status syntax_status(const ParseError& error) {
  const int32_t reason = error.kind == SyntaxError::value_out_of_range
                             ? reasons::kOutOfRange
                             : reasons::kSyntax;
  return Status::error(reason, error.message);
}

std::string at(int column) { return " at column " + std::to_string(column); }

}  // namespace kx::command
