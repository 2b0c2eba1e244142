#include "exchange/escape_request.h"

#include <cstring>

#include "exchange/pcf.h"
#include "trace/trace.h"

namespace zeph {
namespace {

// Field offsets of the request.
constexpr size_t kIntegerParameterAt = 36;
constexpr size_t kStringParameterAt = 52;
constexpr int32_t kIntegerParameterLength = 16;
constexpr int32_t kStringParameterFixedLength = 20;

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
  pcf::write_int32(header + 0, pcf::kTypeCommand);
  pcf::write_int32(header + 4, static_cast<int32_t>(pcf::kHeaderSize));
  pcf::write_int32(header + 8, 1);  // structure version
  pcf::write_int32(header + 12, pcf::kCommandEscape);
  pcf::write_int32(header + 16, 1);  // message sequence number
  pcf::write_int32(header + 20, pcf::kControlLast);
  pcf::write_int32(header + 24, 0);  // completion code
  pcf::write_int32(header + 28, 0);  // reason code
  pcf::write_int32(header + 32, 2);  // parameter count

  unsigned char* integer = pcf + kIntegerParameterAt;
  pcf::write_int32(integer + 0, pcf::kTypeInteger);
  pcf::write_int32(integer + 4, kIntegerParameterLength);
  pcf::write_int32(integer + 8, pcf::kParameterEscapeType);
  pcf::write_int32(integer + 12, pcf::kEscapeTypeKxsc);

  unsigned char* string = pcf + kStringParameterAt;
  pcf::write_int32(string + 0, pcf::kTypeString);
  pcf::write_int32(string + 4, signed_length + kStringParameterFixedLength);
  pcf::write_int32(string + 8, pcf::kParameterEscapeText);
  pcf::write_int32(string + 12, 0);  // the message's character set
  pcf::write_int32(string + 16, signed_length);
  memcpy(pcf + kEscapeHeaderSize, text, length);

  return static_cast<KXLONG>(kEscapeHeaderSize) + signed_length;
}

}  // namespace zeph
