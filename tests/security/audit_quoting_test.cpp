// The audit lines' command text: quoted and escaped so that no text a
// requester sends can end the quotes or the line, and bounded; and the line
// that says whose sessions ended.
#include <gtest/gtest.h>

#include <string>

#include "security/audit.h"

namespace kx::security {
namespace {

// Builds audit lines with audit_command and audit_sessions_ended and compares them with literal
// text, so a changed separator or quote fails as surely as a changed escape. A null requester is
// worded as the queue manager itself. The two functions treat control characters differently:
// command text gets escapes, while a user name or a reason gets question marks.
TEST(AuditQuoting, EveryByteThatCouldEndTheQuotesOrTheLineIsEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // A text of 300 bytes is cut to 256, and the dots stand after the closing quote, where they
  // cannot be taken for part of the command.
  const Case cases[] = {
      {"PING QMGR   ", "\"PING QMGR\""},  // the request's padding goes
      {"DESCR('a \"b\"')", "\"DESCR('a \\\"b\\\"')\""},
      {"a\\b", "\"a\\\\b\""},
      {"x\ny\rz\tw", "\"x\\ny\\rz\\tw\""},
      {std::string("\x01\x1f\x7f\xc3\xa9", 5), "\"\\x01\\x1f\\x7f\\xc3\\xa9\""},
      {std::string(300, 'Q'), "\"" + std::string(256, 'Q') + "\"..."},
      {"", "(no command)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string line =
        audit_command(nullptr, c.text, "KX0001I", CommandOutcome::run);
    EXPECT_EQ(line, "Audit: command run: the queue manager itself: " + c.shown +
                        ": KX0001I");
  }
}

TEST(AuditQuoting, EachOutcomeHasItsWords) {
  const struct {
    CommandOutcome outcome;
    const char* words;
  } cases[] = {
      {CommandOutcome::run, "Audit: command run: "},
      {CommandOutcome::refused, "Audit: command refused: "},
      {CommandOutcome::failed_to_parse, "Audit: command failed to parse: "},
      {CommandOutcome::dead_lettered, "Audit: request dead-lettered: "},
  };
  for (const auto& c : cases) {
    const std::string line =
        audit_command(nullptr, "PING QMGR", "x", c.outcome);
    // A backward search from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind(c.words, 0), 0u) << line;
  }
}

TEST(AuditQuoting, SessionsEndedNamesTheUserWhyAndHowMany) {
  EXPECT_EQ(audit_sessions_ended("watch", "removed", 1),
            "Audit: sessions ended: user watch: removed; 1 session ended");
  EXPECT_EQ(audit_sessions_ended("watch", "its password changed", 3),
            "Audit: sessions ended: user watch: its password changed; 3 "
            "sessions ended");
  EXPECT_EQ(audit_sessions_ended("a\nb", "x\ry", 2),
            "Audit: sessions ended: user a?b: x?y; 2 sessions ended");
}

}  // namespace
}  // namespace kx::security
