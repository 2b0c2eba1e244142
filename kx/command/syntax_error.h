// How the parser's pieces (lexer, values, keywords) report a syntax error:
// each class of error has its own message id, and every message says at
// which column the offending text begins.
//
// Thread-safety: pure functions.
#ifndef KX_COMMAND_SYNTAX_ERROR_H
#define KX_COMMAND_SYNTAX_ERROR_H

#include <string>

#include "command/command.h"
#include "common/status.h"

namespace kx::command {

// The message id of a class of syntax error ("KX0100E" and on).
const char* syntax_error_id(SyntaxError kind);

// Fills *error with `kind`, `column` and the complete response line made of
// the class's id and `text`. Always returns false, so that a check can end
// with `return fail(...)`.
bool fail(ParseError* error, SyntaxError kind, int column,
          const std::string& text);

// The Status of a syntax error at the parser's boundary: its text is the
// complete response line, its reason reasons::kOutOfRange for a value
// outside its range, reasons::kSyntax for every other class.
Status syntax_status(const ParseError& error);

// " at column N": how every message names a place in the command.
std::string at(int column);

}  // namespace kx::command

#endif  // KX_COMMAND_SYNTAX_ERROR_H
