#include "exchange/reply_walk.h"

#include <kx/kxpcf.h>

#include <cstdio>
#include <cstring>

#include "rexxvars/symbol.h"
#include "trace/trace.h"

namespace zeph {
namespace {

// The shortest structure of each known type that holds the fields read.
constexpr size_t kStructurePrefixSize = KXPCF_PARM_PREFIX_LENGTH;
constexpr size_t kIntegerParameterSize = KXPCF_INTEGER_LENGTH;
constexpr size_t kStringParameterFixedSize = KXPCF_STRING_FIXED_LENGTH;
constexpr size_t kIntegerListFixedSize = KXPCF_INTEGER_LIST_FIXED_LENGTH;
constexpr size_t kStringListFixedSize = KXPCF_STRING_LIST_FIXED_LENGTH;

int32_t field_or_zero(const unsigned char* buffer, size_t buffer_size,
                      size_t offset) {
  if (offset + 4 > buffer_size) return 0;
  return kxpcf_read_int32(buffer + offset);
}

void trace_skipped(size_t offset) {
  trace_line(kTraceCommand, " Malformed parm at offset ", offset, " skipped");
}

// Composes the name of element `message_number` in `area` and returns its
// length, or returns 0 after tracing why nothing may be stored under it.
// Regina itself would store under a name such as "1" or "<text>1", and from
// then on resolve the caller's compound variables with tail 1 through it;
// so each name is checked here before any store.
size_t usable_element_name(const ResponseStem& stem, int32_t message_number,
                           char (&area)[kElementNameAreaSize]) {
  // No value: the interpreter would not fetch through the stem's name. A
  // name that is no variable symbol cannot hold the count either.
  if (stem.value.strptr == nullptr || !is_count_name_symbol(stem.name)) {
    trace_line(kTraceCommand, "Response stem name ", stem.name,
               " refused: message ", message_number, " not stored");
    return 0;
  }
  const size_t length = compose_element_name(stem.value, message_number, area);
  if (length == 0) {
    trace_line(kTraceCommand, "Response element name too long: message ",
               message_number, " not stored");
    return 0;
  }
  if (!is_variable_symbol(area, length)) {
    RXSTRING refused;
    refused.strlength = length;
    refused.strptr = area;
    trace_line(kTraceCommand, "Response element name ", refused,
               " refused: message ", message_number, " not stored");
    return 0;
  }
  return length;
}

// Stores one string as element `message_number`: the count variable
// first, then the element. A refused name stores neither.
void store_string(unsigned char* value, size_t length, int32_t message_number,
                  const ResponseStem& stem, ResponseSink& sink) {
  char name[kElementNameAreaSize];
  const size_t name_length = usable_element_name(stem, message_number, name);
  if (name_length == 0) return;
  sink.store_count(stem.name, static_cast<uint32_t>(message_number));
  RXSTRING element_name;
  element_name.strlength = name_length;
  element_name.strptr = name;
  RXSTRING element_value;
  element_value.strlength = length;
  element_value.strptr = reinterpret_cast<char*>(value);
  sink.store_element(element_name, element_value);
}

// `structure` holds `length` (>= 8) bytes, all inside the data.
void handle_integer(const unsigned char* structure, size_t length,
                    size_t offset) {
  if (length < kIntegerParameterSize) return trace_skipped(offset);
  trace_line(kTraceCommand, " Integer Parm ",
             kxpcf_read_int32(structure + KXPCF_PARM_ID_AT), " Value ",
             kxpcf_read_int32(structure + KXPCF_INTEGER_VALUE_AT));
}

void handle_string(unsigned char* structure, size_t length, size_t offset,
                   int32_t message_number, const ResponseStem& stem,
                   ResponseSink& sink) {
  if (length < kStringParameterFixedSize) return trace_skipped(offset);
  const int32_t string_length =
      kxpcf_read_int32(structure + KXPCF_STRING_LENGTH_AT);
  // A string must lie inside its own structure.
  if (string_length < 0 ||
      static_cast<size_t>(string_length) > length - kStringParameterFixedSize) {
    return trace_skipped(offset);
  }
  store_string(structure + kStringParameterFixedSize,
               static_cast<size_t>(string_length), message_number, stem, sink);
}

void handle_integer_list(const unsigned char* structure, size_t length,
                         size_t offset) {
  if (length < kIntegerListFixedSize) return trace_skipped(offset);
  const int32_t count =
      kxpcf_read_int32(structure + KXPCF_INTEGER_LIST_COUNT_AT);
  if (count == 0) return;
  if (count < 0 ||
      static_cast<size_t>(count) > (length - kIntegerListFixedSize) / 4) {
    return trace_skipped(offset);
  }
  trace_line(kTraceCommand, " Integer parm ",
             kxpcf_read_int32(structure + KXPCF_PARM_ID_AT), " Values ");
  for (int32_t i = 0; i < count; ++i) {
    trace_line(kTraceCommand,
               kxpcf_read_int32(structure + kIntegerListFixedSize + 4 * i));
  }
}

void handle_string_list(unsigned char* structure, size_t length, size_t offset,
                        int32_t message_number, const ResponseStem& stem,
                        ResponseSink& sink) {
  if (length < kStringListFixedSize) return trace_skipped(offset);
  if (kxpcf_read_int32(structure + KXPCF_STRING_LIST_COUNT_AT) <= 0) {
    return;  // an empty list
  }
  const int32_t string_length =
      kxpcf_read_int32(structure + KXPCF_STRING_LIST_LENGTH_AT);
  // Only the first string is read; it must lie inside the structure.
  if (string_length < 0 ||
      static_cast<size_t>(string_length) > length - kStringListFixedSize) {
    return trace_skipped(offset);
  }
  store_string(structure + kStringListFixedSize,
               static_cast<size_t>(string_length), message_number, stem, sink);
}

}  // namespace

ReplyHeader read_reply_header(const unsigned char* buffer, size_t buffer_size) {
  ReplyHeader header;
  header.sequence_number =
      field_or_zero(buffer, buffer_size, KXPCF_HEADER_SEQUENCE_AT);
  header.control = field_or_zero(buffer, buffer_size, KXPCF_HEADER_CONTROL_AT);
  header.reason_code =
      field_or_zero(buffer, buffer_size, KXPCF_HEADER_REASON_AT);
  header.parameter_count =
      field_or_zero(buffer, buffer_size, KXPCF_HEADER_PARM_COUNT_AT);
  return header;
}

size_t compose_element_name(const RXSTRING& stem_value, int32_t message_number,
                            char (&area)[kElementNameAreaSize]) {
  area[0] = '\0';
  if (stem_value.strptr == nullptr) return 0;
  char number[16];
  const int number_length =
      snprintf(number, sizeof number, "%d", static_cast<int>(message_number));
  if (number_length <= 0) return 0;
  // The whole value, zero bytes included: a name cut at a zero byte would
  // be a different variable, while a name holding one is refused as no
  // variable symbol.
  const size_t prefix_length = stem_value.strlength;
  const size_t name_length = prefix_length + static_cast<size_t>(number_length);
  if (name_length >= kElementNameAreaSize) return 0;
  memcpy(area, stem_value.strptr, prefix_length);
  memcpy(area + prefix_length, number, static_cast<size_t>(number_length));
  area[name_length] = '\0';
  return name_length;
}

WalkEnd walk_reply_parameters(unsigned char* reply, size_t reply_length,
                              int32_t message_number, const ResponseStem& stem,
                              ResponseSink& sink) {
  const ReplyHeader header = read_reply_header(reply, reply_length);
  size_t offset = KXPCF_HEADER_LENGTH;
  for (int32_t index = 0; index < header.parameter_count; ++index) {
    // Stop at a structure that does not fit: its successor cannot be found.
    if (offset > reply_length || reply_length - offset < kStructurePrefixSize) {
      trace_line(kTraceCommand, "Malformed reply: parm walk stopped at offset ",
                 offset);
      return WalkEnd::kStopped;
    }
    unsigned char* structure = reply + offset;
    const int32_t type = kxpcf_read_int32(structure + KXPCF_PARM_TYPE_AT);
    const int32_t signed_length =
        kxpcf_read_int32(structure + KXPCF_PARM_LENGTH_AT);
    if (signed_length < static_cast<int32_t>(kStructurePrefixSize) ||
        static_cast<size_t>(signed_length) > reply_length - offset) {
      trace_line(kTraceCommand, "Malformed reply: parm walk stopped at offset ",
                 offset);
      return WalkEnd::kStopped;
    }
    const auto length = static_cast<size_t>(signed_length);
    switch (type) {
      case KXPCF_TYPE_INTEGER:
        handle_integer(structure, length, offset);
        break;
      case KXPCF_TYPE_STRING:
        handle_string(structure, length, offset, message_number, stem, sink);
        break;
      case KXPCF_TYPE_INTEGER_LIST:
        handle_integer_list(structure, length, offset);
        break;
      case KXPCF_TYPE_STRING_LIST:
        handle_string_list(structure, length, offset, message_number, stem,
                           sink);
        break;
      default:
        break;  // not ours to read; skipped by its length
    }
    offset += length;
  }
  return WalkEnd::kComplete;
}

}  // namespace zeph
