// What each role of a queue manager's users may do: a pure decision the
// queue manager makes at every open and the command server at every
// command, from the authenticated user's role alone.
//
//   admin    every open and every command.
//   monitor  inquire on every queue; DISPLAY and PING commands (every
//            display: connections, queue status and statistics too); not
//            RESET; nothing that changes a queue, its messages, its
//            statistics or the definitions.
//   app      put, get, browse and inquire on queues whose names do not
//            begin with "SYSTEM."; no commands.
//
// Every role may connect. Sending a command is a put to the command queue
// and a get from a reply queue, so a monitor may also open
// SYSTEM.ADMIN.COMMAND.QUEUE for output (the command server then checks each
// command's verb against the sender's role) and open a model queue for
// input, which makes a temporary dynamic queue of its own that goes away
// with the handle. An app cannot reach the command queue at all, so an
// app's command is refused at the open, before the command server sees it.
//
// A temporary dynamic queue belongs to the user whose open made it: the
// queue manager lets only that user, or an administrator, open it again
// (security/principal.h, same_user), whatever the role would allow.
//
// Open options a role does not name are refused to monitor and app, so an
// option added later is closed until it is decided here.
//
// Thread-safety: reentrant; no state.
#ifndef KX_SECURITY_ROLES_H
#define KX_SECURITY_ROLES_H

#include <cstdint>
#include <string_view>

namespace kx::security {

enum class Role { admin, monitor, app };

// "admin", "monitor", "app".
const char* role_name(Role role);
// The role named `text` exactly (lower case, as role_name gives it). False
// when there is none; *out is unchanged.
bool parse_role(std::string_view text, Role* out);

// The queue that takes commands.
constexpr std::string_view kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
// Names that begin with it belong to the queue manager.
constexpr std::string_view kSystemPrefix = "SYSTEM.";

struct OpenRequest {
  std::string_view queue;  // the name opened (a model queue's own name)
  int32_t options = 0;     // KXOO_* bits
  bool model = false;      // `queue` is a model queue
};

// True when `role` may make this open. The queue manager answers a refused
// open with KXRC_NOT_AUTHORIZED.
bool may_open(Role role, const OpenRequest& request);

// True when `role` may make a temporary dynamic queue from the DynamicQName
// `dynamic_name` (blanks trimmed). An admin may give a whole name or a
// pattern; monitor and app only a pattern, a prefix then '*', whose prefix
// does not begin with "SYSTEM.": the queue manager makes up the rest, so a
// name such a role opens can be neither one an administrator means to
// define nor one of the queue manager's own. The queue manager answers a
// refused name with KXRC_DYNAMIC_Q_NAME_ERROR.
bool may_name_dynamic_queue(Role role, std::string_view dynamic_name);

// True when `role` may run a command whose verb is `verb`: the verb's full
// name in capitals, as the command server names it ("DEFINE", "ALTER",
// "DELETE", "CLEAR", "DISPLAY", "PING", "RESET"). A verb this function does
// not know (RESET among them) is allowed to admin only.
bool may_command(Role role, std::string_view verb);

}  // namespace kx::security

#endif  // KX_SECURITY_ROLES_H
