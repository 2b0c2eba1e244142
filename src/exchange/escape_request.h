// The escape request: the PCF message that carries one KXSC command text to
// the queue manager's command server.
//
// The command function calls, in this order:
//   prepare_command_text  right after its length check (text 1 to 5,000
//                         bytes), before anything is allocated or the queue
//                         manager contacted;
//   build_escape_request  once the connect and both opens have succeeded;
//   put_escape_request    directly after it; the reply collection
//                         (exchange/reply_collection.h) starts only when
//                         the put returned 0.
// All areas are the caller's fixed-size storage; nothing is allocated. Runs
// on the interpreter's calling thread; no locks.
#ifndef ZEPH_EXCHANGE_ESCAPE_REQUEST_H
#define ZEPH_EXCHANGE_ESCAPE_REQUEST_H

#include <kx/kx.h>

#include <cstddef>
#include <cstdint>

#include "queue/queue_object.h"

namespace zeph {

// Longest command text accepted (the command function rejects longer ones).
inline constexpr size_t kMaxCommandLength = 5000;
// The command text area: the text, its blanks and room for a terminator.
inline constexpr size_t kCommandTextAreaSize = 5005;
// Bytes of PCF structures before the command text.
inline constexpr size_t kEscapeHeaderSize = 72;
// The PCF area: the structures and a whole text area.
inline constexpr size_t kPcfAreaSize = kEscapeHeaderSize + kCommandTextAreaSize;
// Put options of the request: no syncpoint, default context, fail if
// quiescing (0x4 + 0x20 + 0x2000).
inline constexpr KXLONG kEscapePutOptions = 8228;

using CommandTextArea = char[kCommandTextAreaSize];
using PcfArea = unsigned char[kPcfAreaSize];
using NameBuffer = char[kNameBufferSize];

// Zero-fills `area`, copies `length` bytes of `text` to its start and
// appends blanks behind them (3, 2, 1 or 0 for a length of 1, 2, 3 or 0
// modulo 4). Returns L, the length rounded up to a multiple of 4: the text
// with its blanks. Zero bytes inside the text are part of it and are sent
// like any other byte (the command server refuses them as control
// characters). A length above 5,000 (a caller's error) is treated as 5,000
// so that the area never overflows; a null `text` as the empty text. Cannot
// fail; writes no trace line.
size_t prepare_command_text(const char* text, size_t length,
                            CommandTextArea& area);

// Writes the trace line "Now building the PCF area" (COM), zero-fills `pcf`
// and writes the request: PCF header (type 1, length 36, version 1,
// command 38, sequence 1, control 1 (last), codes 0, 2 parameters), the
// integer parameter 1017 = 1 (KXSC text) and the string parameter 3014
// (structure length L + 20, string length L) followed by the first L bytes
// of `text`; every number little-endian. Returns the message length
// 72 + L. An L above 5,000 is treated as 5,000. Cannot fail.
KXLONG build_escape_request(const CommandTextArea& text, size_t text_length,
                            PcfArea& pcf);

// Puts the request to the command queue that `command_queue` has open for
// output. Writes "Now building the PMD", fills local put options ("PMO ",
// version 1, options 8228, the rest zero) and overwrites the object's
// put_descriptor (all zero, then "MD  ", version 1, MsgType 1 (request),
// Expiry -1, Encoding 546, Format "KXADMIN ", Priority -1, ReplyToQ = the
// first 48 bytes of `reply_queue_name`); writes "Now issuing the KXPUT to
// the Command Queue", calls put() with the options, `message_length` bytes
// of `pcf`, and writes "RC=0" (the command function's return code, still 0
// at this point; a failing put sets it afterwards). All trace lines are
// component COM.
// Returns put()'s reason code: 0 on success, otherwise the KXRC_* value;
// the completion code is command_queue.completion_code. The caller fails
// its put stage when the result is not 0.
KXLONG put_escape_request(QueueObject& command_queue, const PcfArea& pcf,
                          KXLONG message_length,
                          const NameBuffer& reply_queue_name);

}  // namespace zeph

#endif  // ZEPH_EXCHANGE_ESCAPE_REQUEST_H
