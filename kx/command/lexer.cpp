/*
 * Splits a command text into tokens in one pass from left to right, giving each its column for
 * later messages. tokenize() calls split(), which passes quoted strings and words to their
 * readers; these move the shared index past what they consumed. The first error ends the pass and
 * is turned into a Status.
 */
#include "command/lexer.h"

#include <cctype>

#include "command/messages.h"
#include "command/syntax_error.h"

namespace kx::command {
namespace {

bool is_control(char c) {
  // Without the cast, bytes from 0x80 up could be negative and count as control characters where
  // char is signed.
  const unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && !is_blank(c)) || u == 0x7f;
}

// A control character ends the word so that split() meets it next and reports it at its own
// column.
bool ends_word(char c) {
  return is_blank(c) || is_control(c) || c == '(' || c == ')' || c == '\'';
}

bool fail_control(ParseError* error, size_t index) {
  const int column = static_cast<int>(index) + 1;
  return fail(error, SyntaxError::unexpected_character, column,
              "Unexpected control character" + at(column) + ".");
}

// Reads the quoted string whose opening quote is at *i; leaves *i just after
// its closing quote.
bool read_quoted(std::string_view text, size_t* i, Token* token,
                 ParseError* error) {
  token->kind = TokenKind::quoted;
  token->column = static_cast<int>(*i) + 1;
  ++*i;
  while (*i < text.size()) {
    // Tabs and line ends pass this test, so a quoted string may span lines.
    if (is_control(text[*i])) return fail_control(error, *i);
    if (text[*i] != '\'') {
      token->text += text[(*i)++];
    } else if (*i + 1 < text.size() && text[*i + 1] == '\'') {
      token->text += '\'';
      *i += 2;
    } else {
      // A quote not followed by another closes the string, even as the last byte of the text. So
      // '' alone is an empty string, and '''' is a single quote.
      ++*i;
      return true;
    }
  }
  return fail(
      error, SyntaxError::unterminated_string, token->column,
      "Quoted string starting" + at(token->column) + " has no closing quote.");
}

// Reads the word that begins at *i; leaves *i just after it.
Token read_word(std::string_view text, size_t* i) {
  // split() calls this only on a character that does not end a word, so at least one byte is
  // consumed and its loop cannot stall.
  const size_t start = *i;
  while (*i < text.size() && !ends_word(text[*i])) ++*i;
  return {TokenKind::word, std::string(text.substr(start, *i - start)),
          static_cast<int>(start) + 1};
}

// tokenize, reporting an error in *error.
bool split(std::string_view text, std::vector<Token>* tokens,
           ParseError* error) {
  tokens->clear();
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c)) {
      ++i;
    } else if (is_control(c)) {
      return fail_control(error, i);
    } else if (c == '(' || c == ')') {
      tokens->push_back({c == '(' ? TokenKind::open : TokenKind::close,
                         {},
                         static_cast<int>(i) + 1});
      ++i;
    } else if (c == '\'') {
      Token token;
      if (!read_quoted(text, &i, &token, error)) return false;
      tokens->push_back(std::move(token));
    } else {
      tokens->push_back(read_word(text, &i));
    }
  }
  return true;
}

}  // namespace

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // std::toupper() is undefined for negative values other than EOF, hence the cast.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::open:
      return "'('";
    case TokenKind::close:
      return "')'";
    case TokenKind::quoted:
      return "quoted string";
    case TokenKind::word:
      return "'" + echo(token.text) + "'";
  }
  return "?";
}

Status tokenize(std::string_view text, std::vector<Token>* tokens,
                ParseError* detail) {
  ParseError error;
  if (split(text, tokens, &error)) return Status();
  // The Status is built before `error` is moved from.
  Status status = syntax_status(error);
  if (detail != nullptr) *detail = std::move(error);
  return status;
}

}  // namespace kx::command
