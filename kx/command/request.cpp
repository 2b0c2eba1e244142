/*
 * Turns the bytes of a request into command text, and a response into the messages that carry it
 * back. Decoding works inwards from descriptor to header to two parameters; an offset moves on by
 * each parameter's length, and the first failing check ends the work with its Status. Later steps
 * rely on bounds proved by earlier ones, so the order matters. Encoding copies one prepared
 * descriptor into a message per response line. Nothing is kept between calls.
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

Status fail(int32_t reason, const char* id, const std::string& text) {
  return Status::error(reason, message(id, text));
}

std::string num(int64_t value) { return std::to_string(value); }

Status check_header(std::string_view data) {
  // The reads below use fixed header offsets, so the length must be proved first. A bare 36-byte
  // header passes here and is refused at its first parameter.
  if (data.size() < static_cast<size_t>(pcf::kHeaderLength)) {
    return fail(reasons::kShortHeader, "KX0303E",
                "Request of " + num(static_cast<int64_t>(data.size())) +
                    " bytes is shorter than the 36-byte PCF header.");
  }
  struct Field {
    size_t offset;
    int32_t expected;
    int32_t reason;
    const char* id;
    const char* what;
  };
  // The first row that differs decides the reason and message id. Each text needs a '%', because
  // without one find returns npos and replace throws std::out_of_range. Version 2 gives "Header
  // structure version is 2, not 1."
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
  for (const Field& field : kFields) {
    const int32_t value = read_int32(data, field.offset);
    if (value != field.expected) {
      std::string text(field.what);
      text.replace(text.find('%'), 1, num(value));
      return fail(field.reason, field.id, text);
    }
  }
  return Status();
}

// Control bytes, bytes from 0x7f up and single quotes each become one dot, so the result keeps its
// length and cannot close the quotes a message puts around it.
std::string printable(const char* bytes, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += (c < 0x20 || c >= 0x7f || c == '\'') ? '.' : static_cast<char>(c);
  }
  return out;
}

Status check_descriptor(const KXMD& descriptor) {
  if (std::memcmp(descriptor.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH) != 0) {
    return fail(reasons::kBadFormat, "KX0301E",
                "Request format is '" +
                    printable(descriptor.Format, KX_FORMAT_LENGTH) +
                    "', not 'KXADMIN '.");
  }
  // The numbers in the data are read in one fixed byte order, so the encoding is settled before
  // any of them is read.
  if (descriptor.Encoding != KX_ENCODING_NATIVE) {
    return fail(
        reasons::kBadEncoding, "KX0302E",
        "Request encoding is " + num(descriptor.Encoding) + ", not 546.");
  }
  return Status();
}

// The structure of one parameter, as its fixed fields give it.
struct Parameter {
  size_t offset = 0;
  std::string where;  // "Parameter n at offset m", for the messages
  bool integer = false;
  // Bytes in the whole structure, fixed fields included; decode_request steps by it to the next
  // parameter.
  int32_t length = 0;
  int32_t id = 0;
};

// Reads the fixed fields of parameter `index` at `offset`. Ok when its
// structure type is integer or string and its length fits its type and the
// bytes left; otherwise KX0310E or KX0311E.
Status read_parameter(std::string_view data, int index, size_t offset,
                      Parameter* out) {
  out->offset = offset;
  out->where = "Parameter " + num(index) + " at offset " +
               num(static_cast<int64_t>(offset));
  // Needs offset at or below data.size(), or the unsigned subtraction wraps. The header check
  // ensures this for the first parameter, the length check below for the second.
  const size_t left = data.size() - offset;
  // Eight bytes cover only type and length; the id is read once the length has passed its larger
  // minimum.
  if (left < 8) {
    return fail(reasons::kStructureLength, "KX0310E",
                out->where + ": only " + num(static_cast<int64_t>(left)) +
                    " bytes are left, a parameter needs at least 8.");
  }
  const int32_t type = read_int32(data, offset + ParameterOffset::kType);
  const int32_t length = read_int32(data, offset + ParameterOffset::kLength);
  const bool integer = type == pcf::kTypeInteger;
  const int32_t minimum =
      integer ? pcf::kIntegerLength : pcf::kStringFixedLength;
  if (!integer && type != pcf::kTypeString) {
    return fail(reasons::kStructureType, "KX0311E",
                out->where + ": structure type " + num(type) +
                    " is not 3 (integer) or 4 (string).");
  }
  // A negative length fails the first test, before the cast could make it a huge size. With 30
  // bytes left, a string may state 20 to 30, an integer only 16.
  if (length < minimum || static_cast<size_t>(length) > left ||
      (integer && length != pcf::kIntegerLength)) {
    return fail(
        reasons::kStructureLength, "KX0310E",
        out->where + ": structure length " + num(length) + " is not valid (" +
            (integer ? "an integer takes 16" : "a string takes 20 or more") +
            ", " + num(static_cast<int64_t>(left)) + " bytes are left).");
  }
  out->integer = integer;
  out->length = length;
  out->id = read_int32(data, offset + ParameterOffset::kId);
  return Status();
}

// The escape type: ok when it is the first integer parameter, 1017, with
// value 1 (KXSC); otherwise KX0312E or KX0315E.
Status check_escape_type(std::string_view data, const Parameter& parameter,
                         bool* have_type) {
  if (parameter.id != pcf::kParameterEscapeType || *have_type) {
    return fail(reasons::kParameterId, "KX0312E",
                parameter.where + ": integer parameter " + num(parameter.id) +
                    " is not expected (one 1017, escape type).");
  }
  const int32_t value =
      read_int32(data, parameter.offset + ParameterOffset::kIntegerValue);
  if (value != pcf::kEscapeTypeKxsc) {
    return fail(reasons::kEscapeType, "KX0315E",
                "Escape type is " + num(value) + ", not 1 (KXSC).");
  }
  *have_type = true;
  return Status();
}

// The escape text: ok with *text set when it is the first string
// parameter, 3014, its string length fits its structure and the limit;
// otherwise KX0312E, KX0313E or KX0316E.
Status take_escape_text(std::string_view data, const Parameter& parameter,
                        bool* have_text, std::string* text) {
  if (parameter.id != pcf::kParameterEscapeText || *have_text) {
    return fail(reasons::kParameterId, "KX0312E",
                parameter.where + ": string parameter " + num(parameter.id) +
                    " is not expected (one 3014, escape text).");
  }
  const int32_t length =
      read_int32(data, parameter.offset + ParameterOffset::kStringLength);
  // The structure may be longer than its text: one of 40 bytes holds up to 20, and with a string
  // length of 18 the last two are ignored. read_parameter has ensured at least 20, so the
  // subtraction is never negative. Zero passes and gives an empty text.
  if (length < 0 || length > parameter.length - pcf::kStringFixedLength) {
    return fail(reasons::kStringLength, "KX0313E",
                parameter.where + ": string length " + num(length) +
                    " does not fit its structure of " + num(parameter.length) +
                    " bytes.");
  }
  // Tested after the fit, so a length that breaks both rules is reported as KX0313E. Exactly 32768
  // is accepted.
  if (static_cast<size_t>(length) > kMaxCommandLength) {
    return fail(reasons::kTextTooLong, "KX0316E",
                "Command text of " + num(length) + " bytes is longer than " +
                    num(static_cast<int64_t>(kMaxCommandLength)) + " bytes.");
  }
  *text =
      std::string(data.substr(parameter.offset + ParameterOffset::kStringText,
                              static_cast<size_t>(length)));
  *have_text = true;
  return Status();
}

}  // namespace

Status decode_request(const KXMD& descriptor, std::string_view data,
                      std::string* text) {
  Status status = check_descriptor(descriptor);
  if (status.ok()) status = check_header(data);
  // Two parameters, neither repeated: one of each, in either order.
  bool have_type = false;
  // Both handlers refuse a repeat, so two passes that end ok must have set both flags; neither
  // needs testing after the loop.
  bool have_text = false;
  size_t offset = pcf::kHeaderLength;
  for (int index = 1; status.ok() && index <= 2; ++index) {
    Parameter parameter;
    status = read_parameter(data, index, offset, &parameter);
    if (!status.ok()) break;
    status = parameter.integer
                 ? check_escape_type(data, parameter, &have_type)
                 : take_escape_text(data, parameter, &have_text, text);
    offset += static_cast<size_t>(parameter.length);
  }
  // Each length was held to the bytes left, so offset cannot pass data.size(). Parameters of 16
  // and 32 bytes end at 84, and data of 88 bytes is refused with 4 left over.
  if (status.ok() && offset != data.size()) {
    return fail(reasons::kTrailingBytes, "KX0314E",
                num(static_cast<int64_t>(data.size() - offset)) +
                    " bytes follow the last parameter.");
  }
  return status;
}

Response error_response(const Status& error) {
  Response response;
  response.completion_code = KXCC_FAILED;
  response.reason_code = error.reason();
  response.lines.push_back(error.text());
  return response;
}

std::vector<admin::Message> encode_response(const KXMD& request,
                                            const Response& response) {
  // 36 + 16 + 20 = 72 bytes, which leaves 10000 - 72 - 3 = 9925 for a line.
  constexpr size_t kFixed =
      pcf::kHeaderLength + pcf::kIntegerLength + pcf::kStringFixedLength;
  constexpr size_t kMaxLine = kMaxReplyLength - kFixed - 3;
  // Static, so the reference below can bind to it without a copy; its one empty line makes the
  // loop run once and send a last message.
  static const std::vector<std::string> kNoLines = {std::string()};
  const std::vector<std::string>& lines =
      response.lines.empty() ? kNoLines : response.lines;

  KXMD descriptor = KXMD_DEFAULT;
  descriptor.MsgType = KXMT_REPLY;
  std::memcpy(descriptor.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
  descriptor.Priority = 0;
  descriptor.Persistence = KXPER_NOT_PERSISTENT;
  // Taken from the request's MsgId, not its CorrelId, so the requester can match replies to the
  // message it sent.
  std::memcpy(descriptor.CorrelId, request.MsgId, KX_CORREL_ID_LENGTH);

  std::vector<admin::Message> messages;
  messages.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line =
        std::string_view(lines[i]).substr(0, kMaxLine);
    admin::Message reply;
    reply.descriptor = descriptor;
    // Three lines are numbered 1, 2 and 3, with the last flag true only for the third; the codes
    // are repeated in each message.
    reply.data = pcf::escape_response(
        static_cast<int32_t>(i + 1), i + 1 == lines.size(),
        response.completion_code, response.reason_code, line);
    messages.push_back(std::move(reply));
  }
  return messages;
}

// An empty result is no error here; check_reply_queue treats it as a request that names no reply
// queue.
std::string reply_queue_name(const KXMD& descriptor) {
  return names::from_field(descriptor.ReplyToQ, KX_NAME_LENGTH);
}

}  // namespace kx::command
