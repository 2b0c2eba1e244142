// Request messages as the REXX package sends them and a reader of reply
// messages, for the tests. The bytes of a request come from
// pcf::escape_request.
#ifndef TESTS_COMMAND_REQUESTS_H
#define TESTS_COMMAND_REQUESTS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command/admin.h"
#include "common/pcf.h"
#include "kx/kx.h"

namespace kx::testing {

// A request descriptor as the package fills it.
inline KXMD request_descriptor(const std::string& reply_queue) {
  KXMD md = KXMD_DEFAULT;
  md.MsgType = KXMT_REQUEST;
  std::memcpy(md.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
  md.Persistence = KXPER_NOT_PERSISTENT;
  const size_t limit = KX_NAME_LENGTH;
  std::memcpy(md.ReplyToQ, reply_queue.data(),
              reply_queue.size() < limit ? reply_queue.size() : limit);
  return md;
}

inline admin::Message request_message(const std::string& command,
                                      const std::string& reply_queue) {
  admin::Message m;
  m.descriptor = request_descriptor(reply_queue);
  m.data = pcf::escape_request(command);
  return m;
}

// What a reply message says, read with every bound checked.
struct Reply {
  bool well_formed = false;
  int32_t type = 0, length = 0, version = 0, command = 0, sequence = 0,
          control = 0, completion_code = 0, reason_code = 0,
          parameter_count = 0;
  int32_t integer_id = 0, integer_value = 0;
  int32_t string_id = 0, string_structure_length = 0;
  std::string line;
};

inline Reply read_reply(const std::string& data) {
  Reply r;
  if (data.size() < static_cast<size_t>(pcf::kHeaderLength)) return r;
  const pcf::Header h = pcf::read_header(data);
  r.type = h.type;
  r.length = h.length;
  r.version = h.version;
  r.command = h.command;
  r.sequence = h.sequence;
  r.control = h.control;
  r.completion_code = h.completion_code;
  r.reason_code = h.reason_code;
  r.parameter_count = h.parameter_count;
  size_t offset = pcf::kHeaderLength;
  pcf::Parameter integer, text;
  if (!pcf::next_parameter(data, &offset, &integer) ||
      integer.type != pcf::kTypeInteger ||
      integer.length != pcf::kIntegerLength) {
    return r;
  }
  r.integer_id = integer.id;
  r.integer_value = integer.value;
  if (!pcf::next_parameter(data, &offset, &text) ||
      text.type != pcf::kTypeString || offset != data.size()) {
    return r;
  }
  r.string_id = text.id;
  r.string_structure_length = text.length;
  r.line = std::string(text.text);
  r.well_formed = true;
  return r;
}

}  // namespace kx::testing

#endif  // TESTS_COMMAND_REQUESTS_H
