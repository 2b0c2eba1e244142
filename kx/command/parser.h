// The KXSC tokenizer and parser.
//
// A command is a verb, an object type, the object's name in parentheses
// (not for QMGR), then keywords in any order, each with or without a value
// in parentheses. Keywords and unquoted values are folded to upper case;
// values in single quotes are kept as written, with '' standing for one
// quote. Blanks, tabs and line ends separate tokens; trailing blanks are
// ignored. Columns are 1-based byte positions in the text.
//
// Thread-safety: both functions are pure and may run on any thread.
#ifndef KX_COMMAND_PARSER_H
#define KX_COMMAND_PARSER_H

#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"

namespace kx::command {

enum class TokenKind { word, quoted, open, close };

struct Token {
  TokenKind kind = TokenKind::word;
  std::string text;  // a word as written; a quoted string without its quotes
  int column = 1;
};

// Splits `text` into tokens. Returns true and fills *tokens on success;
// returns false and fills *error (unterminated_string or
// unexpected_character, for a control character) otherwise, leaving *tokens
// unspecified.
bool tokenize(std::string_view text, std::vector<Token>* tokens,
              ParseError* error);

// Parses one command. Returns true and fills *command on success; returns
// false and fills *error (its message is the complete response line) on any
// syntax error, leaving *command unspecified. Checks everything that does
// not depend on the queue manager: names, value forms and ranges.
bool parse(std::string_view text, Command* command, ParseError* error);

// The longest command text the parser takes, in bytes.
constexpr size_t kMaxCommandLength = 32768;

}  // namespace kx::command

#endif  // KX_COMMAND_PARSER_H
