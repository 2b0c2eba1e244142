// The KXSC parser: one command text to a Command (its tokens: lexer.h).
//
// A command is a verb, an object type, the object's name in parentheses
// (not for QMGR), then keywords in any order, each with or without a value
// in parentheses. Keywords and unquoted values are folded to upper case;
// values in single quotes are kept as written, with '' standing for one
// quote. Blanks, tabs and line ends separate tokens; trailing blanks are
// ignored. Columns are 1-based byte positions in the text.
//
// Thread-safety: parse() is pure and may run on any thread.
#ifndef KX_COMMAND_PARSER_H
#define KX_COMMAND_PARSER_H

#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "command/lexer.h"
#include "common/status.h"

namespace kx::command {

// Parses one command. Checks everything that does not depend on the queue
// manager: names, value forms and ranges. Returns ok with *command filled;
// on a syntax error returns a Status whose text is the complete response
// line (its KX01nnE message id and the column of the offending text) and
// whose reason is reasons::kOutOfRange for a value outside its range,
// reasons::kSyntax for every other error, leaving *command unspecified.
// When `detail` is given, a syntax error also fills it: the error's class,
// its column, and the same response line.
Status parse(std::string_view text, Command* command,
             ParseError* detail = nullptr);

// The longest command text the parser takes, in bytes.
constexpr size_t kMaxCommandLength = 32768;

}  // namespace kx::command

#endif  // KX_COMMAND_PARSER_H
