// kxsc's HELP table held against the command language as the command
// server parses it: every example in it is a valid command of its verb and
// object type, and every verb and object type the parser takes has help.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "command/parser.h"
#include "help.h"

namespace {

using kx::command::Command;
using kx::command::ParseError;
using kx::command::SyntaxError;

const char* const kVerbs[] = {"DEFINE", "ALTER",   "DELETE",
                              "CLEAR",  "DISPLAY", "PING"};
const char* const kObjects[] = {"QLOCAL", "QMODEL", "QUEUE", "QSTATUS", "QMGR"};

bool has_help(const std::string& verb, const std::string& object) {
  for (const kxsc::CommandHelp& each : kxsc::command_help()) {
    if (verb == each.verb && object == each.object) return true;
  }
  return false;
}

TEST(KxscHelp, EveryExampleParsesAsItsCommand) {
  for (const kxsc::CommandHelp& each : kxsc::command_help()) {
    SCOPED_TRACE(each.example);
    Command command;
    ParseError error;
    EXPECT_TRUE(kx::command::parse(each.example, &command, &error).ok())
        << error.message;
    const std::string start = std::string(each.verb) + " " + each.object;
    EXPECT_EQ(std::string(each.syntax).rfind(start, 0), 0u) << each.syntax;
    EXPECT_EQ(std::string(each.example).rfind(start, 0), 0u);
  }
}

// A verb and object type the parser does not refuse as such (it may refuse
// what follows them) is a command, and HELP knows it.
TEST(KxscHelp, EveryCommandOfTheLanguageHasHelp) {
  int commands = 0;
  for (const char* verb : kVerbs) {
    for (const char* object : kObjects) {
      const std::string text = std::string(verb) + " " + object +
                               (std::string(object) == "QMGR" ? "" : "(A)");
      Command command;
      ParseError error;
      const bool parsed = kx::command::parse(text, &command, &error).ok();
      const bool is_command =
          parsed || (error.kind != SyntaxError::object_not_valid &&
                     error.kind != SyntaxError::unknown_object &&
                     error.kind != SyntaxError::missing_name);
      EXPECT_EQ(is_command, has_help(verb, object))
          << text << ": " << error.message;
      commands += is_command;
    }
  }
  EXPECT_EQ(commands, static_cast<int>(kxsc::command_help().size()));
}

TEST(KxscHelp, TopicsInAnyCaseAndShortForm) {
  struct Case {
    const char* request;
    bool known;
    const char* part;  // in the text written, or the topic not known
  };
  const Case cases[] = {
      {"HELP", true, "PING QMGR\n\nShort forms:"},
      {"help dis qs", true, "DISPLAY QSTATUS(name|generic*)"},
      {"Help Alter", true, "ALTER QMGR [DESCR('text')]"},
      {"HELP QMGR", true, "DISPLAY QMGR [ALL | attribute...]\n"},
      {"HELP FROB", false, "FROB"},
      {"HELP CLEAR QMODEL", false, "CLEAR QMODEL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_TRUE(kxsc::is_help_request(c.request));
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    std::string topic;
    EXPECT_EQ(kxsc::write_help(c.request, out, &topic), c.known);
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);
    EXPECT_NE((c.known ? written : topic).find(c.part), std::string::npos)
        << written << topic;
    if (!c.known) {
      EXPECT_EQ(written, "");
    }
  }
  EXPECT_FALSE(kxsc::is_help_request("HELPS"));
  EXPECT_FALSE(kxsc::is_help_request("DISPLAY QLOCAL(HELP)"));
}

}  // namespace
