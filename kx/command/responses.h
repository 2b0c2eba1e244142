// The pieces every command's response is made of: a one-message response,
// ok or failed, and how messages name objects. Shared by the executor and
// the displays.
//
// Thread-safety: pure functions.
#ifndef KX_COMMAND_RESPONSES_H
#define KX_COMMAND_RESPONSES_H

#include <cstdint>
#include <string>

#include "command/admin.h"
#include "command/executor.h"

namespace kx::command {

// A response of one message `id` with `text`: completion code 0.
Response success(const char* id, const std::string& text);

// A response of one message `id` with `text`: completion code 2 and
// `reason`.
Response failure(const char* id, int32_t reason, const std::string& text);

// "QLOCAL" or "QMODEL".
const char* type_keyword(admin::QueueType type);

// "QLOCAL(NAME)": how messages name an object.
std::string label(const char* type, const std::string& name);

}  // namespace kx::command

#endif  // KX_COMMAND_RESPONSES_H
