// The PCF layout of command messages (format "KXADMIN ", encoding 546), for
// every program on the platform side that writes or reads them: the
// command server, the tools, the tests and the benchmarks. (The REXX
// package keeps its own, since it sees nothing but kx.h.)
//
// A message is a 36-byte header followed by parameter structures. Every
// number is a 32-bit integer, least significant byte first, read and
// written byte by byte so that neither alignment nor the host's byte order
// matters. A structure starts with its type and its length in bytes (the
// length includes those two fields and any padding):
//
//   integer (3)  type, length 16, parameter, value
//   string (4)   type, length, parameter, CCSID, string length, text
//                (the text padded to a multiple of 4; length 20 + padded)
//
// The command server takes one request, the escape: command 38 with two
// parameters, escape type (1017) = 1 and escape text (3014) holding the
// command. It answers with one response message per line: escape type and
// escape text again, the last message with control 1.
//
// Thread-safety: every function here is reentrant.
#ifndef KX_COMMON_PCF_H
#define KX_COMMON_PCF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::pcf {

// Structure types.
inline constexpr int32_t kTypeCommand = 1;
inline constexpr int32_t kTypeResponse = 2;
inline constexpr int32_t kTypeInteger = 3;
inline constexpr int32_t kTypeString = 4;
inline constexpr int32_t kTypeIntegerList = 5;
inline constexpr int32_t kTypeStringList = 6;

// The header's fixed values and the escape's identifiers.
inline constexpr int32_t kHeaderLength = 36;
inline constexpr int32_t kHeaderVersion = 1;
inline constexpr int32_t kCommandEscape = 38;
inline constexpr int32_t kControlMore = 0;
inline constexpr int32_t kControlLast = 1;
inline constexpr int32_t kParameterEscapeType = 1017;
inline constexpr int32_t kParameterEscapeText = 3014;
inline constexpr int32_t kEscapeTypeKxsc = 1;

// The length of an integer structure, and of a string structure's fields
// before its text.
inline constexpr int32_t kIntegerLength = 16;
inline constexpr int32_t kStringFixedLength = 20;

// Byte offsets of the header's fields.
struct HeaderOffset {
  static constexpr size_t kType = 0;
  static constexpr size_t kLength = 4;
  static constexpr size_t kVersion = 8;
  static constexpr size_t kCommand = 12;
  static constexpr size_t kSequence = 16;
  static constexpr size_t kControl = 20;
  static constexpr size_t kCompletionCode = 24;
  static constexpr size_t kReasonCode = 28;
  static constexpr size_t kParameterCount = 32;
};

// Byte offsets of the fields within a parameter structure.
struct ParameterOffset {
  static constexpr size_t kType = 0;
  static constexpr size_t kLength = 4;
  static constexpr size_t kId = 8;
  static constexpr size_t kIntegerValue = 12;
  static constexpr size_t kStringCcsid = 12;
  static constexpr size_t kStringLength = 16;
  static constexpr size_t kStringText = 20;
};

inline void write_int32(unsigned char* at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  at[0] = static_cast<unsigned char>(bits);
  at[1] = static_cast<unsigned char>(bits >> 8);
  at[2] = static_cast<unsigned char>(bits >> 16);
  at[3] = static_cast<unsigned char>(bits >> 24);
}

inline int32_t read_int32(const unsigned char* at) {
  const uint32_t bits =
      static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
      static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  return static_cast<int32_t>(bits);
}

// The integer at `offset`; the caller has checked that 4 bytes are there.
inline int32_t read_int32(std::string_view data, size_t offset) {
  return read_int32(reinterpret_cast<const unsigned char*>(data.data()) +
                    offset);
}

// Overwrites the 4 bytes at `offset`, which must exist.
inline void put_int32(std::string* out, size_t offset, int32_t value) {
  write_int32(reinterpret_cast<unsigned char*>(out->data()) + offset, value);
}

inline void append_int32(std::string* out, int32_t value) {
  out->append(4, '\0');
  put_int32(out, out->size() - 4, value);
}

// A message header; the defaults are those of the escape request.
struct Header {
  int32_t type = kTypeCommand;
  int32_t length = kHeaderLength;
  int32_t version = kHeaderVersion;
  int32_t command = kCommandEscape;
  int32_t sequence = 1;
  int32_t control = kControlLast;
  int32_t completion_code = 0;
  int32_t reason_code = 0;
  int32_t parameter_count = 0;
};

void append_header(std::string* out, const Header& header);

// The header at the start of `data`, which holds at least kHeaderLength
// bytes. Nothing is checked: every field is as the bytes say.
Header read_header(std::string_view data);

// An integer structure (length 16).
void append_integer(std::string* out, int32_t parameter, int32_t value);

// A string structure of CCSID 0 whose string length is text.size(); `pad`
// fills the text up to a multiple of 4.
void append_string(std::string* out, int32_t parameter, std::string_view text,
                   char pad = ' ');

// The escape request for `command`, as the REXX package sends it: the text
// padded with blanks to a multiple of 4 (the string length counts the
// blanks), sequence 1, control 1, two parameters.
std::string escape_request(std::string_view command);

// One response message as the command server sends it: the response
// header with two parameters, escape type 1, and `line` as the escape text
// (string length line.size(), blanks up to a multiple of 4).
std::string escape_response(int32_t sequence, bool last,
                            int32_t completion_code, int32_t reason_code,
                            std::string_view line);

// One parameter structure, as next_parameter read it.
struct Parameter {
  int32_t type = 0;
  int32_t length = 0;     // of the whole structure, in bytes
  int32_t id = 0;         // integers and strings only
  int32_t value = 0;      // integers only
  std::string_view text;  // strings only: string-length bytes, in `data`
};

// Reads the structure at *offset of `data` and moves *offset past it.
// Returns false, leaving *offset unchanged, when fewer than 8 bytes are
// left, the structure's length is below 8 or runs past the end, an integer
// is shorter than 16 bytes, or a string is shorter than 20 bytes or its
// string length is negative or runs past its structure. Structures of
// other types are stepped over unread.
bool next_parameter(std::string_view data, size_t* offset,
                    Parameter* parameter);

}  // namespace kx::pcf

#endif  // KX_COMMON_PCF_H
