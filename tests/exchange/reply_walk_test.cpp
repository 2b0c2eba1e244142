/*
 * Checks how a reply's parameter structures become stores into a REXX stem. A case builds reply
 * bytes with ReplyBuilder, walks them into a RecordingSink and compares the logged calls, in
 * order, with an expected list. The walk helper does this for stems named "R."; the last two tests
 * build their own stem, to vary its name or give its value an explicit length. Header reading and
 * element name composition are also tested directly. A ResponseStem pairs the stem's name, under
 * which the count is stored, with its value, from which element names are composed.
 */
#include "exchange/reply_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcf_builder.h"
#include "recording_sink.h"

namespace zeph {
namespace {

using testing::RecordingSink;
using testing::ReplyBuilder;
using testing::rx;
using Calls = std::vector<std::string>;

struct Walked {
  WalkEnd end;
  Calls calls;
};

// Walks the reply from a heap copy of exactly its bytes, so that the
// sanitizers see any read past the received data.
Walked walk(const std::vector<unsigned char>& reply, int32_t message = 1,
            const char* stem_value = "R.") {
  // A vector shrunk by resize, as in the short data test, keeps its larger allocation, so a read
  // past its size could go unnoticed there. The fresh copy does not inherit that spare room.
  std::vector<unsigned char> copy(reply);
  RecordingSink sink;
  const ResponseStem stem{rx("R."), rx(stem_value)};
  const WalkEnd end =
      walk_reply_parameters(copy.data(), copy.size(), message, stem, sink);
  return {end, sink.calls};
}

TEST(ReplyWalk, StoresEveryStringUnderTheReplyNumber) {
  struct Case {
    const char* name;
    std::vector<unsigned char> reply;
    int32_t message;
    Calls calls;
  };
  // Each stored string logs a count call and then a set call, both carrying the message number.
  // Two strings in one reply therefore write the same element twice, and the later one remains.
  // The list case has width 4, so "AAA" arrives as "AAA " with its padding blank.
  const Case cases[] = {
      {"one string, trailing blanks kept",
       ReplyBuilder(1, 1).integer(1017, 1).string("KX0001I done  ").bytes(),
       3,
       {"count R. 3", "set R.3=KX0001I done  "}},
      {"integers only store nothing",
       ReplyBuilder(1, 0).integer(1017, 1).integer(7, 8).bytes(),
       1,
       {}},
      {"two strings: both stored, the second last",
       ReplyBuilder(1, 1).string("first").string("second").bytes(),
       2,
       {"count R. 2", "set R.2=first", "count R. 2", "set R.2=second"}},
      {"empty string stores an empty value",
       ReplyBuilder(1, 1).string("").bytes(),
       1,
       {"count R. 1", "set R.1="}},
      {"string list: first string only, with the list's length",
       ReplyBuilder(1, 1).string_list({"AAA", "BBB", "CCC"}, 4).bytes(),
       5,
       {"count R. 5", "set R.5=AAA "}},
      {"empty string list stores nothing",
       ReplyBuilder(1, 1).string_list({}, 4).bytes(),
       1,
       {}},
      {"unknown type skipped by its length",
       ReplyBuilder(1, 1).raw(20, 12, {99}).string("after").bytes(),
       1,
       {"count R. 1", "set R.1=after"}},
      {"integer lists store nothing",
       ReplyBuilder(1, 1)
           .integer_list(5, {})
           .integer_list(6, {1, 2, 3})
           .string("x")
           .bytes(),
       1,
       {"count R. 1", "set R.1=x"}},
      {"no parameters", ReplyBuilder(1, 1).bytes(), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked walked = walk(c.reply, c.message);
    EXPECT_EQ(walked.end, WalkEnd::kComplete);
    EXPECT_EQ(walked.calls, c.calls);
  }
}

// Two kinds of damage are told apart. A bad structure length leaves no way to find the next
// structure, so the walk ends with kStopped, and strings already stored stay stored. Bad contents
// inside a usable length cost only that structure: the walk goes on to "ok" and ends with
// kComplete.
TEST(ReplyWalk, MalformedStructuresNeverLeadOutsideTheData) {
  struct Case {
    const char* name;
    std::vector<unsigned char> reply;
    WalkEnd end;
    Calls calls;
  };
  // In the raw rows the length covers 8 bytes of type and length, then the integers. The string
  // list row has 24 = 8 + 4 * 4, which leaves no byte for the string it announces; the integer
  // list row has 16 = 8 + 2 * 4, yet claims 1000 integers.
  const Case cases[] = {
      {"count above the structures present",
       ReplyBuilder(1, 1).string("a").parameter_count(5).bytes(),
       WalkEnd::kStopped,
       {"count R. 1", "set R.1=a"}},
      {"huge count",
       ReplyBuilder(1, 1).parameter_count(0x7fffffff).bytes(),
       WalkEnd::kStopped,
       {}},
      {"negative count walks nothing",
       ReplyBuilder(1, 1).string("a").parameter_count(-1).bytes(),
       WalkEnd::kComplete,
       {}},
      {"structure length under 8 stops",
       ReplyBuilder(1, 1).raw(20, 4).string("b").bytes(),
       WalkEnd::kStopped,
       {}},
      {"structure length 0 stops (no endless walk)",
       ReplyBuilder(1, 1).raw(3, 0).parameter_count(1000).bytes(),
       WalkEnd::kStopped,
       {}},
      {"structure length past the data stops",
       ReplyBuilder(1, 1).string("c").raw(4, 4000, {}, false).bytes(),
       WalkEnd::kStopped,
       {"count R. 1", "set R.1=c"}},
      {"negative structure length stops",
       ReplyBuilder(1, 1).raw(4, -8).bytes(),
       WalkEnd::kStopped,
       {}},
      {"string length past its structure skips it",
       ReplyBuilder(1, 1).string("abcd", 24, 100).string("ok").bytes(),
       WalkEnd::kComplete,
       {"count R. 1", "set R.1=ok"}},
      {"negative string length skips it",
       ReplyBuilder(1, 1).string("abcd", 24, -4).string("ok").bytes(),
       WalkEnd::kComplete,
       {"count R. 1", "set R.1=ok"}},
      {"string structure too short for its fields skips it",
       ReplyBuilder(1, 1).raw(4, 12, {3014}).string("ok").bytes(),
       WalkEnd::kComplete,
       {"count R. 1", "set R.1=ok"}},
      {"integer list longer than its structure skips it",
       ReplyBuilder(1, 1).raw(5, 16, {7, 1000}).string("ok").bytes(),
       WalkEnd::kComplete,
       {"count R. 1", "set R.1=ok"}},
      {"string list string past its structure skips it",
       ReplyBuilder(1, 1).raw(6, 24, {3000, 0, 1, 4}).string("ok").bytes(),
       WalkEnd::kComplete,
       {"count R. 1", "set R.1=ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked walked = walk(c.reply);
    EXPECT_EQ(walked.end, c.end);
    EXPECT_EQ(walked.calls, c.calls);
  }
}

TEST(ReplyWalk, ShortOrEmptyDataWalksNothing) {
  // Size 0 also covers an empty vector, whose data pointer may be null. At 35 bytes the header is
  // still incomplete, so its count must read as 0 although the builder wrote one string.
  for (size_t size : {0u, 8u, 35u}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> reply =
        ReplyBuilder(1, 1).string("gone").bytes();
    reply.resize(size);
    EXPECT_EQ(walk(reply).calls, Calls{});
    const ReplyHeader header = read_reply_header(reply.data(), reply.size());
    EXPECT_EQ(header.parameter_count, 0);
  }
}

TEST(ReplyWalk, HeaderFields) {
  const auto reply = ReplyBuilder(7, 1, 3008).string("x").string("y").bytes();
  const ReplyHeader header = read_reply_header(reply.data(), reply.size());
  EXPECT_EQ(header.sequence_number, 7);
  EXPECT_EQ(header.control, 1);
  EXPECT_EQ(header.reason_code, 3008);
  EXPECT_EQ(header.parameter_count, 2);
}

TEST(ReplyWalk, ElementNamesUpTo99CharactersAndNoLonger) {
  struct Case {
    std::string prefix;
    int32_t message;
    const char* expected;  // nullptr: refused
  };
  const std::string p97(97, 'S');
  const std::string p98(98, 'S');
  // The number's digits count towards the limit: 97 + 3 and 98 + 2 both make 100 characters, one
  // too many. An empty prefix is accepted here and gives just the number.
  const Case cases[] = {
      {"R.", 1, "R.1"},
      {"", 12, "12"},
      {p97, 123, nullptr},
      {p98, 10, nullptr},
      {std::string(200, 'S'), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.size());
    char area[kElementNameAreaSize];
    const size_t length =
        compose_element_name(rx(c.prefix.c_str()), c.message, area);
    if (c.expected == nullptr) {
      EXPECT_EQ(length, 0u);
      // A refusal must also leave an empty string in the area, not a partly written name.
      EXPECT_EQ(area[0], '\0');
    } else {
      EXPECT_EQ(std::string(area, length), c.expected);
      EXPECT_EQ(area[length], '\0');
    }
  }
  char area[kElementNameAreaSize];
  // The longest names that fit: 97 + 1 = 98 and 98 + 1 = 99, the latter with its terminating zero
  // at index 99.
  EXPECT_EQ(compose_element_name(rx(p97.c_str()), 9, area), 98u);
  EXPECT_EQ(compose_element_name(rx(p98.c_str()), 9, area), 99u);
  EXPECT_EQ(area[99], '\0');
  // The value ends at its length.
  RXSTRING counted = rx("STEM.XYZ");
  // Only "STEM." counts now, so appending 4 gives the six characters "STEM.4".
  counted.strlength = 5;
  EXPECT_EQ(compose_element_name(counted, 4, area), 6u);
  EXPECT_STREQ(area, "STEM.4");
  // A null value is refused, unlike the empty prefix above.
  EXPECT_EQ(compose_element_name(rx(nullptr), 4, area), 0u);
}

TEST(ReplyWalk, RefusedNameStoresNeitherCountNorElement) {
  // 99 characters and the digit 1 make 100, so the name is refused. The count would go under the
  // valid name "R.", so the element name has to be settled before the count is stored.
  const std::string long_prefix(99, 'S');
  const auto reply = ReplyBuilder(1, 1).string("text").bytes();
  EXPECT_EQ(walk(reply, 1, long_prefix.c_str()).calls, Calls{});
}

// Only names that are REXX variable symbols are stored: a stem with a value
// of its own composes its element names from that value, and Regina would
// store under "2" or "a b2" as readily as under "S.2".
TEST(ReplyWalk, StoresOnlyUnderVariableSymbols) {
  struct Case {
    const char* stem_name;
    const char* stem_value;  // nullptr: the interpreter fetched nothing
    Calls calls;
  };
  // Both halves of the stem must pass. "R-S." is refused although its value "R." would give the
  // valid name R.2, and an empty value is refused because the composed name "2" starts with a
  // digit.
  const Case cases[] = {
      {"R.", "R.", {"count R. 2", "set R.2=text"}},
      {"X", "X", {"count X 2", "set X2=text"}},
      {"R.", "S.", {"count R. 2", "set S.2=text"}},
      {"R.", "#S.@", {"count R. 2", "set #S.@2=text"}},
      {"R.", "", {}},
      {"R.", "a b", {}},
      {"R.", "1.", {}},
      {"R.", "<text>", {}},
      {"A B.", nullptr, {}},
      {"1.", "1.", {}},
      {"R-S.", "R.", {}},
  };
  const auto reply = ReplyBuilder(1, 1).string("text").bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stem_name) + " = " +
                 (c.stem_value ? c.stem_value : "<null>"));
    std::vector<unsigned char> copy(reply);
    RecordingSink sink;
    const ResponseStem stem{rx(c.stem_name), rx(c.stem_value)};
    walk_reply_parameters(copy.data(), copy.size(), 2, stem, sink);
    EXPECT_EQ(sink.calls, c.calls);
  }
}

// A stem value holding a zero byte is not cut there: the name keeps it and
// is refused, so neither S.2 nor any other shorter name is stored under.
TEST(ReplyWalk, StemValueHoldingAZeroByteStoresNothing) {
  const auto reply = ReplyBuilder(1, 1).string("text").bytes();
  // The explicit lengths matter: built from the literal alone, each string would end at its first
  // zero byte.
  for (const std::string& value :
       {std::string("\0S.", 3), std::string("S.\0Z", 4),
        std::string("S.\0", 3)}) {
    SCOPED_TRACE(value.size());
    RXSTRING counted;
    counted.strlength = value.size();
    counted.strptr = const_cast<char*>(value.data());
    char area[kElementNameAreaSize];
    // Composition itself succeeds, adding one digit to the value, so the refusal checked below
    // comes from the walk. The assertion stops the test before the next line reads the area by an
    // unconfirmed length.
    ASSERT_EQ(compose_element_name(counted, 2, area), value.size() + 1);
    EXPECT_EQ(std::string(area, value.size() + 1), value + "2");

    std::vector<unsigned char> copy(reply);
    RecordingSink sink;
    const ResponseStem stem{rx("R."), counted};
    walk_reply_parameters(copy.data(), copy.size(), 2, stem, sink);
    EXPECT_EQ(sink.calls, Calls{});
  }
}

}  // namespace
}  // namespace zeph
