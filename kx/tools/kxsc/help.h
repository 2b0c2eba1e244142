// HELP, kxsc's own command: the syntax of each KXSC command, from one
// table (docs/kxsc.md describes the language in full). It is answered by
// kxsc, never sent to the command server.
//
//   HELP                    every command's syntax
//   HELP DEFINE             the DEFINE commands, with their attributes
//   HELP DISPLAY QSTATUS    one command
//
// Verbs and object types may be written in any case and in their short
// forms (DEF, DIS, QL, ...).
#ifndef KX_TOOLS_KXSC_HELP_H
#define KX_TOOLS_KXSC_HELP_H

#include <cstdio>
#include <string>
#include <vector>

namespace kxsc {

// One command of the language.
struct CommandHelp {
  const char* verb;     // "DEFINE"
  const char* object;   // "QLOCAL"; "QMGR" for the queue manager
  const char* syntax;   // its syntax line
  const char* details;  // lines shown by HELP VERB, or ""
  const char* example;  // a command that is valid as written
};

// Every command, in the order HELP lists them.
const std::vector<CommandHelp>& command_help();

// True when `command` is a HELP request (its first word is HELP, in any
// case).
bool is_help_request(const std::string& command);

// Writes the help that `command` (a HELP request) asks for to `out`.
// False, writing nothing, when it names no known verb or object type;
// *topic then holds what it named.
bool write_help(const std::string& command, FILE* out, std::string* topic);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_HELP_H
