// Message ids, reason codes and the helpers that write response lines.
//
// Every response starts with one message line "KXnnnnS text", S being I
// (information), W (warning) or E (error). docs/kxsc.md lists every one.
#ifndef KX_COMMAND_MESSAGES_H
#define KX_COMMAND_MESSAGES_H

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::command {

// Reason codes of command-server responses (completion code 2). A response
// to a command that ran carries 0.
enum Reason : int32_t {
  // The request message itself is not a valid escape request.
  kReasonBadFormat = 3001,
  kReasonBadEncoding = 3002,
  kReasonShortHeader = 3003,
  kReasonHeaderType = 3004,
  kReasonHeaderLength = 3005,
  kReasonHeaderVersion = 3006,
  kReasonCommand = 3007,
  kReasonControl = 3008,
  kReasonParameterCount = 3009,
  kReasonStructureLength = 3010,
  kReasonStructureType = 3011,
  kReasonParameterId = 3012,
  kReasonStringLength = 3013,
  kReasonTrailingBytes = 3014,
  kReasonEscapeType = 3015,
  kReasonTextTooLong = 3016,
  // The command text was read but the command could not be run.
  kReasonSyntax = 3100,
  kReasonNotFound = 3101,
  kReasonAlreadyExists = 3102,
  kReasonWrongType = 3103,
  kReasonInUse = 3104,
  kReasonNotEmpty = 3105,
  kReasonSystemObject = 3106,
  kReasonOutOfRange = 3107,
  kReasonStorage = 3108,
  kReasonQuiescing = 3109,
  kReasonInternal = 3110,
};

// `text` made safe to quote inside a message: at most 48 bytes (then "..."),
// control characters shown as '?'.
std::string echo(std::string_view text);

// "KXnnnnS " + text.
std::string message(const char* id, std::string_view text);

}  // namespace kx::command

#endif  // KX_COMMAND_MESSAGES_H
