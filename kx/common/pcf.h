// The PCF layout of command messages for the platform's own C++: the
// command server, the tools, the tests and the benchmarks. The layout itself
// (types, identifiers, offsets, the byte order) is the public kx/kxpcf.h,
// which the REXX package and any other program include as well; this header
// names its constants for C++ and adds builders and a bounded reader.
//
// Thread-safety: every function here is reentrant.
#ifndef KX_COMMON_PCF_H
#define KX_COMMON_PCF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kx/kxpcf.h"

namespace kx::pcf {

// Structure types.
inline constexpr int32_t kTypeCommand = KXPCF_TYPE_COMMAND;
inline constexpr int32_t kTypeResponse = KXPCF_TYPE_RESPONSE;
inline constexpr int32_t kTypeInteger = KXPCF_TYPE_INTEGER;
inline constexpr int32_t kTypeString = KXPCF_TYPE_STRING;
inline constexpr int32_t kTypeIntegerList = KXPCF_TYPE_INTEGER_LIST;
inline constexpr int32_t kTypeStringList = KXPCF_TYPE_STRING_LIST;

// The header's fixed values and the escape's identifiers.
inline constexpr int32_t kHeaderLength = KXPCF_HEADER_LENGTH;
inline constexpr int32_t kHeaderVersion = KXPCF_HEADER_VERSION;
inline constexpr int32_t kCommandEscape = KXPCF_COMMAND_ESCAPE;
inline constexpr int32_t kControlMore = KXPCF_CONTROL_MORE;
inline constexpr int32_t kControlLast = KXPCF_CONTROL_LAST;
inline constexpr int32_t kParameterEscapeType = KXPCF_PARM_ESCAPE_TYPE;
inline constexpr int32_t kParameterEscapeText = KXPCF_PARM_ESCAPE_TEXT;
inline constexpr int32_t kEscapeTypeKxsc = KXPCF_ESCAPE_TYPE_KXSC;

// The length of an integer structure, and of a string structure's fields
// before its text.
inline constexpr int32_t kIntegerLength = KXPCF_INTEGER_LENGTH;
inline constexpr int32_t kStringFixedLength = KXPCF_STRING_FIXED_LENGTH;

// Byte offsets of the header's fields.
struct HeaderOffset {
  static constexpr size_t kType = KXPCF_HEADER_TYPE_AT;
  static constexpr size_t kLength = KXPCF_HEADER_LENGTH_AT;
  static constexpr size_t kVersion = KXPCF_HEADER_VERSION_AT;
  static constexpr size_t kCommand = KXPCF_HEADER_COMMAND_AT;
  static constexpr size_t kSequence = KXPCF_HEADER_SEQUENCE_AT;
  static constexpr size_t kControl = KXPCF_HEADER_CONTROL_AT;
  static constexpr size_t kCompletionCode = KXPCF_HEADER_COMPLETION_AT;
  static constexpr size_t kReasonCode = KXPCF_HEADER_REASON_AT;
  static constexpr size_t kParameterCount = KXPCF_HEADER_PARM_COUNT_AT;
};

// Byte offsets of the fields within a parameter structure.
struct ParameterOffset {
  static constexpr size_t kType = KXPCF_PARM_TYPE_AT;
  static constexpr size_t kLength = KXPCF_PARM_LENGTH_AT;
  static constexpr size_t kId = KXPCF_PARM_ID_AT;
  static constexpr size_t kIntegerValue = KXPCF_INTEGER_VALUE_AT;
  static constexpr size_t kStringCcsid = KXPCF_STRING_CCSID_AT;
  static constexpr size_t kStringLength = KXPCF_STRING_LENGTH_AT;
  static constexpr size_t kStringText = KXPCF_STRING_TEXT_AT;
};

inline void write_int32(unsigned char* at, int32_t value) {
  kxpcf_write_int32(at, value);
}

inline int32_t read_int32(const unsigned char* at) {
  return kxpcf_read_int32(at);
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
