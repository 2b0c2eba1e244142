// Reply collection: gets the command server's replies from the dynamic
// reply queue one by one, walks each reply's parameters and stores its
// strings as response element n (n = the reply's number, from 1), with n in
// the response stem's count variable, until a reply marked last has been
// handled or a get fails.
//
// Runs inside the command function, on the interpreter's calling thread,
// only when its return code is still 0 after the put of the escape
// request. Blocks up to the wait interval per get (without limit when the
// wait interval is 0). There is no limit on the number of replies.
#ifndef ZEPH_EXCHANGE_REPLY_COLLECTION_H
#define ZEPH_EXCHANGE_REPLY_COLLECTION_H

#include <kx/kx.h>

#include <cstddef>
#include <cstdint>

#include "base/saa.h"
#include "exchange/escape_request.h"
#include "exchange/reply_walk.h"
#include "queue/queue_object.h"

namespace zeph {

// Get options of every reply get: wait up to WaitInterval, no syncpoint,
// accept a truncated message, fail if quiescing (0x1 + 0x4 + 0x40 +
// 0x2000).
inline constexpr KXLONG kReplyGetOptions = 8261;

// What the command function hands to the reply collection. Everything is
// the command function's and must outlive the call.
struct ReplyCollection {
  // Open for exclusive input on the dynamic reply queue.
  QueueObject& reply_queue;
  // The reply buffer, `reply_buffer_size` bytes (kReplyBufferSize): cleared
  // before every get; what the sink receives points into it.
  unsigned char* reply_buffer;
  KXLONG reply_buffer_size;
  // kReplyGetOptions.
  KXLONG get_options;
  // Milliseconds per get; 0 is sent as -1 (no limit), any other value,
  // negative ones included, as it is.
  KXLONG wait_interval;
  // The dynamic reply queue's name, NUL-terminated.
  const NameBuffer& reply_queue_name;
  // The response stem's name (count variable: the name followed by "0")
  // and the value fetched through it (the element names' prefix).
  ResponseStem response_stem;
};

// The command function's status values, which the collection updates after
// every get by the stage rule: the stage reason code is get()'s result and
// both copies of the stage completion code the reply queue's
// completion_code after the get.
struct StageStatus {
  int32_t return_code;
  uint32_t reason_code;
  uint32_t completion_code;
  uint32_t completion_code_copy;
};

// The status word of a completion code: "OK", "WARNING", "FAILED" or, for
// any other value, "UNKNOWN".
const char* completion_status_word(uint32_t completion_code);

// The command function's sink: stores through the variable-pool accessors
// (put_var0 for the count, put_var for the element; rexxvars/rexxvars.h),
// which report nothing; their outcome shows only in the PV trace. Only
// usable inside a call from the interpreter, on its thread.
class VariablePoolSink : public ResponseSink {
 public:
  void store_count(RXSTRING stem_name, uint32_t count) override;
  void store_element(RXSTRING name, RXSTRING value) override;
};

// Runs the collection (trace lines, component COM, as the command function
// documents them). Returns status.return_code:
//   0           the last reply of the set was handled (the result string is
//               not touched; the command function then writes its OK);
//   reason code a get failed: status holds that get's codes and `result`
//               (of `result_size` bytes, at least 130) the text
//               "<reason> <cc> <cc> <PREFIX>C KXGET on ReplyToQ <queue>
//               <status word>". Strings stored by earlier replies stay.
// The walk's bounds and the refusal of element names are those
// of exchange/reply_walk.h. The sink receives every store.
int32_t collect_replies(const ReplyCollection& collection, StageStatus& status,
                        char* result, size_t result_size, ResponseSink& sink);

}  // namespace zeph

#endif  // ZEPH_EXCHANGE_REPLY_COLLECTION_H
