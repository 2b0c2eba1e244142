// What kxsc sends to the command server and how it reads the answers, in
// the platform's PCF layout (common/pcf.h).
//
// Thread-safety: every function here is reentrant.
#ifndef KX_TOOLS_KXSC_MESSAGES_H
#define KX_TOOLS_KXSC_MESSAGES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kxsc {

// The request data for `command`: the escape request, byte for byte as the
// REXX package sends it (the text padded with blanks to a multiple of 4).
std::string request_data(std::string_view command);

// One reply message of the command server.
struct Reply {
  int32_t completion_code = 0;
  bool last = false;               // control 1: the response's last message
  std::vector<std::string> lines;  // the text of each string parameter
};

// Reads the reply in `data`. Returns true and fills *reply when the header
// is whole and each of the parameters it counts is a structure that fits in
// its bounds (an integer of at least 16 bytes, a string of at least 20 whose
// text fits in it); structures of other types are stepped over. Returns
// false, leaving *reply unchanged, for anything else: a reply that cannot be
// read whole is reported as malformed, never shown in part.
bool read_reply(std::string_view data, Reply* reply);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_MESSAGES_H
