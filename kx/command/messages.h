// Message ids, reason codes and the helpers that write response lines.
//
// Every response starts with one message line "KXnnnnS text", S being I
// (information), W (warning) or E (error). docs/kxsc.md lists every one.
#ifndef KX_COMMAND_MESSAGES_H
#define KX_COMMAND_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/reasons.h"

namespace kx::command {

// One message id the command server gives, with what it reports.
struct MessageId {
  const char* id;       // "KX0201E"
  const char* meaning;  // lower case, no final period: "object not found"
};

// Every message id, in ascending order. A test checks that each id the
// command server writes is here and in docs/kxsc.md.
const MessageId* message_ids(size_t* count);

// `text` made safe to quote inside a message: at most 48 bytes (then "..."),
// control characters shown as '?'.
std::string echo(std::string_view text);

// "KXnnnnS " + text.
std::string message(const char* id, std::string_view text);

}  // namespace kx::command

#endif  // KX_COMMAND_MESSAGES_H
