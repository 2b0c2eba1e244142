/*
 * Decides whether the sender of a command may run it, and whether its response may go to a given
 * queue. Both checks let a null principal or an owner through first, then ask the security
 * functions about the role. No state is kept between calls.
 */
#include "command/authority.h"

#include <string>

#include "command/messages.h"
#include "common/reasons.h"
#include "kx/kx.h"
#include "security/roles.h"

namespace kx::command {

// The keyword is also what may_command decides by, so changing a spelling here can change rights,
// not just the refusal text.
const char* verb_keyword(Verb verb) {
  switch (verb) {
    case Verb::define_:
      return "DEFINE";
    case Verb::alter:
      return "ALTER";
    case Verb::delete_:
      return "DELETE";
    case Verb::clear:
      return "CLEAR";
    case Verb::display:
      return "DISPLAY";
    case Verb::ping:
      return "PING";
    case Verb::reset:
      return "RESET";
  }
  return "?";
}

// On true *refusal is left untouched; on false it is overwritten whole.
bool authorize(const security::Principal* requester, const Command& command,
               Response* refusal) {
  // Must come first: the lines below dereference requester.
  if (requester == nullptr || requester->owner) return true;
  const char* verb = verb_keyword(command.verb);
  // Rights that ended while the request waited run nothing more.
  const bool revoked = requester->revoked();
  if (!revoked && security::may_command(requester->role, verb)) return true;
  std::string who = requester->user.empty()
                        ? std::string(
                              "a requester that is not known (the request was "
                              "stored before the queue manager started)")
                        : "user " + echo(requester->user) + " (role " +
                              security::role_name(requester->role) + ")";
  if (revoked) who += ", whose rights ended after the request was sent";
  *refusal = Response();
  refusal->completion_code = 2;
  refusal->reason_code = reasons::kNotAuthorized;
  // "Nothing was changed" holds only if the caller authorizes before running the command.
  refusal->lines.push_back(message("KX0213E", std::string(verb) +
                                                  " is not allowed to " + who +
                                                  ": nothing was changed."));
  return false;
}

bool may_reply_to(const security::Principal* requester,
                  const admin::QueueDefinition& queue) {
  if (requester == nullptr || requester->owner) return true;
  // With a null made_by, only an administrator gets past this branch.
  if (queue.temporary_dynamic) {
    // A reply queue is its maker's: nobody else's response goes there.
    return security::is_administrator(*requester) ||
           (queue.made_by && security::same_user(*requester, *queue.made_by));
  }
  // Other queues are judged as if the requester opened them for output itself.
  return security::may_open(
      requester->role,
      security::OpenRequest{queue.name, KXOO_OUTPUT,
                            queue.type == admin::QueueType::model});
}

}  // namespace kx::command
