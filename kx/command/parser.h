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

namespace kx::command {

// Parses one command. Returns true and fills *command on success; returns
// false and fills *error (its message is the complete response line) on any
// syntax error, leaving *command unspecified. Checks everything that does
// not depend on the queue manager: names, value forms and ranges.
bool parse(std::string_view text, Command* command, ParseError* error);

// The longest command text the parser takes, in bytes.
constexpr size_t kMaxCommandLength = 32768;

}  // namespace kx::command

#endif  // KX_COMMAND_PARSER_H
