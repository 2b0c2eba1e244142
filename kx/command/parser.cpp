/*
 * Builds a Command from a command text by recursive descent over the token cursor. parse() calls
 * parse_command(), which checks the length, tokenizes, and reads the verb and object type, then
 * the object name, then the keywords. That order matters, because each keyword is judged by the
 * verb and object already stored in the Command. Every step returns false at the first error after
 * filling the one ParseError, which parse() finally turns into a Status.
 */
#include "command/parser.h"

#include <algorithm>
#include <bitset>

#include "command/keywords.h"
#include "command/messages.h"
#include "command/syntax_error.h"
#include "command/values.h"

namespace kx::command {
namespace {

// ------------------------------------------------------------- DISPLAY

// TYPE(...) of a DISPLAY of queues: which type of queue it shows. DISPLAY
// QLOCAL and QMODEL take TYPE of their own type (or ALL).
bool apply_type(const Value& value, Command* command, ParseError* error) {
  // The folded copy makes the case of the value irrelevant, while the error below echoes the value
  // unfolded.
  const std::string v = upper(value.text);
  if (v == "QLOCAL" || v == "QL") {
    command->type_filter = TypeFilter::qlocal;
  } else if (v == "QMODEL" || v == "QM") {
    command->type_filter = TypeFilter::qmodel;
  } else if (v == "ALL") {
    command->type_filter = TypeFilter::all;
  } else {
    return fail(error, SyntaxError::invalid_value, value.column,
                "Value '" + echo(value.text) + "' of TYPE" + at(value.column) +
                    " is not valid: QLOCAL, QMODEL or ALL expected.");
  }
  // For DISPLAY QUEUE this yields qmodel, which has no effect because the test below leaves QUEUE
  // out.
  const TypeFilter own = command->object == ObjectKind::qlocal
                             ? TypeFilter::qlocal
                             : TypeFilter::qmodel;
  // DISPLAY QLOCAL(A) TYPE(QMODEL) fails here, while TYPE(ALL) and TYPE(QL) pass.
  if (command->object != ObjectKind::queue &&
      command->type_filter != TypeFilter::all && command->type_filter != own) {
    // `v` needs no echo(): by now it can only be one of the words accepted above.
    return fail(error, SyntaxError::conflicting_keywords, value.column,
                "TYPE(" + v + ")" + at(value.column) +
                    " conflicts with DISPLAY " + object_name(command->object) +
                    ".");
  }
  return true;
}

// A keyword of DISPLAY: ALL, TYPE, or an attribute to show. Those the lines
// always show (TYPE without a value, QMNAME) ask for nothing.
bool apply_display(Keyword k, const Value* value, Command* command,
                   ParseError* error) {
  if (k == Keyword::all) {
    command->all = true;
    return true;
  }
  if (k == Keyword::type) {
    // TYPE without a value succeeds and leaves type_filter as it was.
    return value == nullptr || apply_type(*value, command, error);
  }
  const DisplayTable& table = display_table(command->object);
  Attribute attribute{};
  // Attributes are collected in the order they were typed. None can appear twice, since
  // read_keyword() has already refused repeats. QMNAME names an attribute but is listed in
  // `others`, so it is accepted and adds nothing.
  if (keyword_attribute(k, &attribute) &&
      std::find(table.others.begin(), table.others.end(), k) ==
          table.others.end()) {
    command->attributes.push_back(attribute);
  }
  return true;
}

// ------------------------------------------------------------- DEFINE, ALTER

bool apply_description(const Value& value, Command* command,
                       ParseError* error) {
  // The length is in bytes of the text without its outer quotes, a doubled quote counting once. 64
  // bytes pass and 65 are refused.
  if (value.text.size() > kMaxDescriptionLength) {
    return fail(error, SyntaxError::value_too_long, value.column,
                "Value of DESCR" + at(value.column) + " is " +
                    std::to_string(value.text.size()) +
                    " characters long: at most " +
                    std::to_string(kMaxDescriptionLength) + " are allowed.");
  }
  command->description = value.text;
  return true;
}

bool apply_like(const Value& value, Command* command, ParseError* error) {
  // Only there to receive check_name()'s result: LIKE must name one queue, and Command::generic
  // describes the object's own name, so it must not be overwritten here.
  bool generic = false;
  if (!check_name(value, keyword_name(Keyword::like), false, &generic, error)) {
    return false;
  }
  command->like = value.text;
  return true;
}

// A keyword of DEFINE, ALTER or DELETE; `value` is null for those that
// take none (value_use() has checked which).
bool apply_setting(Keyword k, const Value* value, Command* command,
                   ParseError* error) {
  const char* owner = keyword_name(k);
  // Flags come first because they arrive with a null `value`; everything after the null test below
  // dereferences it.
  if (const FlagSetting* flag = flag_setting(k)) {
    command->*(flag->field) = flag->value;
    return true;
  }
  if (value == nullptr) return true;  // not reached: value_use() requires one
  if (const NumberSetting* number = number_setting(k)) {
    // Parsed into a local so that the field is set only when the value is good; the choice below
    // does the same.
    int32_t n = 0;
    if (!parse_integer(*value, owner, number->min, number->max, &n, error)) {
      return false;
    }
    command->*(number->field) = n;
    return true;
  }
  if (const ChoiceSetting* choice = choice_setting(k)) {
    bool b = false;
    if (!parse_choice(*value, owner, choice->yes, choice->no, &b, error)) {
      return false;
    }
    command->*(choice->field) = b;
    return true;
  }
  if (k == Keyword::descr) return apply_description(*value, command, error);
  if (k == Keyword::like) return apply_like(*value, command, error);
  return true;  // not reached: keyword_valid() rejects the rest
}

// ------------------------------------------------------------- keywords

// The keyword of `token`, checked against the command and those seen
// before it.
bool read_keyword(const Token& token, const Command& command,
                  const std::bitset<static_cast<size_t>(Keyword::count_)>& seen,
                  Keyword* k, ParseError* error) {
  // The order of the checks decides which error a faulty keyword gets: not a word, unknown, not
  // valid for the command, repeated, then conflicting.
  if (token.kind != TokenKind::word) {
    return fail(error, SyntaxError::unexpected_character, token.column,
                "Unexpected " + describe(token) + at(token.column) +
                    ": a keyword is expected.");
  }
  const std::string word = upper(token.text);
  if (!lookup_keyword(word, k)) {
    // An unknown word can be anything the user typed, so it goes through echo(). The later
    // messages use `word` directly, because by then it equals an entry of the keyword table.
    return fail(error, SyntaxError::unknown_keyword, token.column,
                "Unknown keyword " + echo(word) + at(token.column) + ".");
  }
  if (!keyword_valid(command.verb, command.object, *k)) {
    return fail(error, SyntaxError::keyword_not_valid, token.column,
                "Keyword " + word + at(token.column) + " is not valid with " +
                    verb_name(command.verb) + " " +
                    object_name(command.object) + ".");
  }
  if (seen[static_cast<size_t>(*k)]) {
    return fail(
        error, SyntaxError::duplicate_keyword, token.column,
        "Keyword " + word + at(token.column) + " is given more than once.");
  }
  // The later keyword of a pair is the one blamed: in DEFINE QLOCAL(A) REPLACE NOREPLACE the
  // column is that of NOREPLACE, and REPLACE is named as the other.
  for (size_t other = 0; other < seen.size(); ++other) {
    if (seen[other] && conflicts(*k, static_cast<Keyword>(other))) {
      return fail(error, SyntaxError::conflicting_keywords, token.column,
                  "Keyword " + word + at(token.column) + " conflicts with " +
                      keyword_name(static_cast<Keyword>(other)) + ".");
    }
  }
  return true;
}

// The value after keyword `k` of `token`, when it has one (*has_value).
bool read_keyword_value(Cursor& cursor, const Token& token, Keyword k,
                        const Command& command, Value* value, bool* has_value,
                        ParseError* error) {
  const std::string word = upper(token.text);
  // The parenthesis is only looked at, not taken; read_value() receives the cursor still standing
  // on it.
  const ValueUse use = value_use(command.verb, command.object, k);
  *has_value = cursor.next_is(TokenKind::open);
  if (*has_value) {
    // Refusing the value here gives a precise message. Otherwise the '(' of DISPLAY QUEUE(A)
    // MAXDEPTH(5) would be read as the next keyword and reported as an unexpected character.
    if (use == ValueUse::none) {
      return fail(error, SyntaxError::value_not_allowed, token.column,
                  "Keyword " + word + at(token.column) +
                      " takes no value with " + verb_name(command.verb) + " " +
                      object_name(command.object) + ".");
    }
    return read_value(cursor, word, value, error);
  }
  if (use == ValueUse::required) {
    return fail(error, SyntaxError::value_required, token.column,
                "Keyword " + word + at(token.column) +
                    " needs a value in parentheses.");
  }
  return true;
}

bool parse_keywords(Cursor& cursor, Command* command, ParseError* error) {
  std::bitset<static_cast<size_t>(Keyword::count_)> seen;
  while (!cursor.at_end()) {
    const Token& token = cursor.take();
    Keyword k{};
    if (!read_keyword(token, *command, seen, &k, error)) return false;
    // Set only after read_keyword() has run; set earlier, every keyword would look like a repeat
    // of itself.
    seen[static_cast<size_t>(k)] = true;
    Value value;
    bool has_value = false;
    if (!read_keyword_value(cursor, token, k, *command, &value, &has_value,
                            error)) {
      return false;
    }
    // Null tells the apply functions that no value was written, which for TYPE is different from
    // any value.
    const Value* given = has_value ? &value : nullptr;
    // In DISPLAY a keyword asks for something to be shown; with the other verbs it sets a field of
    // the Command.
    const bool applied = command->verb == Verb::display
                             ? apply_display(k, given, command, error)
                             : apply_setting(k, given, command, error);
    if (!applied) return false;
  }
  return true;
}

// ------------------------------------------------------------- command head

// The verb and the object type, checked against each other.
bool parse_verb_and_object(Cursor& cursor, Command* command,
                           ParseError* error) {
  // take() needs a token to be there; parse_command() has already turned away an empty command.
  const Token& verb_token = cursor.take();
  if (verb_token.kind != TokenKind::word) {
    return fail(error, SyntaxError::unexpected_character, verb_token.column,
                "Unexpected " + describe(verb_token) + at(verb_token.column) +
                    ": a command starts with its verb.");
  }
  const std::string verb_word = upper(verb_token.text);
  if (!lookup_verb(verb_word, &command->verb)) {
    return fail(error, SyntaxError::unknown_verb, verb_token.column,
                "Unknown command " + echo(verb_word) + at(verb_token.column) +
                    ": DEFINE, ALTER, DELETE, CLEAR, DISPLAY, RESET or "
                    "PING expected.");
  }
  const char* verb = verb_name(command->verb);
  // When nothing follows the verb, column() gives the end column: DEFINE alone is reported at
  // column 7.
  if (!cursor.next_is(TokenKind::word)) {
    return fail(error, SyntaxError::missing_object, cursor.column(),
                std::string("Object type expected after ") + verb +
                    at(cursor.column()) + ".");
  }
  const Token& object_token = cursor.take();
  const std::string object_word = upper(object_token.text);
  if (!lookup_object(object_word, &command->object)) {
    return fail(error, SyntaxError::unknown_object, object_token.column,
                "Unknown object type " + echo(object_word) +
                    at(object_token.column) + ".");
  }
  // Both words are known at this point but may not belong together, as in CLEAR QMODEL.
  if (!verb_takes(command->verb, command->object)) {
    return fail(error, SyntaxError::object_not_valid, object_token.column,
                std::string(verb) + " " + object_name(command->object) +
                    at(object_token.column) + " is not a command.");
  }
  return true;
}

// The object's name in parentheses; generic only for DISPLAY and RESET.
bool parse_object_name(Cursor& cursor, Command* command, ParseError* error) {
  const char* object = object_name(command->object);
  if (!cursor.next_is(TokenKind::open)) {
    return fail(error, SyntaxError::missing_name, cursor.column(),
                std::string("Object name in parentheses expected after ") +
                    object + at(cursor.column()) + ".");
  }
  Value value;
  if (!read_value(cursor, object, &value, error)) return false;
  const bool generic_allowed =
      command->verb == Verb::display || command->verb == Verb::reset;
  // Also records in Command::generic whether the name is generic.
  if (!check_name(value, object, generic_allowed, &command->generic, error)) {
    return false;
  }
  command->name = value.text;
  return true;
}

bool parse_command(std::string_view text, Command* command, ParseError* error) {
  *command = Command{};
  // Checked before tokenizing, so an overlong text costs no further work.
  if (text.size() > kMaxCommandLength) {
    return fail(error, SyntaxError::value_too_long, 1,
                "Command of " + std::to_string(text.size()) +
                    " bytes is longer than " +
                    std::to_string(kMaxCommandLength) + " bytes.");
  }
  std::vector<Token> tokens;
  // The returned Status can be dropped because tokenize() has also put the error's class, column
  // and text into *error.
  if (!tokenize(text, &tokens, error).ok()) return false;
  // Trailing blanks are left out so that "expected after" errors point just behind the last word:
  // "PING QMGR" followed by two blanks is 11 bytes long, `used` becomes 9 and the end column 10.
  size_t used = text.size();
  while (used > 0 && is_blank(text[used - 1])) --used;
  Cursor cursor(tokens, static_cast<int>(used) + 1);
  if (cursor.at_end()) {
    return fail(error, SyntaxError::empty_command, 1, "Empty command.");
  }
  if (!parse_verb_and_object(cursor, command, error)) return false;
  // QMGR takes no name. A parenthesis after it reaches parse_keywords(), which refuses it as an
  // unexpected character.
  if (command->object != ObjectKind::qmgr &&
      !parse_object_name(cursor, command, error)) {
    return false;
  }
  return parse_keywords(cursor, command, error);
}

}  // namespace

// *command is reset first, so nothing from an earlier parse remains. After a failure it holds
// whatever was read before the error and should not be run.
Status parse(std::string_view text, Command* command, ParseError* detail) {
  ParseError error;
  if (parse_command(text, command, &error)) return Status();
  // Must come before the move below, which leaves `error` without its text.
  Status status = syntax_status(error);
  if (detail != nullptr) *detail = std::move(error);
  return status;
}

}  // namespace kx::command
