// A parsed KXSC command: what the parser hands to the executor.
//
// The parser (parser.h) turns one command text into a Command or a
// SyntaxError; the executor (executor.h) runs a Command against the queue
// manager. Both are plain values with no references into the text.
#ifndef KX_COMMAND_COMMAND_H
#define KX_COMMAND_COMMAND_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx::command {

enum class Verb { define_, alter, delete_, clear, display, ping, reset };

enum class ObjectKind { qlocal, qmodel, queue, qstatus, qmgr, qstats, conn };

// Attributes a DISPLAY can ask for, one per row of attributes.def. Each
// display shows its own of them, in the order of its lines (the display
// table, keywords.h).
enum class Attribute {
#define KX_ATTRIBUTE(identifier, keyword) identifier,
#include "command/attributes.def"
#undef KX_ATTRIBUTE
};

// DISPLAY QUEUE TYPE(...) filter.
enum class TypeFilter { all, qlocal, qmodel };

struct Command {
  Verb verb = Verb::ping;
  ObjectKind object = ObjectKind::qmgr;

  // The object's name; empty for QMGR. `generic` when it ends in '*'
  // (DISPLAY and RESET only); `name` then holds the text with its '*'.
  std::string name;
  bool generic = false;

  // DEFINE
  std::optional<std::string> like;
  bool replace = false;

  // DEFINE and ALTER: each set only when the command gives it.
  std::optional<std::string> description;
  std::optional<int32_t> max_depth;
  std::optional<int32_t> max_msg_length;
  std::optional<int32_t> default_priority;
  std::optional<bool> default_persistent;
  std::optional<bool> put_enabled;
  std::optional<bool> get_enabled;

  // DELETE QLOCAL
  bool purge = false;

  // DISPLAY
  TypeFilter type_filter = TypeFilter::all;
  bool all = false;
  std::vector<Attribute> attributes;  // as asked, without repeats
};

// The classes of syntax error, each with its own message id.
enum class SyntaxError {
  empty_command,
  unknown_verb,
  missing_object,
  unknown_object,
  object_not_valid,
  missing_name,
  unterminated_string,
  missing_close,
  unexpected_character,
  unknown_keyword,
  keyword_not_valid,
  value_required,
  value_not_allowed,
  duplicate_keyword,
  conflicting_keywords,
  invalid_name,
  generic_not_allowed,
  invalid_value,
  value_out_of_range,
  value_too_long,
};

struct ParseError {
  SyntaxError kind = SyntaxError::empty_command;
  int column = 1;       // 1-based column of the offending text
  std::string message;  // the complete response line, with its message id
};

}  // namespace kx::command

#endif  // KX_COMMAND_COMMAND_H
