// The command server's guard of its own queues: no DEFINE or ALTER may
// leave SYSTEM.ADMIN.COMMAND.QUEUE unable to take a request, or
// SYSTEM.KXSC.REPLY.QUEUE (the model that kxsc's reply queues are created
// from) unable to take a reply. Deleting them is refused already as for
// every system object (KX0206E).
//
// What each needs:
//   - its type: the command queue is local (requests wait on it), the reply
//     queue is a model (each console creates its own queue from it);
//   - PUT(ENABLED) and GET(ENABLED);
//   - MAXDEPTH of at least 1: one request waiting, one reply line. The
//     commands that repair a definition (ALTER, DEFINE REPLACE) and PING
//     answer with one line, so a queue manager whose queues hold one
//     message can always be set right; a display needs a reply queue as
//     deep as its lines (docs/kxsc.md says so);
//   - MAXMSGL of at least the longest request (a PCF header, the escape
//     type and the longest command text with its string header), or the
//     longest reply the command server puts.
//
// Thread-safety: pure functions.
#ifndef KX_COMMAND_GUARD_H
#define KX_COMMAND_GUARD_H

#include <cstddef>
#include <string>

#include "command/admin.h"
#include "command/parser.h"
#include "command/request.h"
#include "common/pcf.h"

namespace kx::command {

constexpr const char* kReplyModelQueue = "SYSTEM.KXSC.REPLY.QUEUE";

// The longest escape request: header, integer 1017, string 3014 with the
// longest command text.
constexpr size_t kMaxRequestLength =
    static_cast<size_t>(pcf::kHeaderLength + pcf::kIntegerLength +
                        pcf::kStringFixedLength) +
    kMaxCommandLength;

// Whether `proposed` (the whole definition a DEFINE or ALTER would store
// under its name) keeps the command server working. True for every queue
// that is not one of the two. False with the E message (KX0212E, reason
// 3106) in *line otherwise; `what` is how the message names the object,
// "QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE)", and `verb` says what did not happen
// ("changed" or "defined").
bool keeps_command_server_working(const admin::QueueDefinition& proposed,
                                  const std::string& what, const char* verb,
                                  std::string* line);

}  // namespace kx::command

#endif  // KX_COMMAND_GUARD_H
