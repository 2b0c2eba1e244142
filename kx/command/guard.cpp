/*
 * Refuses a queue definition that would break one of the command server's own queues. need_of()
 * looks the name up in a table of requirements; a name not in it passes at once. For a listed
 * queue the type is tested first, then damage() names the first attribute that breaks the rules.
 * Nothing is stored here: the caller gets a yes or no and, on no, the whole message in *line.
 */
#include "command/guard.h"

#include "command/messages.h"
#include "command/server.h"

namespace kx::command {
namespace {

using admin::QueueDefinition;
using admin::QueueType;

// What one of the command server's queues needs to do its part.
struct Need {
  const char* name;
  QueueType type;
  const char* role;  // what the command server could no longer do
  size_t min_length;
  const char* longest;  // the message MAXMSGL must hold
};

constexpr Need kNeeds[] = {
    {kCommandQueue, QueueType::local, "taking requests", kMaxRequestLength,
     "the longest request"},
    {kReplyModelQueue, QueueType::model, "answering requests", kMaxReplyLength,
     "the longest reply"},
};

const Need* need_of(const std::string& name) {
  for (const Need& need : kNeeds) {
    // Compares contents, case included; the pointer returned leads into the static table and stays
    // valid.
    if (name == need.name) return &need;
  }
  return nullptr;
}

// The attribute, as a command writes it, that breaks `need`; "" if none.
std::string damage(const QueueDefinition& proposed, const Need& need,
                   std::string* floor) {
  // Checks stop at the first hit, so one message names one attribute even if several are wrong.
  if (!proposed.put_enabled) return "PUT(DISABLED)";
  if (!proposed.get_enabled) return "GET(DISABLED)";
  if (proposed.max_depth < 1) {
    *floor = " (at least 1)";
    return "MAXDEPTH(" + std::to_string(proposed.max_depth) + ")";
  }
  // Negative lengths are caught before the cast, which would turn -1 into a huge size and let it
  // pass.
  if (proposed.max_msg_length < 0 ||
      static_cast<size_t>(proposed.max_msg_length) < need.min_length) {
    *floor = " (at least " + std::to_string(need.min_length) + ", " +
             need.longest + ")";
    return "MAXMSGL(" + std::to_string(proposed.max_msg_length) + ")";
  }
  return "";
}

}  // namespace

bool keeps_command_server_working(const QueueDefinition& proposed,
                                  const std::string& what, const char* verb,
                                  std::string* line) {
  const Need* need = need_of(proposed.name);
  if (need == nullptr) return true;
  const std::string head = what + " not " + verb + ": ";
  if (proposed.type != need->type) {
    *line = message(
        "KX0212E",
        head + "the command server needs " + need->name + " to be a " +
            (need->type == QueueType::local ? "local" : "model") + " queue.");
    return false;
  }
  std::string floor;
  // For PUT(DISABLED) on the command queue, `floor` stays empty and the text ends "would stop the
  // command server from taking requests."
  const std::string attribute = damage(proposed, *need, &floor);
  if (attribute.empty()) return true;
  *line = message("KX0212E", head + attribute +
                                 " would stop the command server from " +
                                 need->role + floor + ".");
  return false;
}

}  // namespace kx::command
