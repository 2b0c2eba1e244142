/*
 * Turns an escape request message into command text, and a Response into reply messages.
 * decode_request works from the outside in: descriptor, header, the two parameters, then the end
 * of the data, and the first mismatch ends it with a reason code and a message line. TakenRequest
 * in server.cpp runs it on a request just taken. If it fails, handle_request passes the
 * RequestError through error_response, so an unreadable request is answered by the same
 * encode_response as an executed command.
 */
#include "command/request.h"

#include <cstring>

#include "command/messages.h"
#include "command/parser.h"
#include "common/names.h"
#include "common/pcf.h"

namespace kx::command {
namespace {

using pcf::HeaderOffset;
using pcf::ParameterOffset;
using pcf::read_int32;

// Fills both fields of *error and returns false, so a check can report and leave in one return
// statement.
bool fail(RequestError* error, int32_t reason, const char* id,
          const std::string& text) {
  error->reason = reason;
  error->line = message(id, text);
  return false;
}

std::string num(int64_t value) { return std::to_string(value); }

bool check_header(std::string_view data, RequestError* error) {
  // Must come first: the field reads below rely on the whole header being present.
  if (data.size() < static_cast<size_t>(pcf::kHeaderLength)) {
    return fail(error, reasons::kShortHeader, "KX0303E",
                "Request of " + num(static_cast<int64_t>(data.size())) +
                    " bytes is shorter than the 36-byte PCF header.");
  }
  // One header field: where it lies, the value it must have, and what to report otherwise. `what`
  // must contain a '%', which is replaced by the value found; without one, find gives npos and
  // replace throws.
  struct Field {
    size_t offset;
    int32_t expected;
    int32_t reason;
    const char* id;
    const char* what;
  };
  static const Field kFields[] = {
      {HeaderOffset::kType, pcf::kTypeCommand, reasons::kHeaderType, "KX0304E",
       "Header structure type is %, not 1 (command)."},
      {HeaderOffset::kLength, pcf::kHeaderLength, reasons::kHeaderLength,
       "KX0305E", "Header structure length is %, not 36."},
      {HeaderOffset::kVersion, pcf::kHeaderVersion, reasons::kHeaderVersion,
       "KX0306E", "Header structure version is %, not 1."},
      {HeaderOffset::kCommand, pcf::kCommandEscape, reasons::kCommand,
       "KX0307E",
       "Command % is not supported: the command server takes 38 (escape)."},
      {HeaderOffset::kControl, pcf::kControlLast, reasons::kControl, "KX0308E",
       "Header control is %, not 1: a request is one message."},
      {HeaderOffset::kParameterCount, 2, reasons::kParameterCount, "KX0309E",
       "Parameter count is %, not 2."},
  };
  // Table order decides which error is reported: a header with both type and version wrong gives
  // KX0304E, not KX0306E.
  for (const Field& field : kFields) {
    const int32_t value = read_int32(data, field.offset);
    if (value != field.expected) {
      std::string text(field.what);
      text.replace(text.find('%'), 1, num(value));
      return fail(error, field.reason, field.id, text);
    }
  }
  return true;
}

// Makes raw descriptor bytes fit for a message line, one '.' for each byte replaced, so the length
// is kept. A single quote is replaced too, because the caller puts the result between single
// quotes.
std::string printable(const char* bytes, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += (c < 0x20 || c >= 0x7f || c == '\'') ? '.' : static_cast<char>(c);
  }
  return out;
}

}  // namespace

bool decode_request(const KXMD& descriptor, std::string_view data,
                    std::string* text, RequestError* error) {
  if (std::memcmp(descriptor.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH) != 0) {
    return fail(error, reasons::kBadFormat, "KX0301E",
                "Request format is '" +
                    printable(descriptor.Format, KX_FORMAT_LENGTH) +
                    "', not 'KXADMIN '.");
  }
  // Settled before any number is read from the data, since read_int32 is not told a byte order.
  if (descriptor.Encoding != KX_ENCODING_NATIVE) {
    return fail(
        error, reasons::kBadEncoding, "KX0302E",
        "Request encoding is " + num(descriptor.Encoding) + ", not 546.");
  }
  if (!check_header(data, error)) return false;

  // Two parameters, neither repeated: one of each, in either order.
  bool have_type = false;
  bool have_text = false;
  size_t offset = pcf::kHeaderLength;
  for (int index = 1; index <= 2; ++index) {
    const std::string where = "Parameter " + num(index) + " at offset " +
                              num(static_cast<int64_t>(offset));
    // Cannot wrap below zero: offset starts at the header length, which check_header has found
    // present, and grows only by lengths no greater than `left`.
    const size_t left = data.size() - offset;
    if (left < 8) {
      return fail(error, reasons::kStructureLength, "KX0310E",
                  where + ": only " + num(static_cast<int64_t>(left)) +
                      " bytes are left, a parameter needs at least 8.");
    }
    const int32_t type = read_int32(data, offset + ParameterOffset::kType);
    const int32_t length = read_int32(data, offset + ParameterOffset::kLength);
    const bool integer = type == pcf::kTypeInteger;
    const int32_t minimum =
        integer ? pcf::kIntegerLength : pcf::kStringFixedLength;
    if (!integer && type != pcf::kTypeString) {
      return fail(error, reasons::kStructureType, "KX0311E",
                  where + ": structure type " + num(type) +
                      " is not 3 (integer) or 4 (string).");
    }
    // A negative length fails the first test, before the cast to size_t could turn it into a huge
    // value. Passing also means the structure's fixed part lies inside the data, so the reads
    // below stay in bounds.
    if (length < minimum || static_cast<size_t>(length) > left ||
        (integer && length != pcf::kIntegerLength)) {
      return fail(
          error, reasons::kStructureLength, "KX0310E",
          where + ": structure length " + num(length) + " is not valid (" +
              (integer ? "an integer takes 16" : "a string takes 20 or more") +
              ", " + num(static_cast<int64_t>(left)) + " bytes are left).");
    }
    const int32_t parameter = read_int32(data, offset + ParameterOffset::kId);
    if (integer) {
      if (parameter != pcf::kParameterEscapeType || have_type) {
        return fail(error, reasons::kParameterId, "KX0312E",
                    where + ": integer parameter " + num(parameter) +
                        " is not expected (one 1017, escape type).");
      }
      const int32_t value =
          read_int32(data, offset + ParameterOffset::kIntegerValue);
      if (value != pcf::kEscapeTypeKxsc) {
        return fail(error, reasons::kEscapeType, "KX0315E",
                    "Escape type is " + num(value) + ", not 1 (KXSC).");
      }
      have_type = true;
    } else {
      if (parameter != pcf::kParameterEscapeText || have_text) {
        return fail(error, reasons::kParameterId, "KX0312E",
                    where + ": string parameter " + num(parameter) +
                        " is not expected (one 3014, escape text).");
      }
      const int32_t string_length =
          read_int32(data, offset + ParameterOffset::kStringLength);
      // The subtraction cannot go negative, as length is at least 20 here. A structure of 28 bytes
      // has room for 8: a string length of 5 passes and the other 3 bytes are ignored, while 9 is
      // refused.
      if (string_length < 0 ||
          string_length > length - pcf::kStringFixedLength) {
        return fail(error, reasons::kStringLength, "KX0313E",
                    where + ": string length " + num(string_length) +
                        " does not fit its structure of " + num(length) +
                        " bytes.");
      }
      // Negative values are already refused, so the cast keeps the value. Exactly 32768 bytes
      // still passes.
      if (static_cast<size_t>(string_length) > kMaxCommandLength) {
        return fail(
            error, reasons::kTextTooLong, "KX0316E",
            "Command text of " + num(string_length) + " bytes is longer than " +
                num(static_cast<int64_t>(kMaxCommandLength)) + " bytes.");
      }
      *text = std::string(data.substr(offset + ParameterOffset::kStringText,
                                      static_cast<size_t>(string_length)));
      have_text = true;
    }
    // Steps by the structure length, not the string length, so unused bytes after the text are
    // skipped.
    offset += static_cast<size_t>(length);
  }
  // With parameters of 16 and 28 bytes offset ends at 80, so a message of 84 bytes is refused for
  // 4 extra. *text is already set by then; callers must go by the return value.
  if (offset != data.size()) {
    return fail(error, reasons::kTrailingBytes, "KX0314E",
                num(static_cast<int64_t>(data.size() - offset)) +
                    " bytes follow the last parameter.");
  }
  return true;
}

Response error_response(const RequestError& error) {
  Response response;
  response.completion_code = KXCC_FAILED;
  response.reason_code = error.reason;
  response.lines.push_back(error.line);
  return response;
}

std::vector<admin::Message> encode_response(const KXMD& request,
                                            const Response& response) {
  constexpr size_t kFixed =
      pcf::kHeaderLength + pcf::kIntegerLength + pcf::kStringFixedLength;
  // The fixed parts take 36 + 16 + 20 = 72 bytes, leaving 9925 for the line. The 3 bytes held back
  // cover rounding the text up to a multiple of four: 9925 becomes 9928, and 72 + 9928 is exactly
  // 10000.
  constexpr size_t kMaxLine = kMaxReplyLength - kFixed - 3;
  // Static, so the reference below stays valid; its one empty string makes the loop run once for a
  // response without lines.
  static const std::vector<std::string> kNoLines = {std::string()};
  const std::vector<std::string>& lines =
      response.lines.empty() ? kNoLines : response.lines;

  KXMD descriptor = KXMD_DEFAULT;
  descriptor.MsgType = KXMT_REPLY;
  std::memcpy(descriptor.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
  descriptor.Priority = 0;
  descriptor.Persistence = KXPER_NOT_PERSISTENT;
  // Lets the requester match replies to its request; the copies made in the loop all carry it.
  std::memcpy(descriptor.CorrelId, request.MsgId, KX_CORREL_ID_LENGTH);

  std::vector<admin::Message> messages;
  messages.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line =
        std::string_view(lines[i]).substr(0, kMaxLine);
    admin::Message reply;
    reply.descriptor = descriptor;
    // Numbered from 1, with only the final message flagged as last: three lines give 1, 2 and 3,
    // flagged on 3. The completion and reason codes are repeated in each message.
    reply.data = pcf::escape_response(
        static_cast<int32_t>(i + 1), i + 1 == lines.size(),
        response.completion_code, response.reason_code, line);
    messages.push_back(std::move(reply));
  }
  return messages;
}

// Reads only the descriptor, so TakenRequest can call it even when decoding failed and the error
// can still be answered. An empty result makes check_reply_queue report a problem, and the request
// is dead-lettered.
std::string reply_queue_name(const KXMD& descriptor) {
  return names::from_field(descriptor.ReplyToQ, KX_NAME_LENGTH);
}

}  // namespace kx::command
