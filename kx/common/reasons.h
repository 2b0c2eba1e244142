// Every reason code the platform gives, with a short text each: the KX
// interface's codes (KXRC_* in kx.h) and the command server's 3000-range
// codes. Tools print the text next to the number; docs/kx-interface.md and
// docs/kxsc.md list the same codes, and a test keeps the three in step.
//
// Thread-safety: all functions are reentrant; the table is constant.
#ifndef KX_COMMON_REASONS_H
#define KX_COMMON_REASONS_H

#include <cstddef>
#include <cstdint>

#include "kx/kx.h"

namespace kx::reasons {

// Reason codes of command-server responses (completion code 2). A response
// to a command that ran carries 0.
enum Command : int32_t {
  // The request message itself is not a valid escape request.
  kBadFormat = 3001,
  kBadEncoding = 3002,
  kShortHeader = 3003,
  kHeaderType = 3004,
  kHeaderLength = 3005,
  kHeaderVersion = 3006,
  kCommand = 3007,
  kControl = 3008,
  kParameterCount = 3009,
  kStructureLength = 3010,
  kStructureType = 3011,
  kParameterId = 3012,
  kStringLength = 3013,
  kTrailingBytes = 3014,
  kEscapeType = 3015,
  kTextTooLong = 3016,
  // The command text was read but the command could not be run.
  kSyntax = 3100,
  kNotFound = 3101,
  kAlreadyExists = 3102,
  kWrongType = 3103,
  kInUse = 3104,
  kNotEmpty = 3105,
  kSystemObject = 3106,
  kOutOfRange = 3107,
  kStorage = 3108,
  kQuiescing = 3109,
  kInternal = 3110,
  // The requester's role does not allow the command (security/roles.h).
  kNotAuthorized = 3111,
};

struct Entry {
  int32_t code;
  const char* name;  // the constant's name: "KXRC_Q_FULL", "kNotFound"
  const char* text;  // lower case, no final period: "queue full"
};

// The whole table, in ascending code order.
const Entry* table(size_t* count);

// The text of `code`, or nullptr when the platform never gives it.
const char* text(int32_t code);

// "2053 (queue full)", or "9999 (unknown reason)" for a code not in the
// table: what a tool or a log line shows.
const char* describe(int32_t code, char* buffer, size_t size);

}  // namespace kx::reasons

#endif  // KX_COMMON_REASONS_H
