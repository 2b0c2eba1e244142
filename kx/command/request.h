// Escape requests in and response messages out: the command server's PCF
// layer.
//
// A request is one message in format "KXADMIN ", encoding 546: a 36-byte
// command header (type 1, length 36, version 1, command 38, control 1,
// parameter count 2), an integer parameter 1017 (escape type) = 1 and a
// string parameter 3014 (escape text) holding the command. All numbers are
// 32-bit, least significant byte first; common/pcf.h has the layout.
//
// Thread-safety: every function here is pure.
#ifndef KX_COMMAND_REQUEST_H
#define KX_COMMAND_REQUEST_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command/admin.h"
#include "command/executor.h"
#include "common/status.h"
#include "kx/kx.h"

namespace kx::command {

// The largest reply message the command server puts, in bytes.
constexpr size_t kMaxReplyLength = 10000;

// Checks the request completely against its real length. Returns ok and
// sets *text to the command text (string length bytes, as sent) on success;
// otherwise returns a Status whose reason is one of the 30xx codes of
// messages.h and whose text is the complete E message saying what was wrong
// (KX0301E to KX0316E), leaving *text unspecified.
Status decode_request(const KXMD& descriptor, std::string_view data,
                      std::string* text);

// The response to a request that could not be read: completion code 2,
// the reason of `error` and one line, its text.
Response error_response(const Status& error);

// The reply messages of `response`, one per line, for the request whose
// descriptor is `request`: MsgType reply, format "KXADMIN ", CorrelId =
// the request's MsgId, encoding 546, not persistent, MsgId zero (the queue
// manager assigns it). Each is at most kMaxReplyLength bytes; longer lines
// are cut. An empty response still gives one (empty) line.
std::vector<admin::Message> encode_response(const KXMD& request,
                                            const Response& response);

// The ReplyToQ of a descriptor: up to its first NUL, trailing blanks
// removed.
std::string reply_queue_name(const KXMD& descriptor);

}  // namespace kx::command

#endif  // KX_COMMAND_REQUEST_H
