// What the command server lets a requester do: each command's verb is
// checked against the role of whoever put the request (security/roles.h),
// and so is the queue its response goes to, so that the command server
// never puts for a requester where the requester could not put itself.
//
// A request without a requester was put by the queue manager's own process
// through admin.h and has the owner's rights; so does a request of the
// owner's account.
//
// Thread-safety: reentrant; no state.
#ifndef KX_COMMAND_AUTHORITY_H
#define KX_COMMAND_AUTHORITY_H

#include "command/admin.h"
#include "command/command.h"
#include "command/executor.h"
#include "security/principal.h"

namespace kx::command {

// "DEFINE", "ALTER", "DELETE", "CLEAR", "DISPLAY", "PING", "RESET".
const char* verb_keyword(Verb verb);

// True when `requester` may run `command`: its role allows it, and its
// rights have not ended since it sent the request (Principal::revoked()).
// Otherwise *refusal is the response: one KX0213E message, completion
// code 2, reason 3111.
bool authorize(const security::Principal* requester, const Command& command,
               Response* refusal);

// True when `requester` may have its response put to `queue`: a queue it
// may open for output, or a temporary dynamic queue it made (a reply queue
// made by opening a model queue, which the roles that may send commands may
// make); an administrator's, any queue. The command queue is refused to
// everyone before this is asked (server.h).
bool may_reply_to(const security::Principal* requester,
                  const admin::QueueDefinition& queue);

}  // namespace kx::command

#endif  // KX_COMMAND_AUTHORITY_H
