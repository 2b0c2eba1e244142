/*
 * Answers the parser's questions about the language by scanning small constant tables from top to
 * bottom. The lookup functions turn words into enum values, and the name functions turn them back
 * into full names for messages; verb_takes(), keyword_valid(), value_use() and conflicts() then
 * decide what may be combined. The setting tables pair a keyword with a member pointer into
 * Command, so a value can be stored without a case for each keyword. Attribute keywords share
 * their numbers with Attribute, and the casts between the two enums depend on that.
 */
#include "command/keywords.h"

#include <algorithm>

namespace kx::command {
namespace {

// short_name is null when the verb has no abbreviation. Lookups must test it first, since
// comparing a std::string with a null pointer is undefined.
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
// QS means QSTATUS; QSTATS has no short form and must be written in full.
constexpr ObjectName kObjects[] = {
    {"QLOCAL", "QL", ObjectKind::qlocal},
    {"QMODEL", "QM", ObjectKind::qmodel},
    {"QUEUE", "Q", ObjectKind::queue},
    {"QSTATUS", "QS", ObjectKind::qstatus},
    {"QMGR", nullptr, ObjectKind::qmgr},
    {"QSTATS", nullptr, ObjectKind::qstats},
    {"CONN", nullptr, ObjectKind::conn},
};

// In the order of Keyword.
constexpr const char* kKeywordNames[] = {
#define KX_ATTRIBUTE(identifier, keyword) keyword,
#include "command/attributes.def"
#undef KX_ATTRIBUTE
    "LIKE", "REPLACE", "NOREPLACE", "PURGE", "NOPURGE", "TYPE", "ALL"};
// Catches a keyword added to the enum without its name, or the reverse. It compares counts only:
// two names in swapped order would still compile and then be looked up as each other.
static_assert(sizeof(kKeywordNames) / sizeof(kKeywordNames[0]) ==
              static_cast<size_t>(Keyword::count_));

// The attributes' keywords come first, so the first other keyword is the
// number of attributes.
constexpr Keyword kFirstOtherKeyword = Keyword::like;

constexpr NumberSetting kNumberSettings[] = {
    {Keyword::maxdepth, 0, 999999999, &Command::max_depth},
    {Keyword::maxmsgl, 0, 999999999, &Command::max_msg_length},
    {Keyword::defprty, 0, 9, &Command::default_priority},
};

// The fields are optional, so leaving PUT out (field empty) stays distinct from PUT(DISABLED),
// which stores false.
constexpr ChoiceSetting kChoiceSettings[] = {
    {Keyword::defpsist, "YES", "NO", &Command::default_persistent},
    {Keyword::put, "ENABLED", "DISABLED", &Command::put_enabled},
    {Keyword::get, "ENABLED", "DISABLED", &Command::get_enabled},
};

// Keywords that exclude each other share a field and differ in value. conflicts() works from that
// alone, so a new pair needs only its two rows here.
constexpr FlagSetting kFlagSettings[] = {
    {Keyword::replace, &Command::replace, true},
    {Keyword::noreplace, &Command::replace, false},
    {Keyword::purge, &Command::purge, true},
    {Keyword::nopurge, &Command::purge, false},
};

// Works for any row type with a `keyword` member. The result points into a constant table and
// stays valid for the whole run.
template <typename Row, size_t N>
const Row* find_row(const Row (&rows)[N], Keyword k) {
  for (const Row& row : rows) {
    if (row.keyword == k) return &row;
  }
  return nullptr;
}

template <typename T>
bool contains(const std::vector<T>& list, T item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What DEFINE and ALTER of a queue set.
bool queue_setting(Keyword k) {
  // LIKE, REPLACE and NOREPLACE are left out because DEFINE alone takes them; keyword_valid() adds
  // them there, and ALTER refuses them.
  return k == Keyword::descr || number_setting(k) != nullptr ||
         choice_setting(k) != nullptr;
}

bool display_takes(ObjectKind object, Keyword k) {
  const DisplayTable& table = display_table(object);
  Attribute attribute{};
  // QMNAME is accepted through `others`, as it is not in the queue manager's `every`. The &&
  // matters: for a keyword that names no attribute, `attribute` still holds its zero value and
  // must not be searched for.
  return contains(table.others, k) ||
         (keyword_attribute(k, &attribute) && contains(table.every, attribute));
}

// QUEUE does not count, as it stands for both types at once; this is why DEFINE QUEUE and ALTER
// QUEUE are refused.
bool is_queue(ObjectKind object) {
  return object == ObjectKind::qlocal || object == ObjectKind::qmodel;
}

}  // namespace

const char* keyword_name(Keyword k) {
  return kKeywordNames[static_cast<size_t>(k)];
}

const char* attribute_name(Attribute a) {
  return kKeywordNames[static_cast<size_t>(a)];
}

bool keyword_attribute(Keyword k, Attribute* attribute) {
  // Relies on the attributes being declared before LIKE in Keyword. On false, *attribute is left
  // untouched.
  if (k >= kFirstOtherKeyword) return false;
  *attribute = static_cast<Attribute>(k);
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

// The match is exact and case-sensitive, so the caller folds the word to upper case first. On
// false, *object keeps its old value.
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
  // The index of the matching name is the keyword's enum value. Keywords have no short forms.
  for (size_t i = 0; i < static_cast<size_t>(Keyword::count_); ++i) {
    if (word == kKeywordNames[i]) {
      *keyword = static_cast<Keyword>(i);
      return true;
    }
  }
  return false;
}

// Gives the full name even when the command used the short one: DEF is reported as DEFINE.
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

bool verb_takes(Verb verb, ObjectKind object) {
  switch (verb) {
    case Verb::define_:
    case Verb::delete_:
      return is_queue(object);
    case Verb::alter:
      return is_queue(object) || object == ObjectKind::qmgr;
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

// Expects a pair that verb_takes() has accepted: for ALTER, an object that is not a queue is taken
// to be QMGR, which can change only DESCR.
bool keyword_valid(Verb verb, ObjectKind object, Keyword k) {
  switch (verb) {
    case Verb::define_:
      return k == Keyword::like || k == Keyword::replace ||
             k == Keyword::noreplace || queue_setting(k);
    case Verb::alter:
      return is_queue(object) ? queue_setting(k) : k == Keyword::descr;
    case Verb::delete_:
      return object == ObjectKind::qlocal &&
             (k == Keyword::purge || k == Keyword::nopurge);
    case Verb::clear:
    case Verb::ping:
    case Verb::reset:
      return false;
    case Verb::display:
      return display_takes(object, k);
  }
  return false;
}

ValueUse value_use(Verb verb, ObjectKind object, Keyword k) {
  if (verb == Verb::display) {
    const bool queues = object == ObjectKind::queue || is_queue(object);
    // The same keyword differs by verb: ALTER QLOCAL(A) needs MAXDEPTH(5), while DISPLAY QUEUE(A)
    // takes MAXDEPTH alone.
    return (k == Keyword::type && queues) ? ValueUse::optional : ValueUse::none;
  }
  return flag_setting(k) != nullptr ? ValueUse::none : ValueUse::required;
}

bool conflicts(Keyword a, Keyword b) {
  const FlagSetting* x = flag_setting(a);
  const FlagSetting* y = flag_setting(b);
  // A keyword does not conflict with itself, because the values are equal; repeats are caught
  // separately by the parser. PURGE and NOREPLACE do not conflict either, as their fields differ.
  return x != nullptr && y != nullptr && x->field == y->field &&
         x->value != y->value;
}

const DisplayTable& display_table(ObjectKind object) {
  using A = Attribute;
  // These tables are built on the first call, which C++ makes safe across threads, and live to the
  // end of the program, so returning references is sound.
  static const DisplayTable kQueue = {
      {A::curdepth, A::maxdepth, A::maxmsgl, A::defprty, A::defpsist, A::put,
       A::get, A::ipprocs, A::opprocs, A::deftype, A::descr, A::crdate,
       A::crtime, A::altdate, A::alttime},
      {A::curdepth},
      {Keyword::all, Keyword::type}};
  static const DisplayTable kStatus = {
      {A::curdepth, A::ipprocs, A::opprocs, A::msgage, A::lputdate, A::lputtime,
       A::lgetdate, A::lgettime, A::uncom},
      {A::curdepth, A::ipprocs, A::opprocs},
      {Keyword::all}};
  static const DisplayTable kStats = {
      {A::enqcount, A::deqcount, A::qdphigh, A::resetage},
      {A::enqcount, A::deqcount, A::qdphigh, A::resetage},
      {Keyword::all}};
  static const DisplayTable kConn = {
      {A::userid, A::role, A::peer, A::transport, A::conndate, A::conntime,
       A::appltag, A::openq},
      {A::userid, A::role, A::peer, A::transport, A::conndate, A::conntime,
       A::appltag, A::openq},
      {Keyword::all}};
  static const DisplayTable kQmgr = {
      {A::descr, A::commandq, A::deadq, A::maxmsgl, A::port, A::crdate,
       A::crtime, A::altdate, A::alttime},
      {A::descr, A::commandq, A::deadq, A::maxmsgl, A::port, A::crdate,
       A::crtime, A::altdate, A::alttime},
      {Keyword::all, Keyword::qmname}};
  switch (object) {
    case ObjectKind::qstatus:
      return kStatus;
    case ObjectKind::qstats:
      return kStats;
    case ObjectKind::conn:
      return kConn;
    case ObjectKind::qmgr:
      return kQmgr;
    // QUEUE, QLOCAL and QMODEL share one table.
    default:
      return kQueue;
  }
}

const NumberSetting* number_setting(Keyword k) {
  return find_row(kNumberSettings, k);
}

const ChoiceSetting* choice_setting(Keyword k) {
  return find_row(kChoiceSettings, k);
}

const FlagSetting* flag_setting(Keyword k) {
  return find_row(kFlagSettings, k);
}

}  // namespace kx::command
