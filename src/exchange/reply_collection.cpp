/*
 * Gathers a command's replies by repeating one pass until a reply is marked last or a get fails.
 * Each pass starts from fresh get options, a reset descriptor and a cleared buffer, records the
 * get's codes in the shared status, and on success hands the received bytes to the parameter walk,
 * which stores strings through the sink. The buffer is reused, so a reply must be fully handled
 * before the next get.
 */
#include "exchange/reply_collection.h"

#include <kx/kxpcf.h>

#include <cstdio>
#include <cstring>

#include "base/prefix.h"
#include "rexxvars/rexxvars.h"
#include "trace/trace.h"

namespace zeph {
namespace {

// Both kLastReply and kGetFailed end the loop; the caller tells them apart by status.return_code.
enum class EndState { kCollecting, kLastReply, kGetFailed };

void build_get_options(KXGMO& options, KXLONG option_bits,
                       KXLONG wait_interval) {
  options = KXGMO_DEFAULT;
  options.Options = option_bits;
  options.WaitInterval = wait_interval == 0 ? KX_WAIT_UNLIMITED : wait_interval;
}

// The descriptor belongs to the queue object and outlives a pass, so it is rebuilt to keep the
// previous reply's fields out of the next get.
void reset_descriptor(KXMD& descriptor) {
  memset(&descriptor, 0, sizeof descriptor);
  memcpy(descriptor.Structid, KXMD_STRUC_ID, sizeof descriptor.Structid);
  descriptor.Version = KX_RECORD_VERSION_1;
}

// The bytes the walk may read: what the get delivered, never more than the
// buffer holds.
size_t received_length(KXLONG data_length, KXLONG buffer_size) {
  // Tested before the cast, since a negative length would become a huge size_t.
  if (data_length <= 0 || buffer_size <= 0) return 0;
  return static_cast<size_t>(data_length < buffer_size ? data_length
                                                       : buffer_size);
}

// Expects status to hold the failed get's codes already.
void fail_get(const ReplyCollection& collection, int32_t message_number,
              StageStatus& status, char* result, size_t result_size) {
  status.return_code = static_cast<int32_t>(status.reason_code);
  trace_line(kTraceCommand, "KXGET on ReplyToQ error RC=", status.reason_code,
             " on message ", message_number);
  // The return code is set by now, so a missing result area loses only the text.
  if (result == nullptr || result_size == 0) return;
  snprintf(result, result_size,
           "%lu %lu %lu " ZEPH_PREFIX_TEXT "C KXGET on ReplyToQ %.48s %s",
           static_cast<unsigned long>(status.reason_code),
           static_cast<unsigned long>(status.completion_code),
           static_cast<unsigned long>(status.completion_code_copy),
           collection.reply_queue_name,
           completion_status_word(status.completion_code));
}

// One pass: one get and, when it succeeded, the walk of its reply.
EndState collect_one(const ReplyCollection& collection, int32_t message_number,
                     StageStatus& status, char* result, size_t result_size,
                     ResponseSink& sink) {
  QueueObject& queue = collection.reply_queue;
  KXLONG data_length = 0;
  KXGMO options;
  build_get_options(options, collection.get_options, collection.wait_interval);
  reset_descriptor(queue.get_descriptor);
  const KXLONG buffer_size =
      collection.reply_buffer_size > 0 ? collection.reply_buffer_size : 0;
  // The header is read against the whole buffer, not the received length. After a 20-byte reply
  // the control field at offset 20 therefore reads 0, not the previous reply's value.
  memset(collection.reply_buffer, 0, static_cast<size_t>(buffer_size));

  trace_line(kTraceCommand, "Issuing a KXGET to the ReplyToQ ",
             collection.reply_queue_name);
  const KXLONG reason =
      queue.get(options, buffer_size, collection.reply_buffer, &data_length);
  status.reason_code = static_cast<uint32_t>(reason);
  status.completion_code = static_cast<uint32_t>(queue.completion_code);
  status.completion_code_copy = static_cast<uint32_t>(queue.completion_code);
  trace_line(kTraceCommand, "GET RC ", status.completion_code, " AC ",
             status.completion_code_copy, " Datalen ", data_length, " ");

  // The reason code decides, not the completion code: a warning that carries a reason also ends
  // the collection.
  if (status.reason_code != 0) {
    // A reply cut to the buffer's length is not walked either.
    fail_get(collection, message_number, status, result, result_size);
    return EndState::kGetFailed;
  }
  status.return_code = 0;
  const size_t length = received_length(data_length, buffer_size);
  const ReplyHeader header = read_reply_header(
      collection.reply_buffer, static_cast<size_t>(buffer_size));
  const bool last = header.control == KXPCF_CONTROL_LAST;
  trace_line(kTraceCommand, "Message ", message_number, " = KX Message ",
             header.sequence_number, last ? " (last)" : " (more)",
             " has KX RC ", header.reason_code, ", ", header.parameter_count,
             " parms");
  // How the walk ended is not used: after a malformed reply, the control field still decides
  // whether to go on.
  walk_reply_parameters(collection.reply_buffer, length, message_number,
                        collection.response_stem, sink);
  return last ? EndState::kLastReply : EndState::kCollecting;
}

}  // namespace

void VariablePoolSink::store_count(RXSTRING stem_name, uint32_t count) {
  put_var0(stem_name, count);
}

void VariablePoolSink::store_element(RXSTRING name, RXSTRING value) {
  put_var(name, value);
}

const char* completion_status_word(uint32_t completion_code) {
  switch (completion_code) {
    case KXCC_OK:
      return "OK";
    case KXCC_WARNING:
      return "WARNING";
    case KXCC_FAILED:
      return "FAILED";
    default:
      return "UNKNOWN";
  }
}

int32_t collect_replies(const ReplyCollection& collection, StageStatus& status,
                        char* result, size_t result_size, ResponseSink& sink) {
  trace_line(kTraceCommand, "Now starting to obtain the ReplyToQ messages");
  // Counted here, not taken from the header's sequence number. A reply without strings still uses
  // up a number: if reply 2 has none, elements 1 and 3 are stored and the count ends at 3.
  int32_t message_number = 1;
  while (collect_one(collection, message_number, status, result, result_size,
                     sink) == EndState::kCollecting) {
    ++message_number;
  }
  return status.return_code;
}

}  // namespace zeph
