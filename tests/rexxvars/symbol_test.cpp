// The package's rule for the names it may store into, held against what the
// real Regina does with each name: the characters it takes, and the
// constant symbols (a digit or a period first) that its variable pool
// stores as readily as variables, which is why the package checks names
// itself.

#include "rexxvars/symbol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rexxvars_test_util.h"

namespace zeph_test {
namespace {

using zeph::is_count_name_symbol;
using zeph::is_variable_symbol;

bool symbol(const std::string& name) {
  return is_variable_symbol(name.data(), name.size());
}

// What Regina's variable pool answers to a symbolic set of `name`:
// RXSHV_BADN when it refuses the name.
APIRET regina_set(const std::string& name) {
  std::string text = name;
  char value[] = "V";
  SHVBLOCK request;
  request.shvnext = nullptr;
  request.shvname = rx(text);
  request.shvvalue.strptr = value;
  request.shvvalue.strlength = 1;
  request.shvnamelen = text.size();
  request.shvvaluelen = 1;
  request.shvcode = RXSHV_SYSET;
  request.shvret = 0;
  return RexxVariablePool(&request);
}

// Regina's answers to a set of each name, from inside one program.
std::vector<bool> regina_takes(const std::vector<std::string>& names) {
  std::vector<bool> taken;
  const RexxRun run = run_inside("", [&] {
    for (const std::string& name : names) {
      taken.push_back(regina_set(name) != RXSHV_BADN);
    }
  });
  EXPECT_EQ(run.start_code, 0);
  return taken;
}

std::string byte_text(int byte) {
  return std::string(1, static_cast<char>(byte));
}

TEST(VariableSymbol, SymbolCharactersAreTheOnesReginaTakes) {
  std::vector<std::string> names;
  for (int byte = 0; byte < 256; ++byte) names.push_back("A" + byte_text(byte));
  const std::vector<bool> taken = regina_takes(names);
  ASSERT_EQ(taken.size(), names.size());
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    EXPECT_EQ(symbol(names[byte]), taken[byte]);
  }
}

TEST(VariableSymbol, ADigitOrAPeriodFirstIsRefusedThoughReginaStoresIt) {
  std::vector<std::string> names;
  for (int byte = 0; byte < 256; ++byte) names.push_back(byte_text(byte) + "A");
  const std::vector<bool> taken = regina_takes(names);
  ASSERT_EQ(taken.size(), names.size());
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const bool constant_start = (byte >= '0' && byte <= '9') || byte == '.';
    if (constant_start) {
      EXPECT_TRUE(taken[byte]);
    }
    EXPECT_EQ(symbol(names[byte]), taken[byte] && !constant_start);
  }
}

TEST(VariableSymbol, WholeNames) {
  struct Case {
    std::string name;
    bool symbol;
  };
  const std::vector<Case> cases = {
      {"X1", true},
      {"S.1", true},
      {"r.0", true},
      {"S.A.2", true},
      {"S..", true},
      {"S.1E3", true},
      {"S.", true},
      {"#R.@1", true},
      {"_!?$.x", true},
      {"", false},
      {"1", false},
      {"0", false},
      {".1", false},
      {".", false},
      {"1.0", false},
      {"2R.1", false},
      {"A B.1", false},
      {"T.<text>1", false},
      {"S.1e+3", false},
      {"S.-1", false},
      {"R. ", false},
      {" R.", false},
      {"S.x'y", false},
      {std::string("R.\0"
                   "1",
                   4),
       false},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  const std::vector<bool> taken = regina_takes(names);
  ASSERT_EQ(taken.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(symbol(cases[i].name), cases[i].symbol);
    // Nothing the package would store under is refused by Regina.
    if (cases[i].symbol) {
      EXPECT_TRUE(taken[i]);
    }
  }
  EXPECT_FALSE(is_variable_symbol(nullptr, 0));
}

TEST(VariableSymbol, CountNameIsTheStemTextFollowedByZero) {
  struct Case {
    std::string stem;
    bool symbol;
  };
  const std::vector<Case> cases = {
      {"R.", true},
      {"X", true},
      {"#R.", true},
      {"A B.", false},
      {"1.", false},
      {".R.", false},
      // A zero byte within the length makes no name: put_var0 refuses it.
      {std::string("R.\0 B", 5), false},
      {std::string("\0R.", 3), false},
      {std::string("R\0.", 3), false},
      {std::string("R.\0", 3), false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(is_count_name_symbol(rx(c.stem)), c.symbol);
  }
  const RXSTRING absent = {0, nullptr};
  EXPECT_FALSE(is_count_name_symbol(absent));
}

}  // namespace
}  // namespace zeph_test
