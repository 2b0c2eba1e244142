// The trace switch reads the calling program's trace variable afresh for
// every line; the writer puts items back to back and ends each line.

#include "trace/trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/prefix.h"
#include "rexx_embed.h"

namespace zeph_test {
namespace {

using zeph::trace_enabled;
using zeph::trace_hex;
using zeph::trace_line;

// The two texts are joined as adjacent literals, so the macro must expand to a string literal.
// This constant must stay above kOtherVariable, which is computed from it in order of definition.
const std::string kVariable = ZEPH_PREFIX_TEXT "TRACE";
// The trace variable of the other build, which this build must ignore.
const std::string kOtherVariable =
    kVariable == "ZEPHCLTRACE" ? "ZEPHSVTRACE" : "ZEPHCLTRACE";

// Runs `setup` and then asks the switch for each component inside one call.
std::vector<int> ask(const std::string& setup,
                     const std::vector<std::string>& components,
                     long* start_code) {
  std::vector<int> answers;
  // The newline ends the setup clause, so the variable is already set when TESTFN runs the
  // callback. If the program fails before that call, the answers stay empty and the caller's
  // comparison fails.
  RexxRun run = run_rexx(setup + "\ncall TESTFN\n", [&](RexxCall&) {
    for (const std::string& component : components) {
      answers.push_back(trace_enabled(component.c_str()));
    }
  });
  *start_code = run.start_code;
  return answers;
}

TEST(TraceSwitch, AnswersPerComponent) {
  struct Case {
    const char* label;
    std::string setup;          // REXX statements
    std::vector<int> expected;  // for COM, INIT, TERM, GV, PV
  };
  const std::string v = kVariable + " = ";
  // The value is searched for the component name as a case-sensitive substring: GVPV selects both
  // GV and PV, and COMMAND selects COM. The length limit is 600: 597 + 3 characters still count,
  // but 1 + 597 + 3 = 601 switch everything off. A value merely cut at 600 would keep its leading
  // star and answer 1 five times.
  const std::vector<Case> cases = {
      {"unset", "drop " + kVariable, {0, 0, 0, 0, 0}},
      {"empty", v + "''", {0, 0, 0, 0, 0}},
      {"star", v + "'*'", {1, 1, 1, 1, 1}},
      {"star among words", v + "'x * y'", {1, 1, 1, 1, 1}},
      {"COM", v + "'COM'", {1, 0, 0, 0, 0}},
      {"com in lower case", v + "'com'", {0, 0, 0, 0, 0}},
      {"GVPV", v + "'GVPV'", {0, 0, 0, 1, 1}},
      {"GV PV", v + "'GV PV'", {0, 0, 0, 1, 1}},
      {"substrings select", v + "'COMMAND INITIAL'", {1, 1, 0, 0, 0}},
      {"600 characters ending in COM",
       v + "copies('x', 597)'COM'",
       {1, 0, 0, 0, 0}},
      {"601 characters beginning with star",
       v + "'*'copies('x', 597)'COM'",
       {0, 0, 0, 0, 0}},
      {"searched up to the first NUL",
       v + "'GV'x2c('00')'COM'",
       {0, 0, 0, 1, 0}},
      {"the other build's variable",
       kOtherVariable + " = '*'",
       {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts at -1 so that a code left unset cannot pass for the expected 0.
    long start_code = -1;
    EXPECT_EQ(ask(c.setup, {"COM", "INIT", "TERM", "GV", "PV"}, &start_code),
              c.expected);
    EXPECT_EQ(start_code, 0);
  }
}

TEST(TraceSwitch, ComponentWithStarIsAlwaysOn) {
  long start_code = -1;
  // With the variable dropped, a star in the component name alone gives 1, and A* shows that it
  // need not come first.
  EXPECT_EQ(ask("drop " + kVariable, {"*", "A*", "COM"}, &start_code),
            (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(start_code, 0);
  // Outside any interpreter call the fetch fails: only "*" components.
  EXPECT_EQ(trace_enabled("COM"), 0);
  EXPECT_EQ(trace_enabled("X*"), 1);
}

TEST(TraceSwitch, EveryLineAsksAfresh) {
  std::vector<int> answers;
  // One program calls TESTFN three times with the variable changed in between, so an answer
  // remembered from an earlier call would show up as a wrong value.
  RexxRun run = run_rexx(kVariable +
                             " = 'COM'\n"
                             "call TESTFN\n" +
                             kVariable +
                             " = 'GV'\n"
                             "call TESTFN\n"
                             "drop " +
                             kVariable + "\ncall TESTFN\n",
                         [&](RexxCall&) {
                           answers.push_back(trace_enabled("COM"));
                           answers.push_back(trace_enabled("GV"));
                           trace_line("COM", "com line");
                           trace_line("GV", "gv line");
                         });
  ASSERT_EQ(run.start_code, 0);
  // The answers come in pairs of COM and GV, one pair for each call: 1 0, then 0 1, then 0 0 after
  // the drop.
  EXPECT_EQ(answers, (std::vector<int>{1, 0, 0, 1, 0, 0}));
  // Six lines were attempted, but only the one whose component was on at that moment is written in
  // each of the first two calls.
  EXPECT_EQ(run.output, "com line\ngv line\n");
}

TEST(TraceLine, ItemsAreWrittenBackToBack) {
  struct Case {
    const char* label;
    // The write is kept as a function because it must run later, inside a REXX call where the
    // trace variable can be read.
    std::function<void()> write;
    std::string expected;
  };
  // Length 5 takes in the NUL and the text after it, so the expected cut to ab comes from the NUL.
  // The next string has no NUL within its length of 2, so there the length makes the cut.
  static char embedded[] = "ab\0cd";
  static char longer[] = "abcdef";
  const RXSTRING with_nul{5, embedded};
  const RXSTRING shorter{2, longer};
  // Claims 4 characters without any storage, so the writer has to test the pointer before trusting
  // the length.
  const RXSTRING no_storage{4, nullptr};
  // Only the address is printed, never what it points to.
  const void* pointer = reinterpret_cast<const void*>(uintptr_t{0xABC123});
  // A hex request applies to its own value alone: 255 prints as ff and the 10 after it stays
  // decimal, in the same line or the next. Hex numbers are lower case without padding, while
  // pointers are always 0x and 16 upper-case digits, with or without a hex request.
  const std::vector<Case> cases = {
      {"hex then decimal", [] { trace_line("COM", trace_hex(255), " ", 10); },
       "ff 10\n"},
      {"hex request covers one value",
       [] {
         trace_line("COM", trace_hex(255));
         trace_line("COM", 10);
       },
       "ff\n10\n"},
      {"hex of a negative int is its bits",
       [] { trace_line("COM", trace_hex(-1)); }, "ffffffff\n"},
      {"hex of 0", [] { trace_line("COM", trace_hex(0u)); }, "0\n"},
      {"pointer after a hex request",
       [&] { trace_line("COM", trace_hex(16), " ", pointer); },
       "10 0x0000000000ABC123\n"},
      {"pointer as the hex value",
       [&] { trace_line("COM", trace_hex(pointer), " ", 16); },
       "0x0000000000ABC123 16\n"},
      {"null pointer", [] { trace_line("COM", static_cast<void*>(nullptr)); },
       "0x0000000000000000\n"},
      {"RXSTRING cut at its NUL",
       [&] { trace_line("COM", "<", with_nul, ">"); }, "<ab>\n"},
      {"RXSTRING cut at its length",
       [&] { trace_line("COM", "<", shorter, ">"); }, "<ab>\n"},
      {"RXSTRING without storage",
       [&] { trace_line("COM", "<", no_storage, ">"); }, "<>\n"},
      {"null text writes nothing",
       [] { trace_line("COM", "a", static_cast<const char*>(nullptr), "b"); },
       "ab\n"},
      {"signed and unsigned",
       [] {
         // The two 64-bit limits would come out wrong if values were narrowed or their signedness
         // were mixed up on the way.
         trace_line("COM", -5, " ", 4294967295u, " ", INT64_MIN, " ",
                    UINT64_MAX);
       },
       "-5 4294967295 -9223372036854775808 18446744073709551615\n"},
      {"blanks come from the texts",
       [] { trace_line("COM", "Leaving x ", "rc ", 0ul, " ->", "<- "); },
       "Leaving x rc 0 -><- \n"},
      {"line of a component that is off", [] { trace_line("GV", "x"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own run with only COM switched on, which is why the GV line at the end of
    // the table must leave the output empty.
    RexxRun run = run_rexx(kVariable + " = 'COM'\ncall TESTFN\n",
                           [&](RexxCall&) { c.write(); });
    ASSERT_EQ(run.start_code, 0);
    // Compares the complete output, so a stray blank or a missing or doubled line end also fails.
    EXPECT_EQ(run.output, c.expected);
  }
}

}  // namespace
}  // namespace zeph_test
