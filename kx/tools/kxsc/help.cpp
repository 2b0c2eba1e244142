/*
 * Answers HELP from one constant table, which supplies both the words that are recognised and the
 * text that is printed. A caller asks is_help_request first, since write_help drops the first word
 * without looking at it. The remaining words are expanded to full names, rows that fit all of them
 * are selected, and the reply is built in memory, so a request that fails writes nothing.
 */
#include "help.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kxsc {
namespace {

constexpr const char* kAttributes =
    "  attributes of DEFINE and ALTER:\n"
    "    DESCR('text') MAXDEPTH(0-999999999) MAXMSGL(n) DEFPRTY(0-9)\n"
    "    DEFPSIST(YES|NO) PUT(ENABLED|DISABLED) GET(ENABLED|DISABLED)\n";
constexpr const char* kQueueAttributes =
    "  attributes of DISPLAY (a queue):\n"
    "    CURDEPTH MAXDEPTH MAXMSGL DEFPRTY DEFPSIST PUT GET IPPROCS OPPROCS\n"
    "    DEFTYPE DESCR CRDATE CRTIME ALTDATE ALTTIME\n"
    "  generic*: a prefix and '*' (APP.*), or '*' alone for every queue\n";
constexpr const char* kQmgrAttributes =
    "  attributes of DISPLAY QMGR:\n"
    "    QMNAME DESCR COMMANDQ DEADQ MAXMSGL PORT CRDATE CRTIME ALTDATE\n"
    "    ALTTIME\n";

// Row order is output order. A verb or object type added here is recognised by full_name at once,
// but its short form needs its own pair there. The details field must be "" rather than null,
// because write_help appends it to a string.
const std::vector<CommandHelp> kCommands = {
    {"DEFINE", "QLOCAL",
     "DEFINE QLOCAL(name) [LIKE(name)] [REPLACE|NOREPLACE] [attributes...]",
     kAttributes, "DEFINE QLOCAL(APP.IN) MAXDEPTH(10) DESCR('Orders in')"},
    {"DEFINE", "QMODEL",
     "DEFINE QMODEL(name) [LIKE(name)] [REPLACE|NOREPLACE] [attributes...]",
     kAttributes, "DEFINE QMODEL(APP.MODEL) LIKE(SYSTEM.DEFAULT.MODEL.QUEUE)"},
    {"ALTER", "QLOCAL", "ALTER QLOCAL(name) [attributes...]", kAttributes,
     "ALTER QLOCAL(APP.IN) PUT(DISABLED)"},
    {"ALTER", "QMODEL", "ALTER QMODEL(name) [attributes...]", kAttributes,
     "ALTER QMODEL(APP.MODEL) MAXDEPTH(100)"},
    {"ALTER", "QMGR", "ALTER QMGR [DESCR('text')]", "",
     "ALTER QMGR DESCR('Main queue manager')"},
    {"DELETE", "QLOCAL", "DELETE QLOCAL(name) [PURGE|NOPURGE]", "",
     "DELETE QLOCAL(APP.IN) PURGE"},
    {"DELETE", "QMODEL", "DELETE QMODEL(name)", "", "DELETE QMODEL(APP.MODEL)"},
    {"CLEAR", "QLOCAL", "CLEAR QLOCAL(name)", "", "CLEAR QLOCAL(APP.IN)"},
    {"DISPLAY", "QUEUE",
     "DISPLAY QUEUE(name|generic*) [TYPE(QLOCAL|QMODEL|ALL)] "
     "[ALL | attribute...]",
     kQueueAttributes, "DISPLAY QUEUE(APP.*) TYPE(QLOCAL) MAXDEPTH"},
    {"DISPLAY", "QLOCAL",
     "DISPLAY QLOCAL(name|generic*) [TYPE(QLOCAL|ALL)] [ALL | attribute...]",
     kQueueAttributes, "DISPLAY QLOCAL(APP.IN) ALL"},
    {"DISPLAY", "QMODEL",
     "DISPLAY QMODEL(name|generic*) [TYPE(QMODEL|ALL)] [ALL | attribute...]",
     kQueueAttributes, "DISPLAY QMODEL(*) MAXDEPTH DESCR"},
    {"DISPLAY", "QSTATUS",
     "DISPLAY QSTATUS(name|generic*) [ALL | CURDEPTH | IPPROCS | OPPROCS "
     "...]",
     "", "DISPLAY QSTATUS(APP.*) CURDEPTH"},
    {"DISPLAY", "QMGR", "DISPLAY QMGR [ALL | attribute...]", kQmgrAttributes,
     "DISPLAY QMGR PORT"},
    {"PING", "QMGR", "PING QMGR", "", "PING QMGR"},
};

// What HELP says after the syntax lines, when it lists them all.
constexpr const char* kFootnote =
    "\n"
    "Short forms: DEF ALT DEL DIS, QL QM Q QS. Unquoted values are folded "
    "to\n"
    "upper case; 'quoted' values are kept as written. A line ending in '+'\n"
    "continues on the next. HELP VERB shows a verb's commands with their\n"
    "attributes; END, EXIT or QUIT ends kxsc. See docs/kxsc.md.\n";

// The full name of a verb or object type written in any case or short
// form; "" for anything else.
std::string full_name(std::string word) {
  // The cast matters: toupper is undefined for negative values, which a plain char can hold for
  // non-ASCII input.
  for (char& c : word) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  static const char* const kShort[][2] = {
      {"DEF", "DEFINE"},  {"ALT", "ALTER"},  {"DEL", "DELETE"},
      {"DIS", "DISPLAY"}, {"QL", "QLOCAL"},  {"QM", "QMODEL"},
      {"Q", "QUEUE"},     {"QS", "QSTATUS"},
  };
  for (const auto& pair : kShort) {
    if (word == pair[0]) return pair[1];
  }
  for (const CommandHelp& each : kCommands) {
    if (word == each.verb || word == each.object) return word;
  }
  // "" is free to mean unknown, because words_of never yields an empty word.
  return "";
}

// Splits on whitespace only, so "HELP QLOCAL(APP.IN)" gives the second word "QLOCAL(APP.IN)",
// which full_name does not know.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// Whether `each` is one of the commands the words after HELP name: a
// verb, an object type, or both.
bool matches(const CommandHelp& each, const std::vector<std::string>& names) {
  // Order does not matter: QSTATUS DISPLAY selects the same row as DISPLAY QSTATUS. With no names
  // the loop is skipped and every row matches, which is how plain HELP lists them all.
  for (const std::string& name : names) {
    if (name != each.verb && name != each.object) return false;
  }
  return true;
}

}  // namespace

// The table is built during static initialisation, so initialisers in other source files must not
// rely on it.
const std::vector<CommandHelp>& command_help() { return kCommands; }

bool is_help_request(const std::string& command) {
  const std::vector<std::string> words = words_of(command);
  if (words.empty() || words[0].size() != 4) return false;
  std::string first = words[0];
  for (char& c : first) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return first == "HELP";
}

bool write_help(const std::string& command, FILE* out, std::string* topic) {
  std::vector<std::string> words = words_of(command);
  words.erase(words.begin());
  std::vector<std::string> names;
  for (const std::string& word : words) {
    names.push_back(full_name(word));
    // Reports the word as typed, not its upper-case form.
    if (names.back().empty()) {
      *topic = word;
      return false;
    }
  }
  std::string text;
  std::vector<const char*> details;  // each shown once, after the syntax
  for (const CommandHelp& each : kCommands) {
    if (!matches(each, names)) continue;
    text += std::string(each.syntax) + "\n";
    // Compares addresses, not text. It works because rows share the constants: HELP DEFINE selects
    // two rows that both point to kAttributes, so that block is added once.
    if (std::find(details.begin(), details.end(), each.details) ==
        details.end()) {
      details.push_back(each.details);
    }
  }
  // Each word can be known and still fit no row together: HELP clear qmgr ends here with the topic
  // "clear qmgr".
  if (text.empty()) {
    *topic = joined(words);
    return false;
  }
  if (names.empty()) {
    text += kFootnote;
  } else {
    for (const char* each : details) text += each;
  }
  std::fputs(text.c_str(), out);
  return true;
}

}  // namespace kxsc
