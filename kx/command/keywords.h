// The words of the KXSC language and what each may do: verbs, object
// types, keywords, which keyword goes with which command, and the display
// table that says which attributes each DISPLAY shows and in what order.
// The parser checks commands against these tables and the executor lays
// out its lines by the same display table, so that an attribute is added
// in one place.
//
// Thread-safety: constant tables and pure functions.
#ifndef KX_COMMAND_KEYWORDS_H
#define KX_COMMAND_KEYWORDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/command.h"

namespace kx::command {

// Every keyword: the attributes' own (attributes.def, in the same order as
// Attribute, so that each names its attribute), then the others.
enum class Keyword {
#define KX_ATTRIBUTE(identifier, keyword) identifier,
#include "command/attributes.def"
#undef KX_ATTRIBUTE
  like,
  replace,
  noreplace,
  purge,
  nopurge,
  type,
  all,
  count_
};

// The keyword as written in commands and messages ("MAXDEPTH").
const char* keyword_name(Keyword k);

// The attribute's keyword, as display lines show it ("CURDEPTH").
const char* attribute_name(Attribute a);

// The attribute a keyword names; false for LIKE, REPLACE and the others
// that name none.
bool keyword_attribute(Keyword k, Attribute* attribute);

// Finds the verb, object type or keyword an upper-case word names (verbs
// and object types by their full or short names). False when none.
bool lookup_verb(const std::string& word, Verb* verb);
bool lookup_object(const std::string& word, ObjectKind* object);
bool lookup_keyword(const std::string& word, Keyword* keyword);

// The full names ("DEFINE", "QLOCAL"), as messages give them.
const char* verb_name(Verb v);
const char* object_name(ObjectKind o);

// Whether `verb` takes objects of this type at all.
bool verb_takes(Verb verb, ObjectKind object);

// Whether `k` may appear in a command of this verb and object type.
bool keyword_valid(Verb verb, ObjectKind object, Keyword k);

// Whether the keyword takes a value in parentheses in this command.
// DISPLAY takes attribute names alone (TYPE of DISPLAY QUEUE takes a value,
// or none).
enum class ValueUse { none, required, optional };
ValueUse value_use(Verb verb, ObjectKind object, Keyword k);

// Whether two keywords exclude each other (REPLACE and NOREPLACE, PURGE and
// NOPURGE).
bool conflicts(Keyword a, Keyword b);

// What a DISPLAY of one object type shows.
struct DisplayTable {
  std::vector<Attribute> every;  // all it can show, in the order of its lines
  std::vector<Attribute> plain;  // what it shows when no attribute is named
  // Keywords it takes beside those of `every`, that ask for no attribute:
  // ALL, and what its lines always show (TYPE of a queue, QMNAME).
  std::vector<Keyword> others;
};
const DisplayTable& display_table(ObjectKind object);

// The attributes DEFINE and ALTER set on a queue, by their value's form:
// a whole number in a range, one of two words, or the description text.
struct NumberSetting {
  Keyword keyword;
  int32_t min;
  int32_t max;
  std::optional<int32_t> Command::*field;
};
struct ChoiceSetting {
  Keyword keyword;
  const char* yes;  // the word that sets the field true
  const char* no;   // the word that sets it false
  std::optional<bool> Command::*field;
};
// Keywords without a value that set a flag of the Command.
struct FlagSetting {
  Keyword keyword;
  bool Command::*field;
  bool value;
};
// The row for `k`, or null when `k` has none of that form.
const NumberSetting* number_setting(Keyword k);
const ChoiceSetting* choice_setting(Keyword k);
const FlagSetting* flag_setting(Keyword k);

// The longest DESCR, in bytes.
constexpr size_t kMaxDescriptionLength = 64;

}  // namespace kx::command

#endif  // KX_COMMAND_KEYWORDS_H
