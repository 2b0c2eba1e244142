/*
 * Builds the escape request for a command and decodes a reply by walking the parameters its header
 * counts, keeping only the strings.
 */
#include "messages.h"

#include <utility>

#include "common/pcf.h"

namespace kxsc {

std::string request_data(std::string_view command) {
  return kx::pcf::escape_request(command);
}

bool read_reply(std::string_view data, Reply* reply) {
  namespace pcf = kx::pcf;
  if (data.size() < static_cast<size_t>(pcf::kHeaderLength)) return false;
  const pcf::Header header = pcf::read_header(data);
  // Filled separately and moved out after the last parameter, so that a failure midway cannot
  // leave *reply half written.
  Reply read;
  read.completion_code = header.completion_code;
  read.last = header.control == pcf::kControlLast;
  size_t offset = pcf::kHeaderLength;
  for (int32_t i = 0; i < header.parameter_count; ++i) {
    pcf::Parameter parameter;
    if (!pcf::next_parameter(data, &offset, &parameter)) return false;
    if (parameter.type == pcf::kTypeString) {
      read.lines.emplace_back(parameter.text);
    }
  }
  *reply = std::move(read);
  return true;
}

}  // namespace kxsc
