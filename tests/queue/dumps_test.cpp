/*
 * Checks, character by character, the text that four dump functions write to a stream for an
 * object descriptor, get options, put options and a message descriptor. Each field is one line: a
 * label, the plain value, then the value in hex between angle brackets. Small templates build an
 * all-zero record and capture a dump as a string, which is then compared whole or split into
 * lines. Hex digits are not padded, so a zero byte is one 0 and the width of a hex part depends on
 * the data. The last tests cover what a dump does to the stream's number base and to the record.
 */
#include "queue/dumps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace zeph {
namespace {

// The newlines are dropped, and one at the very end adds no empty line: "a\nb\n" and "a\nb" both
// give a and b, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Record is deduced from both the function and the argument, so a dumper cannot be paired with a
// record of another type.
template <typename Record>
std::string dump(std::ostream& (*dumper)(std::ostream&, const Record&),
                 const Record& record) {
  std::ostringstream out;
  dumper(out, record);
  return out.str();
}

// Unlike the _DEFAULT initialisers, this clears the structure id and the version too, so a dump of
// it shows no default value.
template <typename Record>
Record zeroed() {
  Record record;
  memset(&record, 0, sizeof record);
  return record;
}

// NUL bytes written as the plain form of a character field.
std::string nuls(size_t count) { return std::string(count, '\0'); }

TEST(Dumps, LineCountsAndEveryLineEndsInBlankAndNewline) {
  struct Case {
    const char* name;
    std::string text;
    size_t lines;
  };
  // The dumps are made while the table is built. The counts are one line per field, with the
  // structure id on the first line beside the record's name.
  const Case cases[] = {
      {"KXOD", dump(dump_object_descriptor, zeroed<KXOD>()), 7},
      {"KXGMO", dump(dump_get_options, zeroed<KXGMO>()), 7},
      {"KXPMO", dump(dump_put_options, zeroed<KXPMO>()), 10},
      {"KXMD", dump(dump_message_descriptor, zeroed<KXMD>()), 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.empty());
    EXPECT_EQ(c.text.back(), '\n');
    const auto lines = lines_of(c.text);
    EXPECT_EQ(lines.size(), c.lines);
    for (const auto& line : lines) {
      // Needed before the substr below: on a shorter line, size() - 2 would wrap round to a huge
      // position and substr would throw.
      ASSERT_GE(line.size(), 2u);
      EXPECT_EQ(line.substr(line.size() - 2), "> ") << line;
    }
  }
}

TEST(Dumps, AllZeroObjectDescriptorWholeDump) {
  // The NULs come from nuls() because a literal with \0 in it would end there when converted to a
  // string. In hex each NUL is a single 0, so a name of 48 bytes gives 48 digits, not 96.
  const std::string expected =
      "KXOD Structid        :" + nuls(4) + " <0000> \n" +
      "     Version         :0 <0> \n" + "     ObjectType      :0 <0> \n" +
      "     ObjectName      :" + nuls(48) + " <" + std::string(48, '0') +
      "> \n" + "     ObjectQMgrName  :" + nuls(48) + " <" +
      std::string(48, '0') + "> \n" + "     DynamicQName    :" + nuls(48) +
      " <" + std::string(48, '0') + "> \n" +
      "     AlternateUserId :" + nuls(12) + " <" + std::string(12, '0') +
      "> \n";
  EXPECT_EQ(dump(dump_object_descriptor, zeroed<KXOD>()), expected);
}

TEST(Dumps, ObjectDescriptorWithNulPaddedNames) {
  KXOD od = KXOD_DEFAULT;
  memcpy(od.ObjectName, "Q1", 2);
  memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  const auto lines = lines_of(dump(dump_object_descriptor, od));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "KXOD Structid        :OD   <4f442020> ");
  EXPECT_EQ(lines[1], "     Version         :1 <1> ");
  EXPECT_EQ(lines[2], "     ObjectType      :1 <1> ");
  // Q is 51 and 1 is 31. The 46 bytes after them are NULs, printed as they are and not cut off at
  // the first one.
  EXPECT_EQ(lines[3], "     ObjectName      :Q1" + nuls(46) + " <5131" +
                          std::string(46, '0') + "> ");
  // The lambda repeats "20", the hex of a blank, twelve times, since the string constructor that
  // takes a count repeats only a single character.
  EXPECT_EQ(
      lines[6], "     AlternateUserId :" + std::string(12, ' ') + " <" + [] {
        std::string s;
        for (int i = 0; i < 12; ++i) s += "20";
        return s;
      }() + "> ");
}

TEST(Dumps, GetOptionsWholeDump) {
  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = 0x2060;
  gmo.WaitInterval = -1;
  gmo.Signal1 = 255;
  // Written as a subtraction because 2147483648 does not fit in an int, so the lowest value cannot
  // be written as one int literal.
  gmo.Signal2 = -2147483647 - 1;
  memcpy(gmo.ResolvedQName, "A\x01\x7f\x80\xc3\xff", 6);
  // Negative integers appear in hex as 32-bit two's complement, so -1 is ffffffff. In a character
  // field, bytes from 80 up are sign-extended to four digits: 41, 1, 7f, ff80, ffc3, ffff run
  // together as 4117fff80ffc3ffff. Byte fields behave differently, as the message descriptor test
  // shows.
  const std::string expected =
      "KXGMO Structid        :GMO  <474d4f20> \n"
      "      Version         :1 <1> \n"
      "      Options         :8288 <2060> \n"
      "      WaitInterval    :-1 <ffffffff> \n"
      "      Signal1         :255 <ff> \n"
      "      Signal2         :-2147483648 <80000000> \n"
      "      ResolvedQName   :A\x01\x7f\x80\xc3\xff" +
      nuls(42) + " <4117fff80ffc3ffff" + std::string(42, '0') + "> \n";
  EXPECT_EQ(dump(dump_get_options, gmo), expected);
}

TEST(Dumps, PutOptionsLabelsAndValues) {
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options = 8228;
  pmo.Timeout = 16;
  pmo.Context = 2;
  pmo.KnownDestCount = 3;
  pmo.UnknownDestCount = 4;
  pmo.InvalidDestCount = -5;
  memset(pmo.ResolvedQName, ' ', sizeof pmo.ResolvedQName);
  const auto lines = lines_of(dump(dump_put_options, pmo));
  ASSERT_EQ(lines.size(), 10u);
  const char* expected[] = {
      "KXPMO Structid        :PMO  <504d4f20> ",
      "      Version         :1 <1> ",
      "      Options         :8228 <2024> ",
      "      Timeout         :16 <10> ",
      "      Context         :2 <2> ",
      "      KnownDestCount  :3 <3> ",
      "      UnknownDestCount:4 <4> ",
      "      InvalidDestCount:-5 <fffffffb> ",
  };
  // The two 48-byte names that follow are checked on their own, one filled with blanks and one
  // left as NULs, because their text is built at run time.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(lines[i], expected[i]);
  std::string blanks_hex;
  for (int i = 0; i < 48; ++i) blanks_hex += "20";
  EXPECT_EQ(lines[8], "      ResolvedQName   :" + std::string(48, ' ') + " <" +
                          blanks_hex + "> ");
  EXPECT_EQ(lines[9], "      ResolvedQMgrName:" + nuls(48) + " <" +
                          std::string(48, '0') + "> ");
}

TEST(Dumps, MessageDescriptorLabelsAndByteFields) {
  KXMD md = KXMD_DEFAULT;
  memcpy(md.Format, "KXADMIN ", 8);
  md.MsgId[0] = 0xc3;
  md.MsgId[1] = 0x0b;
  md.MsgId[23] = 0xff;
  md.CorrelId[0] = 0x10;
  md.AccountingToken[31] = 0x01;
  md.PutApplType = 6;
  const auto lines = lines_of(dump(dump_message_descriptor, md));
  ASSERT_EQ(lines.size(), 24u);
  const char* labels[] = {
      "KXMD  Structid        :", "      Version         :",
      "      Report          :", "      MsgType         :",
      "      Expiry          :", "      Feedback        :",
      "      Encoding        :", "      CodedCharSetId  :",
      "      Format          :", "      Priority        :",
      "      Persistence     :", "      MsgId           :",
      "      CorrelId        :", "      BackoutCount    :",
      "      ReplyToQ        :", "      ReplyToQMgr     :",
      "      UserIdentifier  :", "      AccountingToken :",
      "      ApplIdentityData:", "      PutApplType     :",
      "      PutApplName     :", "      PutDate         :",
      "      PutTime         :", "      ApplOriginData  :",
  };
  // Only the label is compared here, up to its colon. This fixes the order of all 24 fields, while
  // the values of chosen lines are checked below.
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(lines[i].compare(0, strlen(labels[i]), labels[i]), 0)
        << "line " << i + 1 << ": " << lines[i];
  }
  EXPECT_EQ(lines[0], "KXMD  Structid        :MD   <4d442020> ");
  EXPECT_EQ(lines[4], "      Expiry          :-1 <ffffffff> ");
  EXPECT_EQ(lines[6], "      Encoding        :546 <222> ");
  EXPECT_EQ(lines[8], "      Format          :KXADMIN  <4b5841444d494e20> ");
  // Byte fields: 0 to ff per byte, never widened.
  EXPECT_EQ(lines[11], std::string("      MsgId           :") + "\xc3\x0b" +
                           nuls(21) + "\xff" + " <c3b" + std::string(21, '0') +
                           "ff> ");
  EXPECT_EQ(lines[12], "      CorrelId        :\x10" + nuls(23) + " <10" +
                           std::string(23, '0') + "> ");
  EXPECT_EQ(lines[17], "      AccountingToken :" + nuls(31) + "\x01" + " <" +
                           std::string(31, '0') + "1> ");
  EXPECT_EQ(lines[19], "      PutApplType     :6 <6> ");
}

TEST(Dumps, AllZeroMessageDescriptorPrintsZeroEverywhere) {
  const auto lines = lines_of(dump(dump_message_descriptor, zeroed<KXMD>()));
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "KXMD  Structid        :" + nuls(4) + " <0000> ");
  // Indexes from 0 of the lines that hold integers. The others hold character or byte fields,
  // whose NULs would not read as "0 <0>".
  const size_t integer_lines[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 13, 19};
  for (size_t i : integer_lines) {
    // Skips the six columns before the label, the 16 of the label and the colon, so the value
    // starts at column 23.
    EXPECT_EQ(lines[i].substr(23), "0 <0> ") << "line " << i + 1;
  }
}

TEST(Dumps, StreamIsDecimalAfterEachDumpWhateverItWasBefore) {
  KXGMO gmo = zeroed<KXGMO>();
  gmo.Options = 0x2060;
  std::ostringstream out;
  // With these flags left in force, 8288 would come out as 0X2060 in the plain part. The dump must
  // set its own base for both parts.
  out << std::hex << std::uppercase << std::showbase;
  dump_get_options(out, gmo);
  // The second dump starts from the state the first one left, and 255 is written through the
  // returned stream. That makes 7 + 7 + 1 lines: the second Options line is at 7 + 2 = 9, and 255,
  // with no newline, is the last.
  dump_get_options(out, gmo) << 255;
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[2], "      Options         :8288 <2060> ");
  EXPECT_EQ(lines[9], "      Options         :8288 <2060> ");
  EXPECT_EQ(lines[14], "255");
  EXPECT_TRUE((out.flags() & std::ios_base::basefield) == std::ios_base::dec);
}

TEST(Dumps, ReturnsTheSameStreamAndLeavesTheRecordAlone) {
  KXPMO pmo = zeroed<KXPMO>();
  pmo.Options = 7;
  const KXPMO before = pmo;
  std::ostringstream out;
  std::ostream& returned = dump_put_options(out, pmo);
  // The addresses are compared: the result must be the caller's own stream, so that output can be
  // chained after a dump.
  EXPECT_EQ(&returned, &out);
  EXPECT_EQ(memcmp(&before, &pmo, sizeof pmo), 0);
}

}  // namespace
}  // namespace zeph
