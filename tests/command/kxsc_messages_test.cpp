// What kxsc sends and how it reads the command server's replies: the
// request byte for byte, every line of a well-formed reply as it came, and
// a reply that cannot be read whole refused. The command server never sends
// a malformed reply, so these replies are made here.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/pcf.h"
#include "messages.h"

namespace {

// Little-endian 32-bit integers, written out independently of pcf.h.
std::string ints(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  return out;
}

// A response header with `count` parameters.
std::string header(int32_t control, int32_t cc, int32_t count) {
  return ints({2, 36, 1, 38, 1, control, cc, cc == 0 ? 0 : 3008, count});
}

TEST(KxscMessages, TheRequestIsThePackagesEscapeRequest) {
  for (size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 4999u, 5000u, 32767u, 32768u}) {
    SCOPED_TRACE(size);
    std::string command(size, 'Q');
    if (size > 2) command[1] = '\0';  // sent as it is, like every byte
    std::string text = command;
    text.append((4 - size % 4) % 4, ' ');
    const auto length = static_cast<int32_t>(text.size());
    const std::string expected = ints({1, 36, 1, 38, 1, 1, 0, 0, 2,  // header
                                       3, 16, 1017, 1,  // escape type
                                       4, 20 + length, 3014, 0, length}) +
                                 text;
    EXPECT_EQ(kxsc::request_data(command), expected);
    EXPECT_EQ(kxsc::request_data(command), kx::pcf::escape_request(command));
  }
}

TEST(KxscMessages, EveryLineOfAWellFormedReplyIsKeptAsItCame) {
  const struct {
    const char* name;
    std::string data;
    int32_t completion_code;
    bool last;
    std::vector<std::string> lines;
  } rows[] = {
      {"as the command server sends it",
       kx::pcf::escape_response(1, true, 0, 0, "KX0001I Queue manager QM1."),
       0,
       true,
       {"KX0001I Queue manager QM1."}},
      {"more to come, failed",
       kx::pcf::escape_response(2, false, 2, 3008, ""),
       2,
       false,
       {""}},
      {"blanks inside the string length are the line's",
       header(1, 0, 2) + ints({3, 16, 1017, 1, 4, 28, 3014, 0, 8}) + "line 3  ",
       0,
       true,
       {"line 3  "}},
      {"padding behind the string length is not",
       header(1, 0, 1) + ints({4, 28, 3014, 0, 5}) + "line5xyz",
       0,
       true,
       {"line5"}},
      {"two strings, two lines",
       header(0, 0, 2) + ints({4, 24, 3014, 0, 1}) + "a   " +
           ints({4, 24, 3014, 0, 4}) + "bcde",
       0,
       false,
       {"a", "bcde"}},
      {"other structures stepped over",
       header(1, 0, 3) + ints({5, 20, 1, 1, 7}) + ints({3, 20, 1, 2, 0}) +
           ints({4, 24, 3014, 0, 2}) + "ok  ",
       0,
       true,
       {"ok"}},
      {"no parameters", header(1, 0, 0), 0, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kxsc::Reply reply;
    ASSERT_TRUE(kxsc::read_reply(row.data, &reply));
    EXPECT_EQ(reply.completion_code, row.completion_code);
    EXPECT_EQ(reply.last, row.last);
    EXPECT_EQ(reply.lines, row.lines);
  }
}

TEST(KxscMessages, AReplyThatCannotBeReadWholeIsRefused) {
  const std::string line = ints({4, 24, 3014, 0, 4}) + "kept";
  const struct {
    const char* name;
    std::string data;
  } rows[] = {
      {"empty", ""},
      {"shorter than its header", header(1, 0, 0).substr(0, 35)},
      {"fewer parameters than counted", header(1, 0, 2) + line},
      {"a part of a structure", header(1, 0, 2) + line + ints({3})},
      {"structure length below 8", header(1, 0, 2) + line + ints({9, 4})},
      {"structure past the end", header(1, 0, 2) + line + ints({3, 20, 1, 1})},
      // Its value cannot be there: skipping it would hide what the command
      // server meant to say.
      {"integer shorter than 16 bytes",
       header(1, 0, 2) + ints({3, 12, 1017}) + line},
      {"string shorter than 20 bytes",
       header(1, 0, 2) + line + ints({4, 16, 3014, 0})},
      {"negative string length",
       header(1, 0, 2) + line + ints({4, 24, 3014, 0, -1}) + "abcd"},
      {"string past its structure",
       header(1, 0, 2) + line + ints({4, 24, 3014, 0, 5}) + "abcd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kxsc::Reply reply;
    reply.completion_code = 7;
    reply.lines = {"before"};
    EXPECT_FALSE(kxsc::read_reply(row.data, &reply));
    EXPECT_EQ(reply.completion_code, 7);
    EXPECT_FALSE(reply.last);
    EXPECT_EQ(reply.lines, std::vector<std::string>{"before"});
  }
}

}  // namespace
