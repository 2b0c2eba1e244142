// How kxsc reads its standard input into commands.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "input.h"

namespace {

// Reads until the result is anything but a command. That final result stays in `*last`, so a
// caller can tell a clean end from an unfinished one; text read with it is not collected.
std::vector<std::string> commands_of(const std::string& text,
                                     kxsc::ReadResult* last) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string command;
  while ((*last = kxsc::read_command(in, &command)) ==
         kxsc::ReadResult::command) {
    out.push_back(command);
  }
  return out;
}

TEST(KxscInput, LinesCommentsBlanksAndContinuations) {
  kxsc::ReadResult last{};
  // A "+" continues the line even with blanks or a carriage return behind it, and a line of only
  // "+" adds nothing: "DISPLAY QLOCAL(A) " + "" + "ALL". The last command needs no newline.
  EXPECT_EQ(commands_of("* a comment\n"
                        "\n"
                        "   \t\n"
                        "DEFINE QLOCAL(A) +\n"
                        "MAXDEPTH(10)   \n"
                        "  * indented comment\n"
                        "DISPLAY QLOCAL(A) +  \r\n"
                        "+\n"
                        "ALL\r\n"
                        "PING QMGR",
                        &last),
            (std::vector<std::string>{"DEFINE QLOCAL(A) MAXDEPTH(10)",
                                      "DISPLAY QLOCAL(A) ALL", "PING QMGR"}));
  EXPECT_EQ(last, kxsc::ReadResult::end);
}

// A star marks a comment only where a command could start, not inside a continued one.
TEST(KxscInput, AContinuedLineMayStartWithAStar) {
  kxsc::ReadResult last{};
  EXPECT_EQ(commands_of("DEFINE QLOCAL(A) DESCR('+\n*x')\n", &last),
            std::vector<std::string>{"DEFINE QLOCAL(A) DESCR('*x')"});
}

TEST(KxscInput, AContinuationJoinsTheLinesAsWritten) {
  // Blanks before the "+" and at the start of the next line are kept, so a
  // quoted text may go on over lines.
  kxsc::ReadResult last{};
  // One blank before the "+" and three after the newline give four in the result.
  EXPECT_EQ(
      commands_of("DEFINE QLOCAL(A) +\n   DESCR('two +\nwords')\n", &last),
      std::vector<std::string>{"DEFINE QLOCAL(A)    DESCR('two words')"});
}

TEST(KxscInput, InputEndingInsideAContinuationIsReported) {
  kxsc::ReadResult last{};
  // The partial command is withheld, so it cannot be run cut short.
  EXPECT_TRUE(commands_of("PING QMGR +\n", &last).empty());
  EXPECT_EQ(last, kxsc::ReadResult::unfinished);
  EXPECT_TRUE(commands_of("", &last).empty());
  EXPECT_EQ(last, kxsc::ReadResult::end);
}

TEST(KxscInput, EndExitAndQuitEndTheInput) {
  for (const char* text : {"END", "end", "  Exit\t", "QUIT ", "quit\r"}) {
    EXPECT_TRUE(kxsc::ends_input(text)) << text;
  }
  // The word must stand alone: "END QMGR" stays a command.
  for (const char* text : {"", "ENDS", "END QMGR", "PING QMGR", "QUIT+"}) {
    EXPECT_FALSE(kxsc::ends_input(text)) << text;
  }
}

}  // namespace
