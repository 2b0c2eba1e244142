#include "command/parser.h"

#include <bitset>
#include <cctype>
#include <cstdint>

#include "command/messages.h"
#include "common/names.h"

namespace kx::command {
namespace {

// ------------------------------------------------------------- tables

struct VerbName {
  const char* name;
  const char* short_name;
  Verb verb;
};
constexpr VerbName kVerbs[] = {
    {"DEFINE", "DEF", Verb::define_},  {"ALTER", "ALT", Verb::alter},
    {"DELETE", "DEL", Verb::delete_},  {"CLEAR", nullptr, Verb::clear},
    {"DISPLAY", "DIS", Verb::display}, {"PING", nullptr, Verb::ping},
    {"RESET", nullptr, Verb::reset},
};

struct ObjectName {
  const char* name;
  const char* short_name;
  ObjectKind object;
};
constexpr ObjectName kObjects[] = {
    {"QLOCAL", "QL", ObjectKind::qlocal},
    {"QMODEL", "QM", ObjectKind::qmodel},
    {"QUEUE", "Q", ObjectKind::queue},
    {"QSTATUS", "QS", ObjectKind::qstatus},
    {"QMGR", nullptr, ObjectKind::qmgr},
    {"QSTATS", nullptr, ObjectKind::qstats},
    {"CONN", nullptr, ObjectKind::conn},
};

enum class Keyword {
  like,
  replace,
  noreplace,
  descr,
  maxdepth,
  maxmsgl,
  defprty,
  defpsist,
  put,
  get,
  purge,
  nopurge,
  type,
  all,
  curdepth,
  ipprocs,
  opprocs,
  deftype,
  crdate,
  crtime,
  altdate,
  alttime,
  qmname,
  commandq,
  deadq,
  port,
  msgage,
  lputdate,
  lputtime,
  lgetdate,
  lgettime,
  uncom,
  enqcount,
  deqcount,
  qdphigh,
  resetage,
  userid,
  role,
  peer,
  transport,
  conndate,
  conntime,
  appltag,
  openq,
  count_
};

constexpr const char* kKeywordNames[] = {
    "LIKE",     "REPLACE",  "NOREPLACE", "DESCR",     "MAXDEPTH", "MAXMSGL",
    "DEFPRTY",  "DEFPSIST", "PUT",       "GET",       "PURGE",    "NOPURGE",
    "TYPE",     "ALL",      "CURDEPTH",  "IPPROCS",   "OPPROCS",  "DEFTYPE",
    "CRDATE",   "CRTIME",   "ALTDATE",   "ALTTIME",   "QMNAME",   "COMMANDQ",
    "DEADQ",    "PORT",     "MSGAGE",    "LPUTDATE",  "LPUTTIME", "LGETDATE",
    "LGETTIME", "UNCOM",    "ENQCOUNT",  "DEQCOUNT",  "QDPHIGH",  "RESETAGE",
    "USERID",   "ROLE",     "PEER",      "TRANSPORT", "CONNDATE", "CONNTIME",
    "APPLTAG",  "OPENQ"};
static_assert(sizeof(kKeywordNames) / sizeof(kKeywordNames[0]) ==
              static_cast<size_t>(Keyword::count_));

const char* keyword_name(Keyword k) {
  return kKeywordNames[static_cast<size_t>(k)];
}

const char* verb_name(Verb v) {
  for (const auto& entry : kVerbs) {
    if (entry.verb == v) return entry.name;
  }
  return "?";
}

const char* object_name(ObjectKind o) {
  for (const auto& entry : kObjects) {
    if (entry.object == o) return entry.name;
  }
  return "?";
}

// Which object types each verb takes.
bool verb_takes(Verb verb, ObjectKind object) {
  switch (verb) {
    case Verb::define_:
    case Verb::delete_:
      return object == ObjectKind::qlocal || object == ObjectKind::qmodel;
    case Verb::alter:
      return object == ObjectKind::qlocal || object == ObjectKind::qmodel ||
             object == ObjectKind::qmgr;
    case Verb::clear:
      return object == ObjectKind::qlocal;
    case Verb::display:
      return true;
    case Verb::ping:
      return object == ObjectKind::qmgr;
    case Verb::reset:
      return object == ObjectKind::qstats;
  }
  return false;
}

constexpr Keyword kQueueAttributes[] = {
    Keyword::descr,    Keyword::maxdepth, Keyword::maxmsgl, Keyword::defprty,
    Keyword::defpsist, Keyword::put,      Keyword::get};

constexpr Keyword kQueueDisplay[] = {
    Keyword::all,     Keyword::type,    Keyword::curdepth, Keyword::maxdepth,
    Keyword::maxmsgl, Keyword::defprty, Keyword::defpsist, Keyword::put,
    Keyword::get,     Keyword::ipprocs, Keyword::opprocs,  Keyword::deftype,
    Keyword::descr,   Keyword::crdate,  Keyword::crtime,   Keyword::altdate,
    Keyword::alttime};

constexpr Keyword kStatusDisplay[] = {
    Keyword::all,      Keyword::curdepth, Keyword::ipprocs,  Keyword::opprocs,
    Keyword::msgage,   Keyword::lputdate, Keyword::lputtime, Keyword::lgetdate,
    Keyword::lgettime, Keyword::uncom};

constexpr Keyword kStatsDisplay[] = {Keyword::all, Keyword::enqcount,
                                     Keyword::deqcount, Keyword::qdphigh,
                                     Keyword::resetage};

constexpr Keyword kConnDisplay[] = {
    Keyword::all,      Keyword::userid,    Keyword::role,
    Keyword::peer,     Keyword::transport, Keyword::conndate,
    Keyword::conntime, Keyword::appltag,   Keyword::openq};

constexpr Keyword kQmgrDisplay[] = {
    Keyword::all,    Keyword::qmname,  Keyword::descr,  Keyword::commandq,
    Keyword::deadq,  Keyword::maxmsgl, Keyword::port,   Keyword::crdate,
    Keyword::crtime, Keyword::altdate, Keyword::alttime};

template <size_t N>
bool in(const Keyword (&list)[N], Keyword k) {
  for (Keyword entry : list) {
    if (entry == k) return true;
  }
  return false;
}

// Whether `k` may appear in a command of this verb and object type.
bool keyword_valid(Verb verb, ObjectKind object, Keyword k) {
  const bool queue =
      object == ObjectKind::qlocal || object == ObjectKind::qmodel;
  switch (verb) {
    case Verb::define_:
      return k == Keyword::like || k == Keyword::replace ||
             k == Keyword::noreplace || in(kQueueAttributes, k);
    case Verb::alter:
      return queue ? in(kQueueAttributes, k) : k == Keyword::descr;
    case Verb::delete_:
      return object == ObjectKind::qlocal &&
             (k == Keyword::purge || k == Keyword::nopurge);
    case Verb::clear:
    case Verb::ping:
    case Verb::reset:
      return false;
    case Verb::display:
      switch (object) {
        case ObjectKind::qstatus:
          return in(kStatusDisplay, k);
        case ObjectKind::qstats:
          return in(kStatsDisplay, k);
        case ObjectKind::conn:
          return in(kConnDisplay, k);
        case ObjectKind::qmgr:
          return in(kQmgrDisplay, k);
        default:
          return in(kQueueDisplay, k);
      }
  }
  return false;
}

// The attribute each display keyword asks for (ALL, TYPE and QMNAME ask
// for none: apply() handles them).
struct DisplayKeyword {
  Keyword keyword;
  Attribute attribute;
};
constexpr DisplayKeyword kDisplayKeywords[] = {
    {Keyword::curdepth, Attribute::curdepth},
    {Keyword::maxdepth, Attribute::maxdepth},
    {Keyword::maxmsgl, Attribute::maxmsgl},
    {Keyword::defprty, Attribute::defprty},
    {Keyword::defpsist, Attribute::defpsist},
    {Keyword::put, Attribute::put},
    {Keyword::get, Attribute::get},
    {Keyword::ipprocs, Attribute::ipprocs},
    {Keyword::opprocs, Attribute::opprocs},
    {Keyword::deftype, Attribute::deftype},
    {Keyword::descr, Attribute::descr},
    {Keyword::crdate, Attribute::crdate},
    {Keyword::crtime, Attribute::crtime},
    {Keyword::altdate, Attribute::altdate},
    {Keyword::alttime, Attribute::alttime},
    {Keyword::msgage, Attribute::msgage},
    {Keyword::lputdate, Attribute::lputdate},
    {Keyword::lputtime, Attribute::lputtime},
    {Keyword::lgetdate, Attribute::lgetdate},
    {Keyword::lgettime, Attribute::lgettime},
    {Keyword::uncom, Attribute::uncom},
    {Keyword::enqcount, Attribute::enqcount},
    {Keyword::deqcount, Attribute::deqcount},
    {Keyword::qdphigh, Attribute::qdphigh},
    {Keyword::resetage, Attribute::resetage},
    {Keyword::userid, Attribute::userid},
    {Keyword::role, Attribute::role},
    {Keyword::peer, Attribute::peer},
    {Keyword::transport, Attribute::transport},
    {Keyword::conndate, Attribute::conndate},
    {Keyword::conntime, Attribute::conntime},
    {Keyword::appltag, Attribute::appltag},
    {Keyword::openq, Attribute::openq},
    {Keyword::commandq, Attribute::commandq},
    {Keyword::deadq, Attribute::deadq},
    {Keyword::port, Attribute::port},
};

// False for a keyword that names no attribute.
bool display_attribute(Keyword k, Attribute* out) {
  for (const DisplayKeyword& entry : kDisplayKeywords) {
    if (entry.keyword == k) {
      *out = entry.attribute;
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------- helpers

const char* error_id(SyntaxError kind) {
  switch (kind) {
    case SyntaxError::empty_command:
      return "KX0100E";
    case SyntaxError::unknown_verb:
      return "KX0101E";
    case SyntaxError::missing_object:
      return "KX0102E";
    case SyntaxError::unknown_object:
      return "KX0103E";
    case SyntaxError::object_not_valid:
      return "KX0104E";
    case SyntaxError::missing_name:
      return "KX0105E";
    case SyntaxError::unterminated_string:
      return "KX0106E";
    case SyntaxError::missing_close:
      return "KX0107E";
    case SyntaxError::unexpected_character:
      return "KX0108E";
    case SyntaxError::unknown_keyword:
      return "KX0109E";
    case SyntaxError::keyword_not_valid:
      return "KX0110E";
    case SyntaxError::value_required:
      return "KX0111E";
    case SyntaxError::value_not_allowed:
      return "KX0112E";
    case SyntaxError::duplicate_keyword:
      return "KX0113E";
    case SyntaxError::conflicting_keywords:
      return "KX0114E";
    case SyntaxError::invalid_name:
      return "KX0115E";
    case SyntaxError::generic_not_allowed:
      return "KX0116E";
    case SyntaxError::invalid_value:
      return "KX0117E";
    case SyntaxError::value_out_of_range:
      return "KX0118E";
    case SyntaxError::value_too_long:
      return "KX0119E";
  }
  return "KX0199E";
}

bool fail(ParseError* error, SyntaxError kind, int column,
          const std::string& text) {
  error->kind = kind;
  error->column = column;
  error->message = message(error_id(kind), text);
  return false;
}

std::string at(int column) { return " at column " + std::to_string(column); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_control(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && !is_blank(c)) || u == 0x7f;
}

// The token sequence with a read position; the end column is the column
// just after the last non-blank character.
class Cursor {
 public:
  Cursor(const std::vector<Token>& tokens, int end_column)
      : tokens_(tokens), end_column_(end_column) {}
  bool at_end() const { return next_ >= tokens_.size(); }
  const Token* peek() const { return at_end() ? nullptr : &tokens_[next_]; }
  const Token& take() { return tokens_[next_++]; }
  int column() const { return at_end() ? end_column_ : tokens_[next_].column; }
  bool next_is(TokenKind kind) const {
    return !at_end() && tokens_[next_].kind == kind;
  }

 private:
  const std::vector<Token>& tokens_;
  size_t next_ = 0;
  int end_column_;
};

// A value in parentheses: the text (folded when unquoted) and where it began.
struct Value {
  std::string text;
  int column = 0;
  bool quoted = false;
};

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

// Reads "( value )" after `owner`, the cursor on the '('.
bool read_value(Cursor& cursor, const std::string& owner, Value* value,
                ParseError* error) {
  const Token& open = cursor.take();
  value->column = open.column + 1;
  if (cursor.next_is(TokenKind::word) || cursor.next_is(TokenKind::quoted)) {
    const Token& token = cursor.take();
    value->quoted = token.kind == TokenKind::quoted;
    value->text = value->quoted ? token.text : upper(token.text);
    value->column = token.column;
  } else if (cursor.next_is(TokenKind::open)) {
    return fail(error, SyntaxError::unexpected_character, cursor.column(),
                "Unexpected '('" + at(cursor.column()) + " in the value of " +
                    owner + ".");
  }
  if (!cursor.next_is(TokenKind::close)) {
    const int column = cursor.column();
    std::string found =
        cursor.at_end() ? "the end of the command" : describe(*cursor.peek());
    return fail(error, SyntaxError::missing_close, column,
                "')' expected" + at(column) + " to close the value of " +
                    owner + ", found " + found + ".");
  }
  cursor.take();
  return true;
}

// Checks an object name; generic names (trailing '*') only where allowed.
bool check_name(const Value& value, const std::string& owner,
                bool generic_allowed, bool* generic, ParseError* error) {
  const std::string& name = value.text;
  *generic = false;
  std::string_view base(name);
  const size_t star = name.find('*');
  if (star != std::string::npos) {
    const int star_column =
        value.quoted ? value.column : value.column + static_cast<int>(star);
    if (star != name.size() - 1) {
      return fail(error, SyntaxError::invalid_name, star_column,
                  "Name '" + echo(name) + "' of " + owner + at(star_column) +
                      " is not valid: '*' may only end a generic name.");
    }
    if (!generic_allowed) {
      return fail(error, SyntaxError::generic_not_allowed, value.column,
                  "Generic name '" + echo(name) + "' of " + owner +
                      at(value.column) +
                      " is not allowed here: name one "
                      "object.");
    }
    *generic = true;
    base = base.substr(0, star);
    if (base.empty()) return true;
  }
  if (name.size() > 48) {
    return fail(error, SyntaxError::invalid_name, value.column,
                "Name '" + echo(name) + "' of " + owner + at(value.column) +
                    " is longer than 48 characters.");
  }
  if (name.empty()) {
    return fail(error, SyntaxError::invalid_name, value.column,
                "Name of " + owner + at(value.column) + " is empty.");
  }
  for (size_t i = 0; i < base.size(); ++i) {
    if (!names::is_name_char(base[i])) {
      const int column =
          value.quoted ? value.column : value.column + static_cast<int>(i);
      return fail(error, SyntaxError::invalid_name, column,
                  "Name '" + echo(name) + "' of " + owner + at(column) +
                      " is not valid: a name is 1 to 48 characters of A-Z "
                      "a-z 0-9 . _ %.");
    }
  }
  return true;
}

bool parse_integer(const Value& value, const char* owner, int32_t min,
                   int32_t max, int32_t* out, ParseError* error) {
  const std::string& text = value.text;
  size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  bool digits = text.size() > start;
  for (size_t i = start; i < text.size() && digits; ++i) {
    digits = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (!digits) {
    return fail(error, SyntaxError::invalid_value, value.column,
                "Value '" + echo(text) + "' of " + owner + at(value.column) +
                    " is not a whole number.");
  }
  int64_t number = 0;
  bool too_big = false;
  for (size_t i = start; i < text.size(); ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > INT32_MAX) {
      too_big = true;
      break;
    }
  }
  if (text[0] == '-') number = -number;
  if (too_big || number < min || number > max) {
    return fail(error, SyntaxError::value_out_of_range, value.column,
                "Value " + echo(text) + " of " + owner + at(value.column) +
                    " is out of range: " + std::to_string(min) + " to " +
                    std::to_string(max) + ".");
  }
  *out = static_cast<int32_t>(number);
  return true;
}

bool parse_choice(const Value& value, const char* owner, const char* yes,
                  const char* no, bool* out, ParseError* error) {
  const std::string folded = upper(value.text);
  if (folded == yes) {
    *out = true;
  } else if (folded == no) {
    *out = false;
  } else {
    return fail(error, SyntaxError::invalid_value, value.column,
                "Value '" + echo(value.text) + "' of " + owner +
                    at(value.column) + " is not valid: " + yes + " or " + no +
                    " expected.");
  }
  return true;
}

bool lookup_verb(const std::string& word, Verb* verb) {
  for (const auto& entry : kVerbs) {
    if (word == entry.name ||
        (entry.short_name != nullptr && word == entry.short_name)) {
      *verb = entry.verb;
      return true;
    }
  }
  return false;
}

bool lookup_object(const std::string& word, ObjectKind* object) {
  for (const auto& entry : kObjects) {
    if (word == entry.name ||
        (entry.short_name != nullptr && word == entry.short_name)) {
      *object = entry.object;
      return true;
    }
  }
  return false;
}

bool lookup_keyword(const std::string& word, Keyword* keyword) {
  for (size_t i = 0; i < static_cast<size_t>(Keyword::count_); ++i) {
    if (word == kKeywordNames[i]) {
      *keyword = static_cast<Keyword>(i);
      return true;
    }
  }
  return false;
}

// Whether the keyword needs a value in this command. DISPLAY takes
// attribute names alone (TYPE of DISPLAY QUEUE takes a value, or none).
enum class ValueUse { none, required, optional };

ValueUse value_use(Verb verb, ObjectKind object, Keyword k) {
  if (verb == Verb::display) {
    const bool queues = object == ObjectKind::queue ||
                        object == ObjectKind::qlocal ||
                        object == ObjectKind::qmodel;
    return (k == Keyword::type && queues) ? ValueUse::optional : ValueUse::none;
  }
  switch (k) {
    case Keyword::replace:
    case Keyword::noreplace:
    case Keyword::purge:
    case Keyword::nopurge:
      return ValueUse::none;
    default:
      return ValueUse::required;
  }
}

// Applies one keyword and its value (when it has one) to the command.
bool apply(Keyword k, const Value* value, Command* command, ParseError* error) {
  const char* owner = keyword_name(k);
  if (command->verb == Verb::display) {
    if (k == Keyword::all) {
      command->all = true;
    } else if (k == Keyword::type) {
      if (value == nullptr) return true;  // TYPE is always shown
      const std::string v = upper(value->text);
      if (v == "QLOCAL" || v == "QL") {
        command->type_filter = TypeFilter::qlocal;
      } else if (v == "QMODEL" || v == "QM") {
        command->type_filter = TypeFilter::qmodel;
      } else if (v == "ALL") {
        command->type_filter = TypeFilter::all;
      } else {
        return fail(error, SyntaxError::invalid_value, value->column,
                    "Value '" + echo(value->text) + "' of TYPE" +
                        at(value->column) +
                        " is not valid: QLOCAL, QMODEL or ALL expected.");
      }
      // DISPLAY QLOCAL and QMODEL take TYPE of their own type (or ALL).
      const TypeFilter own = command->object == ObjectKind::qlocal
                                 ? TypeFilter::qlocal
                                 : TypeFilter::qmodel;
      if (command->object != ObjectKind::queue &&
          command->type_filter != TypeFilter::all &&
          command->type_filter != own) {
        return fail(error, SyntaxError::conflicting_keywords, value->column,
                    "TYPE(" + v + ")" + at(value->column) +
                        " conflicts with DISPLAY " +
                        object_name(command->object) + ".");
      }
    } else {
      Attribute attribute{};
      if (display_attribute(k, &attribute)) {
        command->attributes.push_back(attribute);
      }
    }
    return true;
  }
  int32_t number = 0;
  bool flag = false;
  switch (k) {
    case Keyword::like: {
      bool generic = false;
      if (!check_name(*value, owner, false, &generic, error)) return false;
      command->like = value->text;
      return true;
    }
    case Keyword::replace:
      command->replace = true;
      return true;
    case Keyword::noreplace:
      command->replace = false;
      return true;
    case Keyword::purge:
      command->purge = true;
      return true;
    case Keyword::nopurge:
      command->purge = false;
      return true;
    case Keyword::descr:
      if (value->text.size() > 64) {
        return fail(error, SyntaxError::value_too_long, value->column,
                    "Value of DESCR" + at(value->column) + " is " +
                        std::to_string(value->text.size()) +
                        " characters long: at most 64 are allowed.");
      }
      command->description = value->text;
      return true;
    case Keyword::maxdepth:
      if (!parse_integer(*value, owner, 0, 999999999, &number, error)) {
        return false;
      }
      command->max_depth = number;
      return true;
    case Keyword::maxmsgl:
      if (!parse_integer(*value, owner, 0, 999999999, &number, error)) {
        return false;
      }
      command->max_msg_length = number;
      return true;
    case Keyword::defprty:
      if (!parse_integer(*value, owner, 0, 9, &number, error)) return false;
      command->default_priority = number;
      return true;
    case Keyword::defpsist:
      if (!parse_choice(*value, owner, "YES", "NO", &flag, error)) {
        return false;
      }
      command->default_persistent = flag;
      return true;
    case Keyword::put:
      if (!parse_choice(*value, owner, "ENABLED", "DISABLED", &flag, error)) {
        return false;
      }
      command->put_enabled = flag;
      return true;
    case Keyword::get:
      if (!parse_choice(*value, owner, "ENABLED", "DISABLED", &flag, error)) {
        return false;
      }
      command->get_enabled = flag;
      return true;
    default:
      return true;  // not reached: keyword_valid() rejects the rest
  }
}

// The pairs of keywords that exclude each other.
bool conflicts(Keyword a, Keyword b) {
  auto pair = [&](Keyword x, Keyword y) {
    return (a == x && b == y) || (a == y && b == x);
  };
  return pair(Keyword::replace, Keyword::noreplace) ||
         pair(Keyword::purge, Keyword::nopurge);
}

bool parse_keywords(Cursor& cursor, Command* command, ParseError* error) {
  std::bitset<static_cast<size_t>(Keyword::count_)> seen;
  const std::string context = std::string(verb_name(command->verb)) + " " +
                              object_name(command->object);
  while (!cursor.at_end()) {
    const Token& token = cursor.take();
    if (token.kind != TokenKind::word) {
      return fail(error, SyntaxError::unexpected_character, token.column,
                  "Unexpected " + describe(token) + at(token.column) +
                      ": a keyword is expected.");
    }
    const std::string word = upper(token.text);
    Keyword k{};
    if (!lookup_keyword(word, &k)) {
      return fail(error, SyntaxError::unknown_keyword, token.column,
                  "Unknown keyword " + echo(word) + at(token.column) + ".");
    }
    if (!keyword_valid(command->verb, command->object, k)) {
      return fail(error, SyntaxError::keyword_not_valid, token.column,
                  "Keyword " + word + at(token.column) + " is not valid with " +
                      context + ".");
    }
    if (seen[static_cast<size_t>(k)]) {
      return fail(
          error, SyntaxError::duplicate_keyword, token.column,
          "Keyword " + word + at(token.column) + " is given more than once.");
    }
    for (size_t other = 0; other < seen.size(); ++other) {
      if (seen[other] && conflicts(k, static_cast<Keyword>(other))) {
        return fail(error, SyntaxError::conflicting_keywords, token.column,
                    "Keyword " + word + at(token.column) + " conflicts with " +
                        keyword_name(static_cast<Keyword>(other)) + ".");
      }
    }
    seen[static_cast<size_t>(k)] = true;

    const ValueUse use = value_use(command->verb, command->object, k);
    Value value;
    const bool has_value = cursor.next_is(TokenKind::open);
    if (has_value) {
      if (use == ValueUse::none) {
        return fail(error, SyntaxError::value_not_allowed, token.column,
                    "Keyword " + word + at(token.column) +
                        " takes no value"
                        " with " +
                        context + ".");
      }
      if (!read_value(cursor, word, &value, error)) return false;
    } else if (use == ValueUse::required) {
      return fail(error, SyntaxError::value_required, token.column,
                  "Keyword " + word + at(token.column) +
                      " needs a value in parentheses.");
    }
    if (!apply(k, has_value ? &value : nullptr, command, error)) return false;
  }
  return true;
}

}  // namespace

bool tokenize(std::string_view text, std::vector<Token>* tokens,
              ParseError* error) {
  tokens->clear();
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const int column = static_cast<int>(i) + 1;
    if (is_blank(c)) {
      ++i;
    } else if (is_control(c)) {
      return fail(error, SyntaxError::unexpected_character, column,
                  "Unexpected control character" + at(column) + ".");
    } else if (c == '(' || c == ')') {
      tokens->push_back(
          {c == '(' ? TokenKind::open : TokenKind::close, {}, column});
      ++i;
    } else if (c == '\'') {
      Token token{TokenKind::quoted, {}, column};
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (is_control(text[i])) {
          return fail(error, SyntaxError::unexpected_character,
                      static_cast<int>(i) + 1,
                      "Unexpected control character" +
                          at(static_cast<int>(i) + 1) + ".");
        }
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            token.text += '\'';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        token.text += text[i++];
      }
      if (!closed) {
        return fail(
            error, SyntaxError::unterminated_string, column,
            "Quoted string starting" + at(column) + " has no closing quote.");
      }
      tokens->push_back(std::move(token));
    } else {
      const size_t start = i;
      while (i < text.size() && !is_blank(text[i]) && !is_control(text[i]) &&
             text[i] != '(' && text[i] != ')' && text[i] != '\'') {
        ++i;
      }
      tokens->push_back({TokenKind::word,
                         std::string(text.substr(start, i - start)), column});
    }
  }
  return true;
}

bool parse(std::string_view text, Command* command, ParseError* error) {
  *command = Command{};
  if (text.size() > kMaxCommandLength) {
    return fail(error, SyntaxError::value_too_long, 1,
                "Command of " + std::to_string(text.size()) +
                    " bytes is longer than " +
                    std::to_string(kMaxCommandLength) + " bytes.");
  }
  std::vector<Token> tokens;
  if (!tokenize(text, &tokens, error)) return false;
  size_t used = text.size();
  while (used > 0 && is_blank(text[used - 1])) --used;
  Cursor cursor(tokens, static_cast<int>(used) + 1);

  if (cursor.at_end()) {
    return fail(error, SyntaxError::empty_command, 1, "Empty command.");
  }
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
  const char* object = object_name(command->object);
  if (!verb_takes(command->verb, command->object)) {
    return fail(error, SyntaxError::object_not_valid, object_token.column,
                std::string(verb) + " " + object + at(object_token.column) +
                    " is not a command.");
  }
  if (command->object != ObjectKind::qmgr) {
    if (!cursor.next_is(TokenKind::open)) {
      return fail(error, SyntaxError::missing_name, cursor.column(),
                  std::string("Object name in parentheses expected after ") +
                      object + at(cursor.column()) + ".");
    }
    Value value;
    if (!read_value(cursor, object, &value, error)) return false;
    const bool generic_allowed =
        command->verb == Verb::display || command->verb == Verb::reset;
    if (!check_name(value, object, generic_allowed, &command->generic, error)) {
      return false;
    }
    command->name = value.text;
  }
  return parse_keywords(cursor, command, error);
}

}  // namespace kx::command
