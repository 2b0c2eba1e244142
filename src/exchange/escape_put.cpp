// put_escape_request: kept apart from the building of the request, which
// needs no queue manager.
#include <cstring>

#include "exchange/escape_request.h"
#include "trace/trace.h"

namespace zeph {
namespace {

void fill_put_options(KXPMO& options) {
  options = KXPMO_DEFAULT;
  options.Options = kEscapePutOptions;
}

void fill_request_descriptor(KXMD& descriptor,
                             const NameBuffer& reply_queue_name) {
  descriptor = KXMD_DEFAULT;
  descriptor.MsgType = KXMT_REQUEST;
  memcpy(descriptor.Format, KX_FORMAT_ADMIN, sizeof descriptor.Format);
  descriptor.Persistence = KXPER_NOT_PERSISTENT;
  // As the open returned it: zero bytes, not blanks, after the name.
  memcpy(descriptor.ReplyToQ, reply_queue_name, sizeof descriptor.ReplyToQ);
}

}  // namespace

KXLONG put_escape_request(QueueObject& command_queue, const PcfArea& pcf,
                          KXLONG message_length,
                          const NameBuffer& reply_queue_name) {
  trace_line(kTraceCommand, "Now building the PMD");
  KXPMO options;
  fill_put_options(options);
  fill_request_descriptor(command_queue.put_descriptor, reply_queue_name);

  // Never hand the interface more bytes than the area holds.
  if (message_length > static_cast<KXLONG>(kPcfAreaSize)) {
    message_length = static_cast<KXLONG>(kPcfAreaSize);
  }
  trace_line(kTraceCommand, "Now issuing the KXPUT to the Command Queue");
  const KXLONG reason = command_queue.put(options, message_length, pcf);
  // The command function's return code: still 0 here, since the stage
  // fails only after this line.
  const int32_t return_code = 0;
  trace_line(kTraceCommand, "RC=", return_code);
  return reason;
}

}  // namespace zeph
