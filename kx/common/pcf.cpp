/*
 * Writes and reads PCF messages as byte strings. escape_request and escape_response each append a
 * header and then the escape type and escape text, so the parameter count they set has to match
 * the two appends that follow. Reading goes the other way: read_header takes the fixed part, and
 * next_parameter steps through the structures by their own lengths, checking each length before it
 * reads what the length covers.
 */
#include "common/pcf.h"

namespace kx::pcf {
namespace {

// Rounds up to a multiple of 4: 5 gives 8, while 8 and 0 stay as they are.
size_t padded_length(size_t length) { return (length + 3) / 4 * 4; }

}  // namespace

void append_header(std::string* out, const Header& header) {
  // The order of this list is the layout itself and must agree with HeaderOffset, which
  // read_header uses: nine fields of 4 bytes make the 36 of kHeaderLength.
  for (int32_t field :
       {header.type, header.length, header.version, header.command,
        header.sequence, header.control, header.completion_code,
        header.reason_code, header.parameter_count}) {
    append_int32(out, field);
  }
}

Header read_header(std::string_view data) {
  Header header;
  header.type = read_int32(data, HeaderOffset::kType);
  header.length = read_int32(data, HeaderOffset::kLength);
  header.version = read_int32(data, HeaderOffset::kVersion);
  header.command = read_int32(data, HeaderOffset::kCommand);
  header.sequence = read_int32(data, HeaderOffset::kSequence);
  header.control = read_int32(data, HeaderOffset::kControl);
  header.completion_code = read_int32(data, HeaderOffset::kCompletionCode);
  header.reason_code = read_int32(data, HeaderOffset::kReasonCode);
  header.parameter_count = read_int32(data, HeaderOffset::kParameterCount);
  return header;
}

void append_integer(std::string* out, int32_t parameter, int32_t value) {
  append_int32(out, kTypeInteger);
  append_int32(out, kIntegerLength);
  append_int32(out, parameter);
  append_int32(out, value);
}

void append_string(std::string* out, int32_t parameter, std::string_view text,
                   char pad) {
  // The structure length counts the padding and the string length does not: a text of 5 bytes
  // gives length 28, string length 5 and 3 pad bytes.
  const size_t padded = padded_length(text.size());
  append_int32(out, kTypeString);
  append_int32(out, static_cast<int32_t>(kStringFixedLength + padded));
  append_int32(out, parameter);
  append_int32(out, 0);
  append_int32(out, static_cast<int32_t>(text.size()));
  out->append(text);
  out->append(padded - text.size(), pad);
}

std::string escape_request(std::string_view command) {
  std::string text(command);
  // Padding the text before append_string sees it makes the blanks part of the string length: a
  // command of 5 bytes is sent with string length 8, and append_string adds nothing more.
  text.append(padded_length(text.size()) - text.size(), ' ');
  Header header;
  header.parameter_count = 2;
  std::string data;
  data.reserve(kHeaderLength + kIntegerLength + kStringFixedLength +
               text.size());
  append_header(&data, header);
  append_integer(&data, kParameterEscapeType, kEscapeTypeKxsc);
  append_string(&data, kParameterEscapeText, text);
  return data;
}

std::string escape_response(int32_t sequence, bool last,
                            int32_t completion_code, int32_t reason_code,
                            std::string_view line) {
  // The length field keeps its default, the header's own 36 bytes, and the command stays the
  // escape.
  Header header;
  header.type = kTypeResponse;
  header.sequence = sequence;
  header.control = last ? kControlLast : kControlMore;
  header.completion_code = completion_code;
  header.reason_code = reason_code;
  header.parameter_count = 2;
  std::string data;
  data.reserve(kHeaderLength + kIntegerLength + kStringFixedLength +
               padded_length(line.size()));
  append_header(&data, header);
  append_integer(&data, kParameterEscapeType, kEscapeTypeKxsc);
  append_string(&data, kParameterEscapeText, line);
  return data;
}

bool next_parameter(std::string_view data, size_t* offset,
                    Parameter* parameter) {
  const size_t at = *offset;
  // The first test guards the second, whose unsigned subtraction would wrap for an offset past the
  // end. 8 bytes hold the type and length fields.
  if (at > data.size() || data.size() - at < 8) return false;
  const size_t left = data.size() - at;
  const int32_t type = read_int32(data, at + ParameterOffset::kType);
  const int32_t length = read_int32(data, at + ParameterOffset::kLength);
  // The minimum of 8 also makes every successful call move the offset forward, so a loop over the
  // structures ends.
  if (length < 8 || static_cast<size_t>(length) > left) return false;
  // Filled in locally and copied out at the end, so a refused structure leaves *parameter
  // untouched too.
  Parameter p;
  p.type = type;
  p.length = length;
  if (type == kTypeInteger) {
    if (length < kIntegerLength) return false;
    p.id = read_int32(data, at + ParameterOffset::kId);
    p.value = read_int32(data, at + ParameterOffset::kIntegerValue);
  } else if (type == kTypeString) {
    if (length < kStringFixedLength) return false;
    p.id = read_int32(data, at + ParameterOffset::kId);
    const int32_t string_length =
        read_int32(data, at + ParameterOffset::kStringLength);
    // length is at least 20 here, so the subtraction cannot go negative; a structure of length 28
    // allows a string length of 0 to 8.
    if (string_length < 0 || string_length > length - kStringFixedLength) {
      return false;
    }
    // A view, not a copy: it is valid only as long as the bytes behind data.
    p.text = data.substr(at + ParameterOffset::kStringText,
                         static_cast<size_t>(string_length));
  }
  *parameter = p;
  *offset = at + static_cast<size_t>(length);
  return true;
}

}  // namespace kx::pcf
