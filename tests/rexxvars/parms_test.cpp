// Connection parameters from a queue-manager name or a parameter stem,
// against a live Regina variable pool.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rexxvars/rexxvars.h"
#include "rexxvars_test_util.h"

namespace zeph_test {
namespace {

// Runs small REXX programs and, from a call inside each one, hands a parameter to
// get_parms_from_stem, then checks the three name buffers, the wait, the refusals and the trace
// lines. A parameter ending in a period is a stem whose QM, CQ, RQ and TO elements are read; one
// without it is the queue-manager name itself. Every call starts from outputs preloaded with
// defaults, so an output left alone can be told from one written. read_parameters and run_counted
// make the call and return a Result, which the tests inspect once the program has ended.
constexpr char kDefaultQm[] = "DEFAULT.QM";
constexpr char kDefaultCq[] = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr char kDefaultRq[] = "SYSTEM.KXSC.REPLY.QUEUE";
// No case sets TO to 5000, so a wait of 5000 after a call means it was left alone.
constexpr int32_t kDefaultWait = 5000;
// Stands in byte 49 of every buffer: it must survive every call.
constexpr char kSentinel = '#';

// Output arguments for one call. Each buffer holds 48 name bytes plus the sentinel, so a full
// 48-character name has no terminating zero and must be read with a bound.
struct Outputs {
  char queue_manager[49];
  char command_queue[49];
  char reply_queue[49];
  int32_t wait = kDefaultWait;

  Outputs() {
    fill(queue_manager, kDefaultQm);
    fill(command_queue, kDefaultCq);
    fill(reply_queue, kDefaultRq);
  }
  // Zeroes the whole buffer before copying, so a short name is followed by zeros up to byte 48.
  // The text must not exceed 48 characters: at 49 the sentinel would replace its last one, and
  // beyond that the copy would overrun the buffer.
  static void fill(char (&buffer)[49], const char* text) {
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, text, strlen(text));
    buffer[48] = kSentinel;
  }
  // The bound of 48 keeps the sentinel out of a name that fills the buffer. The name also ends at
  // its first zero byte, so tests of names holding zeros compare raw bytes instead.
  static std::string name(const char (&buffer)[49]) {
    return std::string(buffer, strnlen(buffer, 48));
  }
  bool sentinels_kept() const {
    return queue_manager[48] == kSentinel && command_queue[48] == kSentinel &&
           reply_queue[48] == kSentinel;
  }
};

// Owns everything a call wrote, so it can be examined after the REXX program and its variable pool
// are gone.
struct Result {
  RexxRun run;
  Outputs outputs;
  zeph::RefusedNames refused;
};

bool none_refused(const zeph::RefusedNames& refused) {
  return !refused.queue_manager.refused && !refused.command_queue.refused &&
         !refused.reply_queue.refused;
}

// Makes the call with tracing set first. The trace statement and `setup` are joined with nothing
// between them, so trace_on has to end its own clause.
Result read_parameters(const std::string& setup, const std::string& parameter,
                       const std::string& trace = "GV") {
  Result result;
  result.run = run_inside(trace_on(trace) + setup, [&] {
    // rx takes a non-const string, so the parameter is copied; the copy also keeps the bytes alive
    // for the whole call.
    std::string text = parameter;
    result.refused = zeph::get_parms_from_stem(
        result.outputs.queue_manager, result.outputs.command_queue,
        result.outputs.reply_queue, &result.outputs.wait, rx(text));
  });
  return result;
}

// As read_parameters, with the parameter's length set to `length`.
Result run_counted(const std::string& setup, const std::string& parameter,
                   size_t length) {
  Result result;
  result.run = run_inside(setup, [&] {
    std::string text = parameter;
    RXSTRING counted = rx(text);
    // Only the length changes: the bytes after it stay in place, so code that read on to the
    // terminating zero would pick them up and give a different name. `length` must not exceed the
    // text's size.
    counted.strlength = length;
    result.refused = zeph::get_parms_from_stem(
        result.outputs.queue_manager, result.outputs.command_queue,
        result.outputs.reply_queue, &result.outputs.wait, counted);
  });
  return result;
}

const std::string k60(60, 'Q');
// What remains of k60 after it is cut to the 48 bytes a buffer can hold.
const std::string k48(48, 'Q');

TEST(Parameters, ValuesTakenOrLeft) {
  struct Case {
    const char* label;
    std::string setup;
    std::string parameter;
    std::string qm, cq, rq;
    int32_t wait;
  };
  // An unset REXX compound variable yields its own name, so a value beginning with the element's
  // name, in either case, counts as unset: 'p.RQ.MORE' is ignored, while 'P.Q', shorter than P.QM,
  // is taken. Values of up to 600 characters are fetched and cut to 48; at 601 the default stays.
  // In "tail substituted", P.QM is assigned before QM has a value, so the later lookup goes to
  // P.X. TO is read as leading digits and clamped: 99999999999 gives 2147483647, and 'abc' gives
  // 0, not the default.
  const std::vector<Case> cases = {
      {"QM and TO only", "P.QM = 'QMB'; P.TO = 10000", "P.", "QMB", kDefaultCq,
       kDefaultRq, 10000},
      {"all four", "P.QM = 'a'; P.CQ = 'b c'; P.RQ = ' r '; P.TO = 7", "P.",
       "a", "b c", " r ", 7},
      {"lower-case parameter", "P.QM = 'qmlow'; P.CQ = 'CQ1'", "p.", "qmlow",
       "CQ1", kDefaultRq, kDefaultWait},
      {"tail substituted", "P.QM = 'LITERAL'; QM = 'X'; P.X = 'QMX'", "P.",
       "QMX", kDefaultCq, kDefaultRq, kDefaultWait},
      {"nothing set", "drop P.", "P.", kDefaultQm, kDefaultCq, kDefaultRq,
       kDefaultWait},
      {"empty values leave defaults",
       "P.QM = ''; P.CQ = ''; P.RQ = ''; P.TO = ''", "P.", kDefaultQm,
       kDefaultCq, kDefaultRq, kDefaultWait},
      {"60-character CQ", "P.CQ = '" + k60 + "'", "P.", kDefaultQm, k48,
       kDefaultRq, kDefaultWait},
      {"600-character CQ is seen", "P.CQ = copies('Q', 600)", "P.", kDefaultQm,
       k48, kDefaultRq, kDefaultWait},
      {"601-character CQ is truncated", "P.CQ = copies('Q', 601)", "P.",
       kDefaultQm, kDefaultCq, kDefaultRq, kDefaultWait},
      {"own name ignored", "P.QM = 'P.QM'", "P.", kDefaultQm, kDefaultCq,
       kDefaultRq, kDefaultWait},
      {"own name in other case ignored", "P.QM = 'p.qm'", "P.", kDefaultQm,
       kDefaultCq, kDefaultRq, kDefaultWait},
      {"begins with own name ignored", "P.RQ = 'p.RQ.MORE'", "P.", kDefaultQm,
       kDefaultCq, kDefaultRq, kDefaultWait},
      {"own name of lower-case parameter ignored", "P.QM = 'P.QM'", "p.",
       kDefaultQm, kDefaultCq, kDefaultRq, kDefaultWait},
      {"shorter than own name taken", "P.QM = 'P.Q'", "P.", "P.Q", kDefaultCq,
       kDefaultRq, kDefaultWait},
      {"differs within own name taken", "P.QM = 'P.QN'", "P.", "P.QN",
       kDefaultCq, kDefaultRq, kDefaultWait},
      {"TO -1", "P.TO = -1", "P.", kDefaultQm, kDefaultCq, kDefaultRq, -1},
      {"TO 0", "P.TO = 0", "P.", kDefaultQm, kDefaultCq, kDefaultRq, 0},
      {"TO letters", "P.TO = 'abc'", "P.", kDefaultQm, kDefaultCq, kDefaultRq,
       0},
      {"TO blanks, 250, letters", "P.TO = '  250xyz'", "P.", kDefaultQm,
       kDefaultCq, kDefaultRq, 250},
      {"TO above int32", "P.TO = '99999999999'", "P.", kDefaultQm, kDefaultCq,
       kDefaultRq, INT32_MAX},
      {"TO below int32", "P.TO = '-99999999999'", "P.", kDefaultQm, kDefaultCq,
       kDefaultRq, INT32_MIN},
      {"TO of 700 digits is truncated", "P.TO = copies('1', 700)", "P.",
       kDefaultQm, kDefaultCq, kDefaultRq, kDefaultWait},
      {"TO own name ignored", "P.TO = 'P.TO'", "P.", kDefaultQm, kDefaultCq,
       kDefaultRq, kDefaultWait},
      {"plain name", "P.QM = 'NOT'", "QMA", "QMA", kDefaultCq, kDefaultRq,
       kDefaultWait},
      {"plain name kept as given", "", " qm a ", " qm a ", kDefaultCq,
       kDefaultRq, kDefaultWait},
      {"60-character plain name", "", k60, k48, kDefaultCq, kDefaultRq,
       kDefaultWait},
      {"empty parameter clears the name", "", "", "", kDefaultCq, kDefaultRq,
       kDefaultWait},
      {"period inside but not last", "P.QM = 'NOT'", "P.X", "P.X", kDefaultCq,
       kDefaultRq, kDefaultWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty component list leaves tracing silent, which the check for empty output below
    // depends on.
    Result result = read_parameters(c.setup, c.parameter, "");
    // Stops here if the program did not start: the outputs would still hold their defaults, and
    // the cases that expect defaults would pass without a call.
    ASSERT_EQ(result.run.start_code, 0);
    EXPECT_EQ(Outputs::name(result.outputs.queue_manager), c.qm);
    EXPECT_EQ(Outputs::name(result.outputs.command_queue), c.cq);
    EXPECT_EQ(Outputs::name(result.outputs.reply_queue), c.rq);
    EXPECT_EQ(result.outputs.wait, c.wait);
    EXPECT_TRUE(result.outputs.sentinels_kept());
    // Ignoring a value is not refusing it: even a truncated or self-named value leaves the refusal
    // flags clear.
    EXPECT_TRUE(none_refused(result.refused));
    EXPECT_EQ(result.run.output, "");
  }
}

// A first argument with a zero byte within its length is no name, whatever
// its last character: read up to the zero it would be another queue
// manager's name or another stem. It is refused whole and named, as given,
// in the queue-manager buffer; no element is read.
TEST(Parameters, ParameterHoldingAZeroByteIsRefusedWhole) {
  // Every value differs from its default, so reading any element would show. PQM catches "P\0."
  // being cut to "P": with QM appended, that would name PQM and give QMC.
  const std::string setup =
      "P.QM = 'QMB'; P.CQ = 'CQB'; P.RQ = 'RQB'; P.TO = 7; PQM = 'QMC'";
  struct Case {
    std::string parameter;
    size_t offset;
  };
  // The explicit lengths keep the zero bytes, since a string built from a plain literal would end
  // at the first one. In the last case the zero is at offset 60, beyond the 48 bytes that fit, so
  // the whole length has to be searched.
  const std::vector<Case> cases = {
      {std::string("\0QMA", 4), 0},     {std::string("QMA\0junk", 8), 3},
      {std::string("QMA\0", 4), 3},     {std::string("\0P.", 3), 0},
      {std::string("P\0.", 3), 1},      {std::string("P.\0", 3), 2},
      {k60 + std::string(1, '\0'), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Result result = read_parameters(setup, c.parameter);
    ASSERT_EQ(result.run.start_code, 0);
    const size_t named = c.parameter.size() < 48 ? c.parameter.size() : 48;
    EXPECT_TRUE(result.refused.queue_manager.refused);
    EXPECT_EQ(result.refused.queue_manager.length, named);
    // Compares all 48 bytes, which shows both the zero inside the name and that nothing of the
    // longer default is left behind it. "QMA\0junk" must give its 8 bytes and then 40 zeros.
    EXPECT_EQ(std::string(result.outputs.queue_manager, 48),
              c.parameter.substr(0, named) + std::string(48 - named, '\0'));
    EXPECT_FALSE(result.refused.command_queue.refused);
    EXPECT_FALSE(result.refused.reply_queue.refused);
    EXPECT_EQ(Outputs::name(result.outputs.command_queue), kDefaultCq);
    EXPECT_EQ(Outputs::name(result.outputs.reply_queue), kDefaultRq);
    EXPECT_EQ(result.outputs.wait, kDefaultWait);
    EXPECT_TRUE(result.outputs.sentinels_kept());
    // No rc line appears, which shows that no element was requested, and a parameter refused whole
    // writes no "Leaving" line.
    EXPECT_EQ(lines_of(result.run),
              (std::vector<std::string>{
                  "Entering get_parms_from_stem ",
                  "Name holds a zero byte, no request made: offset " +
                      std::to_string(c.offset)}));
  }
}

// A QM, CQ or RQ value holding a zero byte is refused, not read up to the
// zero; its first 48 bytes name it. A TO value is a number, whose digits
// end at the zero as at any other character.
TEST(Parameters, ElementValueHoldingAZeroByteIsRefused) {
  struct Case {
    const char* tail;
    std::string value;  // REXX expression
    std::string named;  // the bytes that name it in its buffer
  };
  // The CQ value matches the default up to its zero byte, so only the flag and the length of 27
  // tell it from an untouched buffer. The last RQ value has its zero at offset 55: the 48 bytes
  // kept contain no zero, yet the value is still refused.
  const std::vector<Case> cases = {
      {"QM", "'00'x || 'QMB'", std::string("\0QMB", 4)},
      {"QM", "'QMB' || '00'x || 'x'", std::string("QMB\0x", 5)},
      {"QM", "'QMB' || '00'x", std::string("QMB\0", 4)},
      {"CQ", "'SYSTEM.ADMIN.COMMAND.QUEUE' || '00'x",
       std::string("SYSTEM.ADMIN.COMMAND.QUEUE\0", 27)},
      {"RQ", "'R' || '00'x || 'Q'", std::string("R\0Q", 3)},
      {"RQ", "copies('Q', 55) || '00'x", k48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tail) + " = " + c.value);
    // TO is set in every case, so a wait of 12 also shows that refusing a name does not stop the
    // later elements from being read.
    const std::string setup = "P." + std::string(c.tail) + " = " + c.value +
                              "; P.TO = '12' || '00'x || '34'";
    Result result = read_parameters(setup, "P.");
    ASSERT_EQ(result.run.start_code, 0);
    const std::string tail = c.tail;
    const zeph::RefusedName& qm = result.refused.queue_manager;
    const zeph::RefusedName& cq = result.refused.command_queue;
    const zeph::RefusedName& rq = result.refused.reply_queue;
    // Exactly the element under test is refused; the other two are unset here and must not be
    // flagged.
    EXPECT_EQ(qm.refused, tail == "QM");
    EXPECT_EQ(cq.refused, tail == "CQ");
    EXPECT_EQ(rq.refused, tail == "RQ");
    const zeph::RefusedName& refused = tail == "QM"   ? qm
                                       : tail == "CQ" ? cq
                                                      : rq;
    EXPECT_EQ(refused.length, c.named.size());
    const char* buffer = tail == "QM"   ? result.outputs.queue_manager
                         : tail == "CQ" ? result.outputs.command_queue
                                        : result.outputs.reply_queue;
    EXPECT_EQ(std::string(buffer, c.named.size()), c.named);
    EXPECT_EQ(result.outputs.wait, 12);
    EXPECT_TRUE(result.outputs.sentinels_kept());
  }
  // The rc line shows the value up to its zero byte, and its whole length.
  Result traced = read_parameters("P.QM = 'QMB' || '00'x || 'x'", "P.");
  // Guards the index below, which would run past the end if the trace had fewer than two lines.
  ASSERT_GE(lines_of(traced.run).size(), 2u);
  EXPECT_EQ(lines_of(traced.run)[1], "rc 0 P.QM ->QMB<- 3/5");
}

// A counted parameter is its length: "QMA" of "QMAB", the stem "P." of
// "P.X" (whose elements are then read, not those of P.X).
TEST(Parameters, CountedParameterIsNeverReadPastItsLength) {
  Result plain = run_counted("", "QMAB", 3);
  EXPECT_EQ(Outputs::name(plain.outputs.queue_manager), "QMA");
  // Building element names from all of "P.X" would read P.XQM and give WIDE, and treating the text
  // as a plain name would give "P.X". Both expected names here differ from the default, so neither
  // check can pass unless the call was made.
  Result stem = run_counted("P.QM = 'QMB'; P.XQM = 'WIDE'", "P.X", 2);
  EXPECT_EQ(Outputs::name(stem.outputs.queue_manager), "QMB");
  EXPECT_TRUE(none_refused(stem.refused));
}

TEST(Parameters, TraceLines) {
  struct Case {
    const char* label;
    std::string setup;
    std::string parameter;
    std::vector<std::string> expected;
  };
  // In an rc line the first number counts the characters shown between the arrows. The second is
  // not simply the value's full length: 60 characters in CQ give 60/48, and 700 digits in TO give
  // 600/601. Code 1 marks an unset element, whose value is its own name in upper case even when
  // the stem was given as "p."; code 4 marks truncation. P.TO set to 'P.TO' gives 0, because it
  // was really assigned.
  const std::vector<Case> cases = {
      {"plain name reads no element",
       "P.QM = 'NOT'",
       "QMA",
       {"Entering get_parms_from_stem ", "Queue Manager QMA"}},
      {"60-character plain name",
       "",
       k60,
       {"Entering get_parms_from_stem ", "Queue Manager " + k48}},
      {"QM and TO only",
       "P.QM = 'QMB'; P.TO = 10000",
       "p.",
       {"Entering get_parms_from_stem ", "rc 0 p.QM ->QMB<- 3/3",
        "rc 1 p.CQ ->P.CQ<- 4/4", "rc 1 p.RQ ->P.RQ<- 4/4",
        "rc 0 p.TO ->10000<- 5/5", "Leaving get_parms_from_stem "}},
      {"60-character CQ shows the whole value and 60/48",
       "P.CQ = '" + k60 + "'; P.RQ = ''; P.TO = 'P.TO'",
       "P.",
       {"Entering get_parms_from_stem ", "rc 1 P.QM ->P.QM<- 4/4",
        "rc 0 P.CQ ->" + k60 + "<- 60/48", "rc 0 P.RQ -><- 0/0",
        "rc 0 P.TO ->P.TO<- 4/4", "Leaving get_parms_from_stem "}},
      {"truncated TO",
       "P.QM = 'P.QMX'; P.CQ = 'C'; P.RQ = 'R'; P.TO = copies('1', 700)",
       "P.",
       {"Entering get_parms_from_stem ", "rc 0 P.QM ->P.QMX<- 5/5",
        "rc 0 P.CQ ->C<- 1/1", "rc 0 P.RQ ->R<- 1/1",
        "rc 4 P.TO ->" + std::string(600, '1') + "<- 600/601",
        "Leaving get_parms_from_stem "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result result = read_parameters(c.setup, c.parameter);
    ASSERT_EQ(result.run.start_code, 0);
    // Compares the whole list, so a missing, extra or reordered line fails.
    EXPECT_EQ(lines_of(result.run), c.expected);
  }
}

// Turns on the other components but not GV; the call still reads the stem and must write nothing.
TEST(Parameters, OnlyGvTraces) {
  Result result = read_parameters("P.QM = 'QMB'", "P.", "COM PV INIT TERM");
  ASSERT_EQ(result.run.start_code, 0);
  EXPECT_EQ(result.run.output, "");
}

TEST(Parameters, StemTextsUpTo597CharactersWork) {
  // Element names are the stem text and two letters: a stem of 597
  // characters gives names of 599, one of 598 names of 600, refused.
  const std::string stem597 = std::string(596, 'S') + ".";
  // 597 letters and the period make 598; two more letters make element names of 600, the first
  // length refused.
  const std::string stem598 = std::string(597, 'S') + ".";
  std::string setup;
  // Both stems get real values, so the defaults seen for the longer one come from the refusal and
  // not from unset elements.
  for (const std::string* stem : {&stem597, &stem598}) {
    // With a second argument, the VALUE built-in assigns to the variable whose name is passed as a
    // string. The newline ends each clause.
    setup += "call value " + rexx_quote(*stem + "QM") + ", 'LONGQM'\n";
    setup += "call value " + rexx_quote(*stem + "TO") + ", 42\n";
  }

  Result fits = read_parameters(setup, stem597);
  ASSERT_EQ(fits.run.start_code, 0);
  EXPECT_EQ(Outputs::name(fits.outputs.queue_manager), "LONGQM");
  EXPECT_EQ(fits.outputs.wait, 42);
  // The entering line, one rc line for each of the four elements, and the leaving line.
  EXPECT_EQ(lines_of(fits.run).size(), 6u);
  EXPECT_TRUE(none_refused(fits.refused));

  Result refused = read_parameters(setup, stem598);
  ASSERT_EQ(refused.run.start_code, 0);
  EXPECT_EQ(Outputs::name(refused.outputs.queue_manager), kDefaultQm);
  EXPECT_EQ(Outputs::name(refused.outputs.command_queue), kDefaultCq);
  EXPECT_EQ(Outputs::name(refused.outputs.reply_queue), kDefaultRq);
  EXPECT_EQ(refused.outputs.wait, kDefaultWait);
  EXPECT_TRUE(refused.outputs.sentinels_kept());
  // Refused, never taken for unset elements: the call would otherwise go to
  // the default queue manager.
  for (const zeph::RefusedName* name :
       {&refused.refused.queue_manager, &refused.refused.command_queue,
        &refused.refused.reply_queue}) {
    EXPECT_TRUE(name->refused);
    // Length 0 means that the buffer does not hold the refused name: it still holds the default,
    // unlike a refusal for a zero byte. Callers therefore have to test the flag before using the
    // buffer.
    EXPECT_EQ(name->length, 0u);
  }
  const std::string refusal = "Name too long, no request made: length 600";
  // One refusal for each of the four elements. The one for TO shows only here and in the unchanged
  // wait. The leaving line is still written, since the stem itself was accepted.
  EXPECT_EQ(lines_of(refused.run),
            (std::vector<std::string>{"Entering get_parms_from_stem ", refusal,
                                      refusal, refusal, refusal,
                                      "Leaving get_parms_from_stem "}));
}

}  // namespace
}  // namespace zeph_test
