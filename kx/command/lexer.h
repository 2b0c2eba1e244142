// The KXSC lexer: a command text as a sequence of tokens.
//
// Tokens are words, quoted strings and the two parentheses. Blanks, tabs
// and line ends separate tokens; a control character is an error anywhere.
// In a quoted string '' stands for one quote. Columns are 1-based byte
// positions in the text.
//
// Thread-safety: the functions are pure; a Cursor belongs to one thread.
#ifndef KX_COMMAND_LEXER_H
#define KX_COMMAND_LEXER_H

#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "common/status.h"

namespace kx::command {

enum class TokenKind { word, quoted, open, close };

struct Token {
  TokenKind kind = TokenKind::word;
  std::string text;  // a word as written; a quoted string without its quotes
  int column = 1;
};

// Splits `text` into tokens. Returns ok and fills *tokens on success;
// otherwise returns a Status whose reason is reasons::kSyntax and whose
// text is the complete response line of an unterminated_string or an
// unexpected_character (a control character), with its message id and
// column, leaving *tokens unspecified. When `detail` is given, an error also
// fills it: the error's class, its column, and the same response line.
Status tokenize(std::string_view text, std::vector<Token>* tokens,
                ParseError* detail = nullptr);

// Blank, tab, carriage return or line feed: what separates tokens.
bool is_blank(char c);

// `text` folded to upper case, as keywords and unquoted values are.
std::string upper(std::string_view text);

// How messages name a token: "'('", "')'", "quoted string" or the word in
// quotes.
std::string describe(const Token& token);

// The token sequence with a read position; the end column is the column
// just after the last non-blank character. The tokens must outlive it.
class Cursor {
 public:
  Cursor(const std::vector<Token>& tokens, int end_column)
      : tokens_(tokens), end_column_(end_column) {}
  bool at_end() const { return next_ >= tokens_.size(); }
  // The next token, or null at the end.
  const Token* peek() const { return at_end() ? nullptr : &tokens_[next_]; }
  // The next token, which must exist (not at_end()).
  const Token& take() { return tokens_[next_++]; }
  // Where the next token begins, or the end column at the end.
  int column() const { return at_end() ? end_column_ : tokens_[next_].column; }
  bool next_is(TokenKind kind) const {
    return !at_end() && tokens_[next_].kind == kind;
  }

 private:
  const std::vector<Token>& tokens_;
  size_t next_ = 0;
  int end_column_;
};

}  // namespace kx::command

#endif  // KX_COMMAND_LEXER_H
