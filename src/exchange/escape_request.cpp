#include "exchange/escape_request.h"

#include <kx/kxpcf.h>

#include <cstring>

#include "trace/trace.h"

namespace zeph {
namespace {

// Where the request's two parameters start: the escape type right after
// the header, the escape text after it.
constexpr size_t kIntegerParameterAt = KXPCF_HEADER_LENGTH;
constexpr size_t kStringParameterAt =
    kIntegerParameterAt + KXPCF_INTEGER_LENGTH;

size_t at_most_max_command(size_t length) {
  return length > kMaxCommandLength ? kMaxCommandLength : length;
}

}  // namespace

size_t prepare_command_text(const char* text, size_t length,
                            CommandTextArea& area) {
  memset(area, 0, sizeof area);
  length = text != nullptr ? at_most_max_command(length) : 0;
  if (length > 0) memcpy(area, text, length);
  // Every byte of the text is sent, a zero byte too: cut at one, a command
  // would run as a shorter command that the caller never wrote, while the
  // command server refuses a control character with its own message.
  const size_t padded = (length + 3) / 4 * 4;
  memset(area + length, ' ', padded - length);
  return padded;
}

KXLONG build_escape_request(const CommandTextArea& text, size_t text_length,
                            PcfArea& pcf) {
  trace_line(kTraceCommand, "Now building the PCF area");
  const size_t length = at_most_max_command(text_length);
  const auto signed_length = static_cast<int32_t>(length);
  memset(pcf, 0, sizeof pcf);

  unsigned char* header = pcf;
  kxpcf_write_int32(header + KXPCF_HEADER_TYPE_AT, KXPCF_TYPE_COMMAND);
  kxpcf_write_int32(header + KXPCF_HEADER_LENGTH_AT, KXPCF_HEADER_LENGTH);
  kxpcf_write_int32(header + KXPCF_HEADER_VERSION_AT, KXPCF_HEADER_VERSION);
  kxpcf_write_int32(header + KXPCF_HEADER_COMMAND_AT, KXPCF_COMMAND_ESCAPE);
  kxpcf_write_int32(header + KXPCF_HEADER_SEQUENCE_AT, 1);
  kxpcf_write_int32(header + KXPCF_HEADER_CONTROL_AT, KXPCF_CONTROL_LAST);
  kxpcf_write_int32(header + KXPCF_HEADER_COMPLETION_AT, 0);
  kxpcf_write_int32(header + KXPCF_HEADER_REASON_AT, 0);
  kxpcf_write_int32(header + KXPCF_HEADER_PARM_COUNT_AT, 2);

  unsigned char* integer = pcf + kIntegerParameterAt;
  kxpcf_write_int32(integer + KXPCF_PARM_TYPE_AT, KXPCF_TYPE_INTEGER);
  kxpcf_write_int32(integer + KXPCF_PARM_LENGTH_AT, KXPCF_INTEGER_LENGTH);
  kxpcf_write_int32(integer + KXPCF_PARM_ID_AT, KXPCF_PARM_ESCAPE_TYPE);
  kxpcf_write_int32(integer + KXPCF_INTEGER_VALUE_AT, KXPCF_ESCAPE_TYPE_KXSC);

  unsigned char* string = pcf + kStringParameterAt;
  kxpcf_write_int32(string + KXPCF_PARM_TYPE_AT, KXPCF_TYPE_STRING);
  kxpcf_write_int32(string + KXPCF_PARM_LENGTH_AT,
                    signed_length + KXPCF_STRING_FIXED_LENGTH);
  kxpcf_write_int32(string + KXPCF_PARM_ID_AT, KXPCF_PARM_ESCAPE_TEXT);
  kxpcf_write_int32(string + KXPCF_STRING_CCSID_AT, 0);  // the message's own
  kxpcf_write_int32(string + KXPCF_STRING_LENGTH_AT, signed_length);
  memcpy(pcf + kEscapeHeaderSize, text, length);

  return static_cast<KXLONG>(kEscapeHeaderSize) + signed_length;
}

}  // namespace zeph
