// The command function's argument checks, called directly with argument
// lists the interpreter can pass but a REXX program cannot always write (a
// null third argument: REXX drops a trailing omitted argument). Outside an
// interpreter call the trace switch answers off and no variable is touched,
// so the checks can be driven from C++ alone.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/exports.h"

namespace {

struct Arguments {
  const char* description;
  std::vector<const char*> texts;  // nullptr: the argument is absent
  const char* expected;
};

std::string call_command_function(const std::vector<const char*>& texts) {
  std::vector<RXSTRING> arguments;
  for (const char* text : texts) {
    RXSTRING argument = {0, nullptr};
    if (text != nullptr) {
      argument.strlength = strlen(text);
      argument.strptr = const_cast<char*>(text);
    }
    arguments.push_back(argument);
  }
  char buffer[256];
  RXSTRING result = {sizeof buffer, buffer};
  const APIRET code = ZEPH_FUNCTION_C(ZEPH_NAME_C, arguments.size(),
                                      arguments.data(), nullptr, &result);
  EXPECT_EQ(code, 0u);
  return std::string(result.strptr, result.strlength);
}

class ArgumentChecks : public ::testing::TestWithParam<Arguments> {};

TEST_P(ArgumentChecks, GiveTheirResultString) {
  EXPECT_EQ(call_command_function(GetParam().texts),
            std::string(GetParam().expected));
}

#define P ZEPH_PREFIX_TEXT "C "
INSTANTIATE_TEST_SUITE_P(
    Command, ArgumentChecks,
    ::testing::Values(Arguments{"none", {}, "-1 0 0 " P "Bad number of parms"},
                      Arguments{"four",
                                {"QM", "PING QMGR", "R.", "x"},
                                "-1 0 0 " P "Bad number of parms"},
                      Arguments{"absent first",
                                {nullptr, "PING QMGR", "R."},
                                "-2 0 0 " P "Null parms"},
                      Arguments{"empty first",
                                {"", "PING QMGR", "R."},
                                "-3 0 0 " P "Zero parms"},
                      Arguments{"absent command",
                                {"QM", nullptr, "R."},
                                "-4 0 0 " P "Null command var"},
                      Arguments{"empty command",
                                {"QM", "", "R."},
                                "-5 0 0 " P "Zero command var"},
                      Arguments{"absent stem",
                                {"QM", "PING QMGR", nullptr},
                                "-6 0 0 " P "Null response stem var"},
                      Arguments{"empty stem",
                                {"QM", "PING QMGR", ""},
                                "-7 0 0 " P "Zero length response stem var"},
                      Arguments{"all absent",
                                {nullptr, nullptr, nullptr},
                                "-2 0 0 " P "Null parms"},
                      Arguments{"absent stem, empty command",
                                {"QM", "", nullptr},
                                "-5 0 0 " P "Zero command var"}),
    [](const auto& test) {
      std::string name = test.param.description;
      for (char& c : name) {
        if (c == ' ' || c == ',') c = '_';
      }
      return name;
    });

// 5,000 bytes is the longest command: one more is refused before anything
// else happens; 5,000 goes on to the connect (which finds no queue manager
// in an empty KX_HOME and names the stage).
TEST(CommandLength, FiveThousandBytesIsTheLimit) {
  char home[] = "/tmp/zeph_arguments_XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  setenv("KX_HOME", home, 1);
  setenv("KXSERVER", "127.0.0.1:1", 1);
  const std::string longest(5000, 'x');
  const std::string too_long(5001, 'x');
  EXPECT_EQ(call_command_function({"QM", too_long.c_str(), "R."}),
            "-9 0 0 " P "Too big a Command supplied");
  const std::string accepted =
      call_command_function({"QM", longest.c_str(), "R."});
  EXPECT_NE(accepted.find(" " P "KXCONN to QM QM FAILED"), std::string::npos)
      << accepted;
  rmdir(home);
}
#undef P

}  // namespace
