// Trace lines of the request building and of the reply walk, written inside
// a real Regina program (its COM trace switch on) and captured from
// standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/prefix.h"
#include "exchange/escape_request.h"
#include "exchange/reply_walk.h"
#include "pcf_builder.h"
#include "recording_sink.h"
#include "rexx_embed.h"

namespace zeph {
namespace {

using Lines = std::vector<std::string>;
using testing::RecordingSink;
using testing::ReplyBuilder;
using testing::rx;

// REXX source, not a setting: traced() puts it in front of the call, so it has to end with its own
// newline. Passing "" instead runs the same body with the trace off.
const std::string kTraceOn = ZEPH_PREFIX_TEXT "TRACE = 'COM'\n";

// Runs `body` inside a REXX call with the COM trace on; returns its lines.
template <typename Body>
Lines traced(Body body, const std::string& setup = kTraceOn) {
  const zeph_test::RexxRun run = zeph_test::run_rexx(
      setup + "call TESTFN\n", [&](zeph_test::RexxCall&) { body(); });
  EXPECT_EQ(run.start_code, 0);
  return zeph_test::split_lines(run.output);
}

TEST(ExchangeTrace, BuildingTheRequest) {
  static CommandTextArea text;
  static PcfArea pcf;
  // The length is 12, as 9 bytes are padded to a multiple of 4. It is prepared outside traced() so
  // that the first run captures the building alone.
  const size_t length = prepare_command_text("PING QMGR", 9, text);
  EXPECT_EQ(traced([&] { build_escape_request(text, length, pcf); }),
            (Lines{"Now building the PCF area"}));
  // Preparing writes nothing, and nothing is written with the trace off.
  EXPECT_EQ(traced([&] { prepare_command_text("X", 1, text); }), Lines{});
  EXPECT_EQ(traced([&] { build_escape_request(text, length, pcf); }, ""),
            Lines{});
}

TEST(ExchangeTrace, WalkingAReply) {
  // Covers each way a structure is treated: a single integer, an empty list that leaves no line, a
  // list with a negative value, a string that is stored, a malformed structure whose length of 20
  // still leads to the next one, and a length of 4, too short for its own type and length fields,
  // which ends the walk.
  const auto reply = ReplyBuilder(1, 1)
                         .integer(1017, 1)
                         .integer_list(7, {})
                         .integer_list(8, {10, -2, 30})
                         .string("stored")
                         .raw(6, 20)
                         .raw(4, 4)
                         .bytes();
  std::vector<unsigned char> copy(reply);
  RecordingSink sink;
  const ResponseStem stem{rx("R."), rx("R.")};
  const Lines lines = traced(
      [&] { walk_reply_parameters(copy.data(), copy.size(), 1, stem, sink); });
  // The last structure is only its 8 bytes of type and length, and the one before it takes 20. In
  // a reply of 152 bytes that gives offsets 144 and 124.
  const size_t stopped_at = reply.size() - 8;
  const size_t skipped_at = stopped_at - 20;
  EXPECT_EQ(lines, (Lines{
                       " Integer Parm 1017 Value 1",
                       " Integer parm 8 Values ",
                       "10",
                       "-2",
                       "30",
                       " Malformed parm at offset " +
                           std::to_string(skipped_at) + " skipped",
                       "Malformed reply: parm walk stopped at offset " +
                           std::to_string(stopped_at),
                   }));
  // The string comes before the malformed structures, and stopping the walk does not undo its
  // store.
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"count R. 1", "set R.1=stored"}));
}

TEST(ExchangeTrace, ARefusedElementNameIsTraced) {
  const auto reply = ReplyBuilder(1, 1).string("text").bytes();
  std::vector<unsigned char> copy(reply);
  RecordingSink sink;
  // With the two digits of message number 12 the element name would have 101 characters. The
  // string has to outlive the stem, since rx() keeps only a pointer to it.
  const std::string long_value(99, 'S');
  const ResponseStem stem{rx("R."), rx(long_value.c_str())};
  EXPECT_EQ(traced([&] {
              walk_reply_parameters(copy.data(), copy.size(), 12, stem, sink);
            }),
            (Lines{"Response element name too long: message 12 not stored"}));
  EXPECT_TRUE(sink.calls.empty());
}

TEST(ExchangeTrace, ARefusedNameSaysWhichNameWasRefused) {
  // The element name is the stem's value followed by the message number: an empty value gives "3",
  // "a b" gives "a b3". The first two cases are refused on the stem name itself, the other two on
  // the element name built from the value.
  struct Case {
    const char* stem_name;
    const char* stem_value;  // nullptr: the interpreter fetched nothing
    const char* line;
  };
  const Case cases[] = {
      {"A B.", nullptr,
       "Response stem name A B. refused: message 3 not stored"},
      {"1.", "1.", "Response stem name 1. refused: message 3 not stored"},
      {"R.", "", "Response element name 3 refused: message 3 not stored"},
      {"R.", "a b", "Response element name a b3 refused: message 3 not stored"},
  };
  const auto reply = ReplyBuilder(1, 1).string("text").bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<unsigned char> copy(reply);
    RecordingSink sink;
    const ResponseStem stem{rx(c.stem_name), rx(c.stem_value)};
    EXPECT_EQ(traced([&] {
                walk_reply_parameters(copy.data(), copy.size(), 3, stem, sink);
              }),
              (Lines{c.line}));
    // The count is missing too, so both names are checked before anything is stored.
    EXPECT_TRUE(sink.calls.empty());
  }
}

}  // namespace
}  // namespace zeph
