#include "exchange/escape_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/pcf.h"

namespace zeph {
namespace {

int32_t field(const PcfArea& pcf, size_t offset) {
  return kx::pcf::read_int32(pcf + offset);
}

struct Built {
  size_t text_length;
  KXLONG message_length;
  std::vector<unsigned char> pcf;  // the whole area
};

Built build(const std::string& command) {
  static CommandTextArea text;
  static PcfArea pcf;
  Built built;
  built.text_length =
      prepare_command_text(command.data(), command.size(), text);
  built.message_length = build_escape_request(text, built.text_length, pcf);
  built.pcf.assign(pcf, pcf + sizeof pcf);
  return built;
}

TEST(EscapeRequest, LengthsFollowTheCommandLength) {
  struct Case {
    size_t command_length;
    size_t text_length;  // L
    KXLONG message_length;
  };
  const Case cases[] = {
      {1, 4, 76}, {2, 4, 76},         {3, 4, 76},         {7, 8, 80},
      {8, 8, 80}, {4997, 5000, 5072}, {4999, 5000, 5072}, {5000, 5000, 5072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_length);
    const std::string command(c.command_length, 'X');
    const Built built = build(command);
    EXPECT_EQ(built.text_length, c.text_length);
    EXPECT_EQ(built.message_length, c.message_length);
    const auto* pcf = built.pcf.data();
    EXPECT_EQ(kx::pcf::read_int32(pcf + 56),
              static_cast<int32_t>(c.text_length + 20));
    EXPECT_EQ(kx::pcf::read_int32(pcf + 68),
              static_cast<int32_t>(c.text_length));
    // The text, then the blanks, then zero bytes to the end of the area.
    EXPECT_EQ(std::string(pcf + 72, pcf + 72 + c.command_length), command);
    EXPECT_EQ(
        std::string(pcf + 72 + c.command_length, pcf + 72 + c.text_length),
        std::string(c.text_length - c.command_length, ' '));
    for (size_t i = 72 + c.text_length; i < kPcfAreaSize; ++i) {
      ASSERT_EQ(pcf[i], 0) << "offset " << i;
    }
  }
}

TEST(EscapeRequest, SevenByteCommandByteForByte) {
  const Built built = build("PING QM");
  ASSERT_EQ(built.message_length, 80);
  const unsigned char expected[80] = {
      // PCF header: command, 36, version 1, escape 38, sequence 1, last,
      // codes 0 and 0, 2 parameters.
      1, 0, 0, 0, 36, 0, 0, 0, 1, 0, 0, 0, 38, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
      // Integer parameter 1017 (0x3f9) = 1.
      3, 0, 0, 0, 16, 0, 0, 0, 0xf9, 0x03, 0, 0, 1, 0, 0, 0,
      // String parameter 3014 (0xbc6): length 28, CCSID 0, string length 8.
      4, 0, 0, 0, 28, 0, 0, 0, 0xc6, 0x0b, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 'P',
      'I', 'N', 'G', ' ', 'Q', 'M', ' '};
  EXPECT_EQ(memcmp(built.pcf.data(), expected, sizeof expected), 0);
}

// The package keeps its own PCF code (it sees only kx.h); its request must
// stay the one the platform's layout describes, which the command server
// reads.
TEST(EscapeRequest, IsThePlatformsEscapeRequest) {
  for (const std::string& command :
       {std::string("X"), std::string("PING QMGR"), std::string("ABCD"),
        std::string("AB\0CDEF", 7), std::string(4999, 'D'),
        std::string(5000, 'E')}) {
    SCOPED_TRACE(command.size());
    const Built built = build(command);
    const std::string expected = kx::pcf::escape_request(command);
    ASSERT_EQ(static_cast<size_t>(built.message_length), expected.size());
    EXPECT_EQ(std::string(built.pcf.begin(),
                          built.pcf.begin() + built.message_length),
              expected);
  }
}

TEST(EscapeRequest, TextWithAZeroByteIsSentWhole) {
  // Seven bytes, so one blank, appended behind the whole text: the zero byte
  // travels to the command server, which refuses it.
  const std::string command("AB\0CDEF", 7);
  const Built built = build(command);
  EXPECT_EQ(built.text_length, 8u);
  EXPECT_EQ(built.message_length, 80);
  const auto* pcf = built.pcf.data();
  EXPECT_EQ(std::string(pcf + 72, pcf + 81), std::string("AB\0CDEF \0", 9));
  EXPECT_EQ(kx::pcf::read_int32(pcf + 56), 28);
  EXPECT_EQ(kx::pcf::read_int32(pcf + 68), 8);
}

TEST(EscapeRequest, PreparedAreaIsZeroFilledBehindTheText) {
  CommandTextArea area;
  memset(area, 'Z', sizeof area);
  EXPECT_EQ(prepare_command_text("ABCDE", 5, area), 8u);
  EXPECT_EQ(std::string(area, 8), "ABCDE   ");
  for (size_t i = 8; i < sizeof area; ++i) ASSERT_EQ(area[i], '\0');
}

TEST(EscapeRequest, OverlongLengthsNeverOverrunTheAreas) {
  // The command function rejects these first; the areas still hold.
  const std::string command(6000, 'Y');
  CommandTextArea text;
  PcfArea pcf;
  EXPECT_EQ(prepare_command_text(command.data(), command.size(), text), 5000u);
  EXPECT_EQ(build_escape_request(text, 9999, pcf), 5072);
  EXPECT_EQ(field(pcf, 68), 5000);
}

}  // namespace
}  // namespace zeph
