// Runs KXSC commands against the queue manager.
//
// Thread-safety: execute() and run() keep no state of their own; they may
// run on several threads at once as far as the QueueManager allows (its
// methods do their own locking).
#ifndef KX_COMMAND_EXECUTOR_H
#define KX_COMMAND_EXECUTOR_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command/admin.h"
#include "command/command.h"
#include "common/status.h"

namespace kx::command {

// The outcome of one command: its completion code (0 ok, 2 failed), its
// reason code (0, or one of the codes in messages.h) and its lines. The
// first line is always a message with its id; a display follows it with
// one line per object. No line is longer than kMaxLineLength.
struct Response {
  int32_t completion_code = 0;
  int32_t reason_code = 0;
  std::vector<std::string> lines;
};

constexpr size_t kMaxLineLength = 4096;

// Parses and runs one command text. Always returns a response with at
// least one line: syntax errors and failures of the queue manager come
// back as an E message with completion code 2; nothing is thrown.
Response execute(std::string_view text, admin::QueueManager& qm);

// The response to a command text that parse() refused with `syntax`:
// completion code 2, the Status's reason, and its text as the one line.
Response syntax_error_response(const Status& syntax);

// Runs a command that parse() accepted. Same result rules as execute().
Response run(const Command& command, admin::QueueManager& qm);

}  // namespace kx::command

#endif  // KX_COMMAND_EXECUTOR_H
