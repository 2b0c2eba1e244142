// The PCF layout that the command server, the tests and the benchmarks
// share: the escape request and response byte for byte, and the parameter
// reader on every way a structure can be malformed.
#include "common/pcf.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

// Checks the builders and the reader of escape messages against integers spelled out by hand, so
// that a change to the shared layout cannot shift both sides of a comparison at once. The builder
// tests compare whole messages; the reader test feeds single structures to next_parameter, which
// moves an offset from one structure to the next. The last test joins the two by walking a built
// response to its end. The function declared here is compiled as C, so it needs C linkage to be
// found, and it fills a buffer of KXPCF_HEADER_LENGTH bytes.
extern "C" void kx_c_escape_header(unsigned char out[KXPCF_HEADER_LENGTH]);

namespace kx::pcf {
namespace {

// Little-endian 32-bit integers, written out independently of pcf.h.
std::string ints(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) {
    // Made unsigned so that the shifts work on the plain bit pattern: -1 gives four bytes of 0xff.
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  return out;
}

// A text structure has 20 fixed bytes before its text. \"PING QM\" has 7 characters and is padded
// to 8, hence the length 28 and the string length 8.
TEST(Pcf, EscapeRequestIsTheRequestThePackageSends) {
  // The text is padded with blanks first, and the string length counts them.
  EXPECT_EQ(escape_request("PING QM"),
            ints({1, 36, 1, 38, 1, 1, 0, 0, 2,  // header
                  3, 16, 1017, 1,               // escape type
                  4, 28, 3014, 0, 8}) +
                "PING QM ");
  // Four characters already fill a multiple of four, so no blank is added: 20 + 4 = 24.
  EXPECT_EQ(escape_request("ABCD"), ints({1, 36, 1, 38, 1, 1, 0, 0, 2, 3, 16,
                                          1017, 1, 4, 24, 3014, 0, 4}) +
                                        "ABCD");
  // An empty text still sends its structure, with the fixed 20 bytes alone, and the parameter
  // count stays 2.
  EXPECT_EQ(escape_request(""), ints({1, 36, 1, 38, 1, 1, 0, 0, 2, 3, 16, 1017,
                                      1, 4, 20, 3014, 0, 0}));
}

TEST(Pcf, ThePublicHeaderBuildsTheSameHeaderInC) {
  unsigned char header[KXPCF_HEADER_LENGTH] = {};
  kx_c_escape_header(header);
  // The size is given because the header contains zero bytes, at which a plain C string would end.
  // Any text would do for the request, as only its first 36 bytes are compared.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), sizeof header),
            escape_request("").substr(0, kHeaderLength));
}

TEST(Pcf, EscapeResponseCountsTheLineWithoutItsPadding) {
  // Here 9 characters are padded to 12, so the structure is 20 + 12 = 32 long while the string
  // length stays 9; a request would count the blanks. The false argument gives control 0, more to
  // come.
  EXPECT_EQ(escape_response(3, false, 2, 3008, "KX0308E x"),
            ints({2, 36, 1, 38, 3, 0, 2, 3008, 2,  // header
                  3, 16, 1017, 1,                  // escape type
                  4, 32, 3014, 0, 9}) +
                "KX0308E x   ");
  EXPECT_EQ(
      escape_response(1, true, 0, 0, ""),
      ints({2, 36, 1, 38, 1, 1, 0, 0, 2, 3, 16, 1017, 1, 4, 20, 3014, 0, 0}));
}

TEST(Pcf, HeaderReadsBackAsWritten) {
  // Length, version and command are not set here, yet must read back as 36, 1 and 38.
  Header h;
  h.type = kTypeResponse;
  h.sequence = 7;
  h.control = kControlMore;
  h.completion_code = 2;
  // A negative number shows that the sign survives the trip through bytes.
  h.reason_code = -5;
  h.parameter_count = 3;
  std::string data;
  append_header(&data, h);
  ASSERT_EQ(data.size(), static_cast<size_t>(kHeaderLength));
  const Header r = read_header(data);
  EXPECT_EQ(r.type, kTypeResponse);
  EXPECT_EQ(r.length, 36);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.command, 38);
  EXPECT_EQ(r.sequence, 7);
  EXPECT_EQ(r.control, 0);
  EXPECT_EQ(r.completion_code, 2);
  EXPECT_EQ(r.reason_code, -5);
  EXPECT_EQ(r.parameter_count, 3);
  EXPECT_EQ(read_int32(data, HeaderOffset::kReasonCode), -5);
}

TEST(Pcf, StringsArePaddedAsAsked) {
  std::string data;
  append_string(&data, 3014, "AB", '\0');
  // The length 4 is needed to keep the two trailing zero bytes, which the constructor would
  // otherwise take as the end.
  EXPECT_EQ(data, ints({4, 24, 3014, 0, 2}) + std::string("AB\0\0", 4));
  std::string list;
  append_int32(&list, 9);
  // Overwrites the 9 in place; the result is still one integer long.
  put_int32(&list, 0, -1);
  EXPECT_EQ(list, ints({-1}));
}

TEST(Pcf, ParametersAreReadWithEveryBoundChecked) {
  const std::string prefix(4, 'x');  // the structures need not start at 0
  // For rows that must fail, the numbers after the flag are not compared. In the last row the
  // structure is 24 long, which leaves 4 bytes for text; a string length of 5 is refused although
  // the data itself goes on for 8.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    int32_t type, length, id, value;
    std::string text;
  } rows[] = {
      {"integer", ints({3, 16, 1017, 1}), true, 3, 16, 1017, 1, ""},
      {"string", ints({4, 24, 3014, 0, 3}) + "abc ", true, 4, 24, 3014, 0,
       "abc"},
      {"empty string", ints({4, 20, 3014, 0, 0}), true, 4, 20, 3014, 0, ""},
      {"other type stepped over", ints({6, 12, 3014}), true, 6, 12, 0, 0, ""},
      {"fewer than 8 bytes", ints({3}) + "abc", false, 0, 0, 0, 0, ""},
      {"length below 8", ints({3, 4, 1017, 1}), false, 0, 0, 0, 0, ""},
      {"length past the end", ints({3, 20, 1017, 1}), false, 0, 0, 0, 0, ""},
      {"short integer", ints({3, 12, 1017}), false, 0, 0, 0, 0, ""},
      {"short string", ints({4, 16, 3014, 0}), false, 0, 0, 0, 0, ""},
      {"negative string length", ints({4, 24, 3014, 0, -1}) + "abcd", false, 0,
       0, 0, 0, ""},
      {"string past its structure", ints({4, 24, 3014, 0, 5}) + "abcdefgh",
       false, 0, 0, 0, 0, ""},
  };
  for (const auto& row : rows) {
    const std::string data = prefix + row.bytes;
    size_t offset = prefix.size();
    Parameter p;
    EXPECT_EQ(next_parameter(data, &offset, &p), row.ok) << row.name;
    if (!row.ok) {
      // A refused structure must not move the offset, so the caller still knows where it stands.
      EXPECT_EQ(offset, prefix.size()) << row.name;
      continue;
    }
    // The step is the structure's declared length, padding included: 24 for the \"string\" row,
    // whose text is 3 long.
    EXPECT_EQ(offset, prefix.size() + static_cast<size_t>(row.length))
        << row.name;
    EXPECT_EQ(p.type, row.type) << row.name;
    EXPECT_EQ(p.length, row.length) << row.name;
    // For a type the reader does not interpret, id stays 0 even though the bytes hold 3014.
    EXPECT_EQ(p.id, row.id) << row.name;
    EXPECT_EQ(p.value, row.value) << row.name;
    EXPECT_EQ(std::string(p.text), row.text) << row.name;
  }
  // The data has 16 bytes, so size minus offset would wrap round to a huge unsigned number; the
  // reader must answer false all the same.
  size_t past_the_end = 100;
  Parameter p;
  EXPECT_FALSE(next_parameter(ints({3, 16, 1017, 1}), &past_the_end, &p));
}

TEST(Pcf, AResponseWalksToItsEnd) {
  const std::string data = escape_response(1, true, 0, 0, "hello");
  const Header h = read_header(data);
  size_t offset = kHeaderLength;
  Parameter integer, text;
  ASSERT_TRUE(next_parameter(data, &offset, &integer));
  ASSERT_TRUE(next_parameter(data, &offset, &text));
  EXPECT_EQ(h.parameter_count, 2);
  EXPECT_EQ(integer.id, kParameterEscapeType);
  EXPECT_EQ(integer.value, kEscapeTypeKxsc);
  EXPECT_EQ(text.id, kParameterEscapeText);
  EXPECT_EQ(text.text, "hello");
  // The header takes 36 bytes, the integer 16 and the text 20 + 8, since \"hello\" is padded to 8:
  // the walk ends at 80 with nothing left over.
  EXPECT_EQ(offset, data.size());
}

}  // namespace
}  // namespace kx::pcf
