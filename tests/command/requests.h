// Hand-built escape requests and readers of reply messages, for the tests.
// The request is laid out byte for byte as the REXX package sends it: the
// text padded with blanks to a multiple of 4, a 36-byte header, integer
// 1017 = 1, string 3014.
#ifndef TESTS_COMMAND_REQUESTS_H
#define TESTS_COMMAND_REQUESTS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command/admin.h"
#include "kx/kx.h"

namespace kx::testing {

inline void put_int(std::string* out, size_t offset, int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    (*out)[offset + static_cast<size_t>(i)] =
        static_cast<char>((u >> (8 * i)) & 0xff);
  }
}

inline int32_t get_int(const std::string& data, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) |
            static_cast<unsigned char>(data[offset + static_cast<size_t>(i)]);
  }
  return static_cast<int32_t>(value);
}

// The PCF bytes of an escape request carrying `command`.
inline std::string escape_request(const std::string& command) {
  std::string text = command;
  text.append((4 - text.size() % 4) % 4, ' ');
  const int32_t length = static_cast<int32_t>(text.size());
  std::string data(72, '\0');
  const int32_t fields[] = {1, 36,          1,    38, 1,
                            1, 0,           0,    2,  // header
                            3, 16,          1017, 1,  // escape type
                            4, length + 20, 3014, 0,  length};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    put_int(&data, 4 * i, fields[i]);
  }
  return data + text;
}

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
  m.data = escape_request(command);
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
  if (data.size() < 72) return r;
  r.type = get_int(data, 0);
  r.length = get_int(data, 4);
  r.version = get_int(data, 8);
  r.command = get_int(data, 12);
  r.sequence = get_int(data, 16);
  r.control = get_int(data, 20);
  r.completion_code = get_int(data, 24);
  r.reason_code = get_int(data, 28);
  r.parameter_count = get_int(data, 32);
  if (get_int(data, 36) != 3 || get_int(data, 40) != 16) return r;
  r.integer_id = get_int(data, 44);
  r.integer_value = get_int(data, 48);
  if (get_int(data, 52) != 4) return r;
  r.string_structure_length = get_int(data, 56);
  r.string_id = get_int(data, 60);
  const int32_t n = get_int(data, 68);
  if (n < 0 ||
      52 + static_cast<size_t>(r.string_structure_length) != data.size() ||
      72 + static_cast<size_t>(n) > data.size()) {
    return r;
  }
  r.line = data.substr(72, static_cast<size_t>(n));
  r.well_formed = true;
  return r;
}

}  // namespace kx::testing

#endif  // TESTS_COMMAND_REQUESTS_H
