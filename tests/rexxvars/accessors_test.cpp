// The seven accessors against a live Regina variable pool.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rexxvars/rexxvars.h"
#include "rexxvars_test_util.h"

namespace zeph_test {
namespace {

using zeph::get_var;
using zeph::get_var0;
using zeph::get_var1;
using zeph::get_varl;
using zeph::put_var;
using zeph::put_var0;
using zeph::put_var1;

// "Pointer is 0x" and 16 upper-case hexadecimal digits, " Len is " length.
bool is_pointer_line(const std::string& line, size_t length) {
  // The whole length is settled first: for length 4 it must be 13 + 16 + 9 = 38 characters. After
  // that the loop and the last compare stay inside the line, and text after the length is already
  // ruled out.
  const std::string head = "Pointer is 0x";
  const std::string tail = " Len is " + std::to_string(length);
  if (line.size() != head.size() + 16 + tail.size()) return false;
  if (line.compare(0, head.size(), head) != 0) return false;
  for (size_t i = head.size(); i < head.size() + 16; ++i) {
    // The cast is needed because isdigit is undefined for a negative char, and a trace line may
    // hold bytes above 0x7f. Lower-case a to f fail the test.
    if (!isdigit(static_cast<unsigned char>(line[i])) &&
        (line[i] < 'A' || line[i] > 'F')) {
      return false;
    }
  }
  return line.compare(head.size() + 16, tail.size(), tail) == 0;
}

// One conversion, expected alike from get_varl and get_var0. The value is pasted into the REXX
// program as source, so it carries its own quotes: "''" assigns an empty string, while "" here
// drops the variable.
struct NumberCase {
  const char* label;
  std::string value;  // REXX expression assigned; "" means left unset
  int32_t expected;
};

// The rows fix the conversion: leading blanks and tabs are skipped, one sign may follow, and
// digits count up to the first other byte, so '3132003334'x (12, NUL, 34) gives 12. Results beyond
// int32 stick at its limits. An unset variable yields its own name, which has no digits, hence 0.
// A value of 600 digits still saturates, but one of 700 is truncated and gives 0 instead of a
// number made from its first part.
const std::vector<NumberCase>& number_cases() {
  static const std::vector<NumberCase> cases = {
      {"blanks, 42, letters", "'  42abc'", 42},
      {"negative", "'-7'", -7},
      {"plus sign", "'+15'", 15},
      {"tab before digits", "'09'x'12'", 12},
      {"unset", "", 0},
      {"empty", "''", 0},
      {"letters only", "'abc'", 0},
      {"sign without digits", "'- 5'", 0},
      {"NUL ends the digits", "'3132003334'x", 12},
      {"700 digits are truncated", "copies('7', 700)", 0},
      {"600 digits are seen", "copies('9', 600)", INT32_MAX},
      {"int32 max", "'2147483647'", INT32_MAX},
      {"above int32 max", "'2147483648'", INT32_MAX},
      {"int32 min", "'-2147483648'", INT32_MIN},
      {"below int32 min", "'-2147483649'", INT32_MIN},
      {"far below int32 min", "'-'copies('9', 50)", INT32_MIN},
  };
  return cases;
}

// Each expression is assigned to both V and S.0, so one expected number judges the plain fetch by
// get_varl and the element fetch by get_var0.
TEST(Accessors, GetVarlAndGetVar0Convert) {
  for (const NumberCase& c : number_cases()) {
    SCOPED_TRACE(c.label);
    const std::string setup = c.value.empty()
                                  ? "drop V S.0"
                                  : "V = " + c.value + "; S.0 = " + c.value;
    // No row expects -99, so an accessor that leaves its output unwritten fails in every row, also
    // in those that expect 0.
    int32_t plain = -99;
    int32_t element = -99;
    RexxRun run = run_inside(setup, [&] {
      std::string name = "V";
      std::string stem = "S.";
      get_varl(rx(name), &plain);
      get_var0(rx(stem), &element);
    });
    ASSERT_EQ(run.start_code, 0);
    EXPECT_EQ(plain, c.expected);
    EXPECT_EQ(element, c.expected);
    EXPECT_EQ(run.output, "");  // tracing is off
  }
}

// get_var0 appends "0" to the text it is given and adds no dot: "S." becomes S.0 (5), while "ABC"
// becomes ABC0 (9) and not ABC.0 (1). The three values differ, so the number shows which variable
// was read. "s." reaches S.0 as well, since case does not matter in the name.
TEST(Accessors, GetVar0ReadsElementZeroOrTheNameWithZero) {
  int32_t element = 0;
  int32_t plain = 0;
  int32_t lower = 0;
  RexxRun run = run_inside("S.0 = 5; ABC0 = 9; ABC.0 = 1", [&] {
    std::string stem = "S.";
    std::string name = "ABC";
    std::string lower_stem = "s.";
    get_var0(rx(stem), &element);
    get_var0(rx(name), &plain);
    get_var0(rx(lower_stem), &lower);
  });
  ASSERT_EQ(run.start_code, 0);
  EXPECT_EQ(element, 5);
  EXPECT_EQ(plain, 9);
  EXPECT_EQ(lower, 5);
}

// Checks the fetched bytes together with the code in the trace. An unset stem still hands over a
// value, its name in upper case, and is told apart by code 1. In the tail case S.QM is resolved
// with QM = 'X', so the fetch finds S.X.
TEST(Accessors, GetVarAndGetVar1HandOverTheInterpretersValue) {
  struct Case {
    const char* label;
    const char* setup;
    std::string name;
    bool element_one;  // get_var1 instead of get_var
    std::string expected;
    bool expect_code_zero;  // shown in the rc line
  };
  const std::vector<Case> cases = {
      {"plain", "V = 'some text'", "V", false, "some text", true},
      {"lower-case name", "V = 'x'", "v", false, "x", true},
      {"empty value", "E = ''", "E", false, "", true},
      {"unset stem", "drop NEVER.", "never.", false, "NEVER.", false},
      {"tail substituted", "QM = 'X'; S.X = 'hit'", "S.QM", false, "hit", true},
      {"element one", "S.1 = 'one'", "S.", true, "one", true},
      {"long value", "W = copies('w', 5000)", "W", false,
       std::string(5000, 'w'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string fetched;
    std::string name = c.name;
    RexxRun run = run_inside(trace_on("GV") + c.setup, [&] {
      RXSTRING value;
      if (c.element_one) {
        get_var1(rx(name), &value);
      } else {
        get_var(rx(name), &value);
      }
      fetched = take_value(&value);
    });
    ASSERT_EQ(run.start_code, 0);
    EXPECT_EQ(fetched, c.expected);
    const auto lines = lines_of(run);
    // One fetch traces three lines, entering, rc and leaving, so the code is in the middle one.
    // rfind with position 0 is a starts-with test, and the blank after the digit keeps a longer
    // code from matching.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind(c.expect_code_zero ? "rc 0 " : "rc 1 ", 0), 0u)
        << lines[1];
  }
}

// Compares complete traces, which pins the name as the caller wrote it, the code, the text shown
// and the two lengths. The codes are those of the variable pool interface: 0 for done, 1 for a
// variable that did not exist, 4 for a truncated value.
TEST(Accessors, RcLinesShowCodeNameValueAndLengths) {
  struct Case {
    const char* label;
    const char* setup;
    // Runs inside the interpreter call. What it fetches is not judged here; the trace is the
    // result of the case.
    std::function<void()> call;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"get_var of an empty value",
       "E = ''",
       [] {
         std::string name = "E";
         RXSTRING value;
         get_var(rx(name), &value);
         take_value(&value);
       },
       {"Entering get_var for E", "rc 0 E -><- 0/0", "Leaving get_var "}},
      {"get_var of an unset stem",
       "drop NEVER.",
       [] {
         std::string name = "never.";
         RXSTRING value;
         get_var(rx(name), &value);
         take_value(&value);
       },
       {"Entering get_var for never.", "rc 1 never. ->NEVER.<- 6/6",
        "Leaving get_var "}},
      {"get_var1 of a value with a NUL",
       "S.1 = 'AB00CD'x",
       [] {
         // The value is the three bytes AB 00 CD. The trace shows text up to the NUL, hence the
         // single byte \xab and the lengths 1/3.
         std::string stem = "S.";
         RXSTRING value;
         get_var1(rx(stem), &value);
         take_value(&value);
       },
       {"Entering get_var1 for S.", "rc 0 S.1 ->\xab<- 1/3",
        "Leaving get_var1 "}},
      {"get_varl of blanks, 42, letters",
       "V = '  42abc'",
       [] {
         // The trace holds the text as fetched, before conversion: two blanks, 42 and abc make 7
         // characters, although the number would be 42.
         std::string name = "V";
         int32_t number;
         get_varl(rx(name), &number);
       },
       {"Entering get_varl for V", "rc 0 V ->  42abc<- 7/7",
        "Leaving get_varl "}},
      {"get_varl of an unset variable",
       "drop NOPE",
       [] {
         // The name is traced in the caller's lower case, while the value NOPE is the upper-case
         // name that REXX gives for an unset variable.
         std::string name = "nope";
         int32_t number;
         get_varl(rx(name), &number);
       },
       {"Entering get_varl for nope", "rc 1 nope ->NOPE<- 4/4",
        "Leaving get_varl "}},
      {"get_var0 of a truncated value",
       "S.0 = copies('7', 700)",
       [] {
         // Of the 700 digits the line shows 600 and gives 601 as the length, with code 4. This is
         // the same truncation that makes the conversion return 0.
         std::string stem = "S.";
         int32_t number;
         get_var0(rx(stem), &number);
       },
       {"Entering get_var0 for S.",
        "rc 4 S.0 ->" + std::string(600, '7') + "<- 600/601",
        "Leaving get_var0 "}},
      {"put_var0 of the largest count",
       "drop S.",
       [] {
         // The stem was dropped, so the store creates S.0 and the code is 1. A store over an
         // existing variable, as in the put_var case below, gives 0.
         std::string stem = "S.";
         put_var0(rx(stem), 4294967295u);
       },
       {"Entering put_var0 for S.", "S.0 ->4294967295<- 10/10",
        "rc 1 S.0 ->4294967295<- 10/10", "Leaving put_var0 "}},
      {"put_var over an existing value",
       "V = 'old'",
       [] {
         std::string name = "V";
         std::string text = "new";
         put_var(rx(name), rx(text));
       },
       {"Entering put_var for V", "rc 0 V ->new<- 3/3", "Leaving put_var "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RexxRun run = run_inside(trace_on("GV PV") + c.setup, c.call);
    ASSERT_EQ(run.start_code, 0);
    // The whole list is compared, so an extra, missing or reordered trace line fails too.
    EXPECT_EQ(lines_of(run), c.expected);
  }
}

// GV switches the trace of the fetching accessors and PV that of the storing ones, each without
// effect on the other. put_var0 and put_var1 give four lines because they trace the count or the
// data pointer before the rc line; put_var has no such line.
TEST(Accessors, TraceLineCountsPerComponent) {
  struct Case {
    const char* label;
    std::function<void()> call;
    size_t lines_with_gv;
    size_t lines_with_pv;
  };
  auto fetch_plain = [] {
    std::string name = "V";
    RXSTRING value;
    get_var(rx(name), &value);
    take_value(&value);
  };
  auto fetch_one = [] {
    std::string stem = "S.";
    RXSTRING value;
    get_var1(rx(stem), &value);
    take_value(&value);
  };
  auto fetch_number = [] {
    std::string name = "V";
    int32_t number;
    get_varl(rx(name), &number);
  };
  auto fetch_zero = [] {
    std::string stem = "S.";
    int32_t number;
    get_var0(rx(stem), &number);
  };
  auto store_zero = [] {
    std::string stem = "S.";
    put_var0(rx(stem), 3);
  };
  auto store_one = [] {
    std::string stem = "S.";
    put_var1(rx(stem), 2, "ab");
  };
  auto store_plain = [] {
    std::string name = "V";
    std::string text = "x";
    put_var(rx(name), rx(text));
  };
  const std::vector<Case> cases = {
      {"get_var", fetch_plain, 3, 0},   {"get_var1", fetch_one, 3, 0},
      {"get_varl", fetch_number, 3, 0}, {"get_var0", fetch_zero, 3, 0},
      {"put_var0", store_zero, 0, 4},   {"put_var1", store_one, 0, 4},
      {"put_var", store_plain, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The line end matters: the trace statement is appended after it in three of the four runs. V,
    // S.0 and S.1 all exist, so each call has a variable to work on.
    const std::string setup = "V = 1; S.0 = 1; S.1 = 1\n";
    RexxRun gv = run_inside(setup + trace_on("GV"), c.call);
    RexxRun pv = run_inside(setup + trace_on("PV"), c.call);
    // The two components are written without a blank here and with one in other tests; both forms
    // must switch on both.
    RexxRun both = run_inside(setup + trace_on("GVPV"), c.call);
    RexxRun off = run_inside(setup, c.call);
    EXPECT_EQ(lines_of(gv).size(), c.lines_with_gv);
    EXPECT_EQ(lines_of(pv).size(), c.lines_with_pv);
    // Each accessor belongs to one component, so one of the two counts is 0 and the sum is what
    // that one traces alone: put_var0 gives 0 + 4 = 4.
    EXPECT_EQ(lines_of(both).size(), c.lines_with_gv + c.lines_with_pv);
    EXPECT_EQ(off.output, "");
  }
}

// The largest count, 4294967295, would come back as -1 if it were formatted as a signed number.
// The last argument of run_inside is a REXX expression evaluated after the call, and its value
// arrives in run.result.
TEST(Accessors, PutVar0StoresTheCountAsUnsignedText) {
  struct Case {
    uint32_t count;
    const char* expected;
  };
  for (const Case& c :
       {Case{0, "0"}, Case{17, "17"}, Case{4294967295u, "4294967295"}}) {
    SCOPED_TRACE(c.expected);
    RexxRun run = run_inside(
        "drop R.",
        [&] {
          std::string stem = "r.";
          put_var0(rx(stem), c.count);
        },
        "R.0");
    ASSERT_EQ(run.start_code, 0);
    EXPECT_EQ(run.result, c.expected);
  }
}

// The length argument decides what is stored, so NUL bytes inside and at the end must survive. The
// value is read back through c2x, which makes such bytes visible, and symbol gives VAR when the
// variable has a value.
TEST(Accessors, PutVar1StoresExactlyTheGivenBytes) {
  struct Case {
    const char* label;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"NUL bytes inside and at the end", std::string("a\0b\0", 4)},
      {"only NUL", std::string(1, '\0')},
      {"empty", ""},
      {"text", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RexxRun run = run_inside(
        trace_on("PV") + "drop R.",
        [&] {
          std::string stem = "R.";
          put_var1(rx(stem), static_cast<uint32_t>(c.data.size()),
                   c.data.data());
        },
        "symbol('R.1') c2x(R.1)");
    ASSERT_EQ(run.start_code, 0);
    std::string hex = hex_literal(c.data);  // '...'x, or '' when empty
    // Strips the quote in front and the quote and x behind: '61006200'x has 11 characters, and 8
    // from position 1 leave 61006200. The empty literal '' is handled apart, because 2 - 3 would
    // wrap around and leave a quote.
    hex = c.data.empty() ? "" : hex.substr(1, hex.size() - 3);
    EXPECT_EQ(run.result, "VAR " + hex);
    const auto lines = lines_of(run);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Entering put_var1 for R.");
    // The address differs from run to run, so its form is checked and not its value.
    EXPECT_TRUE(is_pointer_line(lines[1], c.data.size())) << lines[1];
    EXPECT_EQ(lines[3], "Leaving put_var1 ");
  }
}

// A null pointer with length 0 stores an empty string and does not drop the variable. If R.1 were
// left unset, the result would be "LIT 3", the length of its own name.
TEST(Accessors, PutVar1WithoutDataStoresAnEmptyValue) {
  RexxRun run = run_inside(
      trace_on("PV") + "drop R.",
      [] {
        std::string stem = "R.";
        put_var1(rx(stem), 0, nullptr);
      },
      "symbol('R.1') length(R.1)");
  ASSERT_EQ(run.start_code, 0);
  EXPECT_EQ(run.result, "VAR 0");
  const auto lines = lines_of(run);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Pointer is 0x0000000000000000 Len is 0");
  // Code 1, because R.1 did not exist after the drop.
  EXPECT_EQ(lines[2], "rc 1 R.1 -><- 0/0");
}

// Reads the value back as state, length and hex, so "x", NUL, "y" must give "VAR 3 780079". The
// name is passed as "v" and must replace the value of V.
TEST(Accessors, PutVarStoresEmptyAndBinaryValues) {
  struct Case {
    const char* label;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"with NUL", std::string("x\0y", 3)},
      {"long", std::string(3000, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RexxRun run = run_inside(
        "V = 'old'",
        [&] {
          std::string name = "v";
          std::string value = c.value;
          put_var(rx(name), rx(value));
        },
        "symbol('V') length(V) c2x(V)");
    ASSERT_EQ(run.start_code, 0);
    std::string hex = hex_literal(c.value);
    hex = c.value.empty() ? "" : hex.substr(1, hex.size() - 3);
    EXPECT_EQ(run.result, "VAR " + std::to_string(c.value.size()) + " " + hex);
  }
}

// The null pointer must not be taken as a request to drop V: a dropped V would report "LIT 1",
// since its value would then be its one-letter name.
TEST(Accessors, PutVarWithNullEmptyValueStoresEmptyNotDrop) {
  RexxRun run = run_inside(
      "V = 'old'",
      [] {
        std::string name = "V";
        RXSTRING value;
        value.strptr = nullptr;
        value.strlength = 0;
        put_var(rx(name), value);
      },
      "symbol('V') length(V)");
  ASSERT_EQ(run.start_code, 0);
  EXPECT_EQ(run.result, "VAR 0");
}

// With the length cut to 2 the store goes to AB and ABC stays unset. A name read up to its NUL
// would set ABC instead and give "LIT VAR AB".
TEST(Accessors, PutVarUsesTheNameLengthNotTheNul) {
  RexxRun run = run_inside(
      "drop AB ABC",
      [] {
        std::string name = "ABC";
        std::string value = "set";
        RXSTRING counted = rx(name);
        counted.strlength = 2;  // addresses AB
        put_var(counted, rx(value));
      },
      "symbol('AB') symbol('ABC') AB");
  ASSERT_EQ(run.start_code, 0);
  EXPECT_EQ(run.result, "VAR LIT set");
}

// A name with a blank is passed on and turned down by the variable pool with code 8, invalid name.
// That differs from names that are too long or hold a zero byte, for which no request is made and
// no rc line appears.
TEST(Accessors, StoresToInvalidNamesChangeNothing) {
  RexxRun run = run_inside(trace_on("PV"), [] {
    std::string name = "a b";
    std::string value = "x";
    put_var(rx(name), rx(value));
  });
  ASSERT_EQ(run.start_code, 0);
  const auto lines = lines_of(run);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "rc 8 a b ->x<- 1/1");
}

TEST(Accessors, NamesUpTo599CharactersWorkLongerAreRefused) {
  // A simple name of n characters, and a stem text that composes one.
  const std::string name599(599, 'N');
  const std::string name600(600, 'N');
  const std::string stem599 = std::string(597, 'S') + ".";  // + "0": 599
  const std::string stem600 = std::string(598, 'S') + ".";  // + "0": 600
  // The four variables get different numbers, and those with 600-character names really exist. A
  // result of 0 for them therefore comes from the refusal and not from a missing variable.
  const std::string setup =
      "call value " + rexx_quote(name599) + ", 599; call value " +
      rexx_quote(name600) + ", 600; call value " + rexx_quote(stem599 + "0") +
      ", 5990; call value " + rexx_quote(stem600 + "0") + ", 6000\n";
  struct Case {
    const char* label;
    std::string text;
    bool stem;
    int32_t expected;
    // Length of the name as composed, not of the text passed in: the 599 characters of stem600
    // plus the element digit make 600.
    size_t refused_length;  // 0: not refused
  };
  const std::vector<Case> cases = {
      {"599-character name", name599, false, 599, 0},
      {"600-character name", name600, false, 0, 600},
      {"stem composing 599", stem599, true, 5990, 0},
      {"stem composing 600", stem600, true, 0, 600},
      {"very long name", std::string(5000, 'N'), false, 0, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int32_t number = -1;
    std::string fetched = "untouched";
    bool null_value = false;
    RexxRun run = run_inside(setup + trace_on("GV"), [&] {
      std::string text = c.text;
      RXSTRING value;
      if (c.stem) {
        get_var0(rx(text), &number);
        get_var1(rx(text), &value);
      } else {
        get_varl(rx(text), &number);
        get_var(rx(text), &value);
      }
      // Taken before take_value, which gets the RXSTRING by pointer and may change it.
      null_value = value.strptr == nullptr && value.strlength == 0;
      fetched = take_value(&value);
    });
    ASSERT_EQ(run.start_code, 0);
    EXPECT_EQ(number, c.expected);
    const auto lines = lines_of(run);
    ASSERT_EQ(lines.size(), 6u);
    if (c.refused_length == 0) {
      // Code 0 is asked of the first fetch alone: element 1 of the 599 stem is not set, and
      // fetching an unset variable gives 1. Its value is still the name, so it is not null.
      EXPECT_EQ(lines[1].rfind("rc 0 ", 0), 0u);
      EXPECT_FALSE(null_value);
    } else {
      const std::string refusal = "Name too long, no request made: length " +
                                  std::to_string(c.refused_length);
      EXPECT_EQ(lines[1], refusal);
      EXPECT_EQ(lines[4], refusal);
      EXPECT_TRUE(null_value);
    }
  }
}

// Both elements hold 'kept' beforehand, so a store that went through, even under a shortened name,
// could not pass as a refusal if it hit them. A refused store traces three lines, not the four of
// one that is carried out.
TEST(Accessors, RefusedStoresChangeNothing) {
  const std::string stem600 = std::string(598, 'S') + ".";  // + "0": 600
  const std::string setup = "call value " + rexx_quote(stem600 + "0") +
                            ", 'kept'; call value " +
                            rexx_quote(stem600 + "1") + ", 'kept'\n";
  RexxRun run = run_inside(
      setup + trace_on("PV"),
      [&] {
        std::string stem = stem600;
        put_var0(rx(stem), 7);
        put_var1(rx(stem), 3, "new");
      },
      "value(" + rexx_quote(stem600 + "0") + ") value(" +
          rexx_quote(stem600 + "1") + ")");
  ASSERT_EQ(run.start_code, 0);
  EXPECT_EQ(run.result, "kept kept");
  const auto lines = lines_of(run);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "Name too long, no request made: length 600");
  EXPECT_EQ(lines[2], "Leaving put_var0 ");
  EXPECT_EQ(lines[4], "Name too long, no request made: length 600");
  EXPECT_EQ(lines[5], "Leaving put_var1 ");
}

// A zero byte within a name's length makes it no name: read up to the zero
// it would address a shorter variable (V, S., S), which must stay as the
// program left it. No accessor makes a request for such a name.
TEST(Accessors, NamesHoldingAZeroByteAreRefused) {
  // Each variable holds its own name in lower case, so the report shows which one was changed. S0
  // and S1 are there for "S", NUL, ".": cut at the zero it would be S, and the appended digit
  // would address them.
  const std::string setup =
      "V = 'v'; S.0 = 's.0'; S.1 = 's.1'; S0 = 's0'; S1 = 's1'\n";
  const std::string report = "V S.0 S.1 S0 S1";
  const std::string untouched = "v s.0 s.1 s0 s1";
  struct Case {
    std::string text;
    bool stem;
    // Index of the zero byte in the text, as the refusal reports it.
    size_t offset;
  };
  // The explicit lengths are needed: built from the literal alone, a string would end at its first
  // zero byte and the case would test another name.
  const std::vector<Case> cases = {
      {std::string("\0V", 2), false, 0}, {std::string("V\0W", 3), false, 1},
      {std::string("V\0", 2), false, 1}, {std::string("\0S.", 3), true, 0},
      {std::string("S\0.", 3), true, 1}, {std::string("S.\0", 3), true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    int32_t number = -1;
    std::vector<bool> null_values;
    RexxRun run = run_inside(
        setup + trace_on("GV PV"),
        [&] {
          std::string text = c.text;
          std::string data = "new";
          RXSTRING value;
          value.strlength = 7;  // what a refusal must overwrite
          // A valid pointer, so that a null found afterwards must have been written by the
          // accessor.
          value.strptr = data.data();
          if (c.stem) {
            get_var0(rx(text), &number);
            get_var1(rx(text), &value);
            null_values.push_back(value.strptr == nullptr);
            put_var0(rx(text), 7);
            put_var1(rx(text), 3, "new");
          } else {
            get_varl(rx(text), &number);
            get_var(rx(text), &value);
            null_values.push_back(value.strptr == nullptr);
            put_var(rx(text), rx(data));
          }
        },
        report);
    ASSERT_EQ(run.start_code, 0);
    EXPECT_EQ(run.result, untouched);
    EXPECT_EQ(number, 0);
    // One entry per run, so this also shows that the call got as far as the fetch.
    EXPECT_EQ(null_values, std::vector<bool>{true});
    const auto lines = lines_of(run);
    // Four accessors take a stem here and three a plain name. A refusal traces three lines for
    // fetches and stores alike, which makes 12 or 9 lines in all.
    const size_t accessors = c.stem ? 4 : 3;
    ASSERT_EQ(lines.size(), 3 * accessors);
    const std::string refusal =
        "Name holds a zero byte, no request made: offset " +
        std::to_string(c.offset);
    for (size_t i = 0; i < accessors; ++i) {
      EXPECT_EQ(lines[3 * i + 1], refusal);
      EXPECT_EQ(lines[3 * i + 2].rfind("Leaving ", 0), 0u);
    }
  }
}

// A counted name is its length, never what follows it in storage: "R." of
// "R.X" and "N" of "NX" address R.0, R.1 and N, not R.X0, R.X1 or NX.
TEST(Accessors, CountedNamesAreNeverReadPastTheirLength) {
  int32_t number = -1;
  std::string fetched;
  RexxRun run = run_inside(
      "R.1 = 'one'; R.X1 = 'wide'; R.X0 = 'kept'; N = 3; NX = 9",
      [&] {
        std::string stem = "R.X";
        std::string name = "NX";
        RXSTRING stem_view = rx(stem);
        // Cuts the view to "R." while "X" stays behind it in storage. Read too far, the fetch
        // would give 'wide' and the store would overwrite 'kept' in R.X0.
        stem_view.strlength = 2;
        RXSTRING name_view = rx(name);
        name_view.strlength = 1;
        RXSTRING value;
        get_var1(stem_view, &value);
        fetched = take_value(&value);
        put_var0(stem_view, 5);
        get_varl(name_view, &number);
      },
      "R.0 R.X0");
  ASSERT_EQ(run.start_code, 0);
  EXPECT_EQ(fetched, "one");
  EXPECT_EQ(number, 3);
  EXPECT_EQ(run.result, "5 kept");
}

// Called directly, not through run_inside, so no REXX program is active. The accessors must still
// write their outputs: the preset -1 becomes 0, and the preset length 99 becomes 0 with a null
// pointer.
TEST(Accessors, OutsideAnInterpreterCallNothingIsRead) {
  std::string name = "V";
  int32_t number = -1;
  get_varl(rx(name), &number);
  EXPECT_EQ(number, 0);
  RXSTRING value;
  value.strptr = nullptr;
  value.strlength = 99;
  get_var(rx(name), &value);
  EXPECT_EQ(value.strptr, nullptr);
  EXPECT_EQ(value.strlength, 0u);
}

}  // namespace
}  // namespace zeph_test
