// The command function: sends one KXSC command to the queue manager's command
// server and stores the response lines in the caller's response stem.
//
// One call runs straight through a fixed sequence of stages. One return code
// gates them: the first stage that fails sets it and writes the result
// string, the later stages are skipped, and the closing sequence (close both
// queues, disconnect, give the reply buffer back, release the fetched stem
// value) always runs without rewriting the result string. Nothing is kept
// between calls: both queue objects and every buffer but the reply buffer
// live on this call's stack, and the reply buffer is given back before the
// call returns.

#include <cstdio>
#include <cstring>

#include "exchange/escape_request.h"
#include "exchange/reply_collection.h"
#include "package/exports.h"
#include "package/result.h"
#include "package/seams.h"
#include "queue/queue_object.h"
#include "rexxvars/rexxvars.h"
#include "rexxvars/symbol.h"
#include "trace/trace.h"

namespace zeph {
namespace {

constexpr char kFunctionName[] = ZEPH_NAME_C;
constexpr char kDefaultCommandQueue[] = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr char kDefaultReplyModelQueue[] = "SYSTEM.KXSC.REPLY.QUEUE";
constexpr char kDynamicQueuePattern[] = ZEPH_PREFIX_TEXT ".*";
constexpr KXLONG kDefaultWaitInterval = 5000;
constexpr KXLONG kCommandQueueOpenOptions = 8208;  // output, fail if quiescing
// Exclusive input, save all context, fail if quiescing.
constexpr KXLONG kReplyQueueOpenOptions = 8324;
constexpr size_t kResultSize = 600;

// Texts of the argument errors, by return code.
struct ArgumentError {
  int32_t code;
  const char* text;
};

// Everything one call owns.
struct Call {
  QueueObject command_queue;
  QueueObject reply_queue;
  int32_t return_code = 0;
  char result[kResultSize] = {};
  // Set only when the result names a refused name, which may hold zero
  // bytes; 0: the result is the text up to its NUL.
  size_t result_length = 0;
  StageStatus stage = {0, 0, 0, 0};

  char qmgr_name[kNameBufferSize] = {};
  char command_queue_name[kNameBufferSize] = {};
  char reply_queue_name[kNameBufferSize] = {};
  KXLONG wait_interval = kDefaultWaitInterval;
  RefusedNames refused;

  RXSTRING parms = {0, nullptr};
  RXSTRING command = {0, nullptr};
  RXSTRING response_stem = {0, nullptr};
  RXSTRING response_stem_value = {0, nullptr};
  bool stem_value_fetched = false;

  CommandTextArea command_text = {};
  size_t command_text_length = 0;
  PcfArea pcf = {};
  unsigned char* reply_buffer = nullptr;
  KXLONG get_options = 0;
  KXLONG put_options = 0;
  KXOD reply_descriptor = {};
};

void set_result(Call& call, int32_t code, const char* text) {
  call.return_code = code;
  snprintf(call.result, sizeof call.result, "%d 0 0 %s %s", code, kFunctionName,
           text);
}

// The stage rule: after each queue-object call the stage codes are the
// call's reason code and, twice, the object's completion code.
void record_stage(Call& call, const QueueObject& object, KXLONG reason) {
  call.stage.reason_code = static_cast<uint32_t>(reason);
  call.stage.completion_code = static_cast<uint32_t>(object.completion_code);
  call.stage.completion_code_copy = call.stage.completion_code;
}

// Fails the stage that was just recorded: "<reason> <cc> <cc> <name> <what>
// <object name> <status word>".
void fail_stage(Call& call, const char* what, const char* object_name) {
  call.return_code = static_cast<int32_t>(call.stage.reason_code);
  snprintf(call.result, sizeof call.result, "%lu %lu %lu %s %s %s %s",
           static_cast<unsigned long>(call.stage.reason_code),
           static_cast<unsigned long>(call.stage.completion_code),
           static_cast<unsigned long>(call.stage.completion_code_copy),
           kFunctionName, what, object_name,
           completion_status_word(call.stage.completion_code));
}

// Fails the stage that would have used a name get_parms_from_stem refused,
// without issuing its verb (nothing is connected or opened under a shorter
// name): `reason` is the platform's code for an invalid name, the
// completion code 2 (failed), and the result string has the form of
// fail_stage's, naming the refused bytes as they were given.
void refuse_stage(Call& call, KXLONG reason, const char* what, const char* name,
                  const RefusedName& refusal) {
  call.stage.reason_code = static_cast<uint32_t>(reason);
  call.stage.completion_code = KXCC_FAILED;
  call.stage.completion_code_copy = KXCC_FAILED;
  call.return_code = static_cast<int32_t>(reason);
  const int head =
      snprintf(call.result, sizeof call.result, "%lu %lu %lu %s %s ",
               static_cast<unsigned long>(reason),
               static_cast<unsigned long>(KXCC_FAILED),
               static_cast<unsigned long>(KXCC_FAILED), kFunctionName, what);
  // At most 80 bytes of head, 48 of name and 7 of status: it fits.
  size_t length = head > 0 ? static_cast<size_t>(head) : 0;
  memcpy(call.result + length, name, refusal.length);
  length += refusal.length;
  const int tail = snprintf(call.result + length, sizeof call.result - length,
                            " %s", completion_status_word(KXCC_FAILED));
  call.result_length = length + (tail > 0 ? static_cast<size_t>(tail) : 0);
}

// Argument checks in order; the first failure wins.
void check_arguments(Call& call, ULONG argument_count, PRXSTRING arguments) {
  if (argument_count != 3) {
    set_result(call, -1, "Bad number of parms");
    return;
  }
  const ArgumentError null_errors[] = {{-2, "Null parms"},
                                       {-4, "Null command var"},
                                       {-6, "Null response stem var"}};
  const ArgumentError empty_errors[] = {{-3, "Zero parms"},
                                        {-5, "Zero command var"},
                                        {-7, "Zero length response stem var"}};
  for (int i = 0; i < 3; ++i) {
    if (arguments[i].strptr == nullptr) {
      set_result(call, null_errors[i].code, null_errors[i].text);
      return;
    }
    if (arguments[i].strlength == 0) {
      set_result(call, empty_errors[i].code, empty_errors[i].text);
      return;
    }
  }
}

void read_parameters(Call& call, PRXSTRING arguments) {
  call.parms = arguments[0];
  call.command = arguments[1];
  call.response_stem = arguments[2];
  trace_line(kTraceCommand, "vparm   ", call.parms);
  trace_line(kTraceCommand, "vcomm   ", call.command);
  trace_line(kTraceCommand, "vresp   ", call.response_stem);

  memset(call.qmgr_name, 0, sizeof call.qmgr_name);
  memset(call.command_queue_name, 0, sizeof call.command_queue_name);
  memset(call.reply_queue_name, 0, sizeof call.reply_queue_name);
  memcpy(call.command_queue_name, kDefaultCommandQueue,
         sizeof kDefaultCommandQueue);
  memcpy(call.reply_queue_name, kDefaultReplyModelQueue,
         sizeof kDefaultReplyModelQueue);
  call.refused = get_parms_from_stem(call.qmgr_name, call.command_queue_name,
                                     call.reply_queue_name, &call.wait_interval,
                                     call.parms);

  get_var(call.response_stem, &call.response_stem_value);
  call.stem_value_fetched = true;

  trace_line(kTraceCommand, "QM is ", call.qmgr_name);
  trace_line(kTraceCommand, "CQ is ", call.command_queue_name);
  trace_line(kTraceCommand, "RQ is ", call.reply_queue_name);
  trace_line(kTraceCommand, "Command is <", call.command, ">");
}

void obtain_reply_buffer(Call& call) {
  trace_line(kTraceCommand, "Doing DOS Getmain for ",
             static_cast<int32_t>(kReplyBufferSize), " bytes ");
  unsigned long error = 0;
  call.reply_buffer = seams::obtain_reply_buffer(kReplyBufferSize, &error);
  trace_line(kTraceCommand, "Dos Getmain RC ", error, " PTR is ",
             trace_hex(static_cast<const void*>(call.reply_buffer)));
  if (error != 0) {
    call.return_code = -10;
    snprintf(call.result, sizeof call.result,
             "-10 0 0 %s DosAllocMem failure, RC(%lu) ", kFunctionName, error);
  }
}

// The count is 0 before the queue manager is contacted, so that it holds a
// number after any later failure; a stem name that is no variable symbol
// gets nothing (exchange/reply_walk.h refuses its elements as well).
void reset_count(Call& call) {
  if (!is_count_name_symbol(call.response_stem)) {
    trace_line(kTraceCommand, "Response stem name ", call.response_stem,
               " refused: count 0 not stored");
    return;
  }
  put_var0(call.response_stem, 0);
}

void connect_stage(Call& call) {
  trace_line(kTraceCommand, "Connecting to QM ", call.qmgr_name);
  if (call.refused.queue_manager.refused) {
    trace_line(kTraceCommand, "Queue manager name ", call.qmgr_name,
               " refused: no KXCONN issued");
    trace_line(kTraceCommand, "RC=", call.return_code);
    refuse_stage(call, KXRC_Q_MGR_NAME_ERROR, "KXCONN to QM", call.qmgr_name,
                 call.refused.queue_manager);
    return;
  }
  const KXLONG reason = call.command_queue.connect(call.qmgr_name);
  record_stage(call, call.command_queue, reason);
  trace_line(kTraceCommand, "RC=", call.return_code);
  if (reason == 0) {
    call.reply_queue.connection_handle = call.command_queue.connection_handle;
  } else {
    fail_stage(call, "KXCONN to QM", call.qmgr_name);
  }
}

void open_command_queue_stage(Call& call) {
  trace_line(kTraceCommand, "Opening Command Q ", call.command_queue_name,
             " for Output ");
  if (call.refused.command_queue.refused) {
    trace_line(kTraceCommand, "Command queue name ", call.command_queue_name,
               " refused: no KXOPEN issued");
    trace_line(kTraceCommand, "RC=", call.return_code);
    refuse_stage(call, KXRC_UNKNOWN_OBJECT_NAME, "KXOPEN for Command Queue",
                 call.command_queue_name, call.refused.command_queue);
    return;
  }
  const KXLONG reason = call.command_queue.open(call.command_queue_name,
                                                kCommandQueueOpenOptions);
  record_stage(call, call.command_queue, reason);
  trace_line(kTraceCommand, "RC=", call.return_code);
  if (reason != 0) {
    fail_stage(call, "KXOPEN for Command Queue", call.command_queue_name);
  }
}

void open_reply_queue_stage(Call& call) {
  KXOD& od = call.reply_descriptor;
  od = KXOD_DEFAULT;
  memcpy(od.ObjectName, call.reply_queue_name, KX_NAME_LENGTH);
  memcpy(od.DynamicQName, kDynamicQueuePattern,
         sizeof kDynamicQueuePattern - 1);
  // ObjectName need not be terminated: write it counted.
  const RXSTRING model_name = {strnlen(od.ObjectName, KX_NAME_LENGTH),
                               od.ObjectName};
  trace_line(kTraceCommand, "Opening Model ReplyToQ ", model_name,
             " for Destructive access ");
  if (call.refused.reply_queue.refused) {
    trace_line(kTraceCommand, "Model queue name ", model_name,
               " refused: no KXOPEN issued");
    trace_line(kTraceCommand, "RC=", call.return_code);
    refuse_stage(call, KXRC_UNKNOWN_OBJECT_NAME,
                 "KXOPEN for Model ReplyToQ Queue", call.reply_queue_name,
                 call.refused.reply_queue);
    return;
  }
  const KXLONG reason =
      call.reply_queue.open_with_descriptor(od, kReplyQueueOpenOptions);
  record_stage(call, call.reply_queue, reason);
  trace_line(kTraceCommand, "RC=", call.return_code);
  if (reason != 0) {
    fail_stage(call, "KXOPEN for Model ReplyToQ Queue", call.reply_queue_name);
    return;
  }
  memset(call.reply_queue_name, 0, sizeof call.reply_queue_name);
  memcpy(call.reply_queue_name, od.ObjectName,
         strnlen(od.ObjectName, KX_NAME_LENGTH));
  trace_line(kTraceCommand, "The ReplyToQ name is ", call.reply_queue_name);
}

void put_stage(Call& call) {
  const KXLONG length = build_escape_request(
      call.command_text, call.command_text_length, call.pcf);
  const KXLONG reason = put_escape_request(call.command_queue, call.pcf, length,
                                           call.reply_queue_name);
  record_stage(call, call.command_queue, reason);
  if (reason != 0) {
    fail_stage(call, "KXPUT for Command Queue", call.command_queue_name);
  }
}

void collect_stage(Call& call) {
  call.stage.return_code = call.return_code;
  VariablePoolSink sink;
  const ReplyCollection collection{
      call.reply_queue,
      call.reply_buffer,
      static_cast<KXLONG>(kReplyBufferSize),
      call.get_options,
      call.wait_interval,
      call.reply_queue_name,
      ResponseStem{call.response_stem, call.response_stem_value}};
  call.return_code = collect_replies(collection, call.stage, call.result,
                                     sizeof call.result, sink);
}

// A close or disconnect in the closing sequence: its failure replaces the
// return code, never the result string.
void record_closing(Call& call, const QueueObject& object, KXLONG reason) {
  record_stage(call, object, reason);
  if (reason != 0) call.return_code = static_cast<int32_t>(reason);
  trace_line(kTraceCommand, "RC=", call.return_code);
}

void closing_sequence(Call& call) {
  trace_line(kTraceCommand, "All ReplyToQ records obtained");
  if (call.return_code == 0) {
    snprintf(call.result, sizeof call.result, "0 0 0 %s OK", kFunctionName);
  }
  trace_line(kTraceCommand, "Closing the ReplyToQ ");
  record_closing(call, call.reply_queue, call.reply_queue.close(KXCO_NONE));
  trace_line(kTraceCommand, "Closing the command Q ");
  record_closing(call, call.command_queue, call.command_queue.close(KXCO_NONE));
  trace_line(kTraceCommand, "Disconnecting from Command QM ");
  record_closing(call, call.command_queue,
                 seams::disconnect(call.command_queue));

  if (call.reply_buffer != nullptr) {
    trace_line(kTraceCommand, "Dos Freemaining ");
    const unsigned long error = seams::release_reply_buffer(call.reply_buffer);
    trace_line(kTraceCommand, "Dos Freemain RC ", error);
    call.reply_buffer = nullptr;
  }
  // The interpreter obtained the fetched value's storage; it is given back
  // the way the interpreter prescribes.
  if (call.stem_value_fetched && call.response_stem_value.strptr != nullptr) {
    RexxFreeMemory(call.response_stem_value.strptr);
    call.response_stem_value = {0, nullptr};
  }
}

}  // namespace
}  // namespace zeph

ZEPH_EXTERNAL_FUNCTION(ZEPH_FUNCTION_C) {
  (void)function_name;
  (void)queue_name;
  using namespace zeph;
  Call call;
  trace_line(kTraceCommand, "Entering " ZEPH_PREFIX_TEXT "c ");
  snprintf(call.result, sizeof call.result, "-99 0 0 %s UNKNOWN FAILURE",
           kFunctionName);

  check_arguments(call, argument_count, arguments);
  if (call.return_code == 0) read_parameters(call, arguments);
  if (call.return_code == 0 && call.command.strlength > kMaxCommandLength) {
    set_result(call, -9, "Too big a Command supplied");
  }
  if (call.return_code == 0) {
    call.command_text_length = prepare_command_text(
        call.command.strptr, call.command.strlength, call.command_text);
  }
  if (call.return_code == 0) {
    call.get_options = kReplyGetOptions;
    call.put_options = kEscapePutOptions;
  }
  if (call.return_code == 0) obtain_reply_buffer(call);
  if (call.return_code == 0) reset_count(call);
  if (call.return_code == 0) connect_stage(call);
  if (call.return_code == 0) open_command_queue_stage(call);
  if (call.return_code == 0) open_reply_queue_stage(call);
  if (call.return_code == 0) put_stage(call);
  if (call.return_code == 0) collect_stage(call);
  closing_sequence(call);

  place_result(
      result, call.result,
      call.result_length != 0 ? call.result_length : strlen(call.result));
  trace_line(kTraceCommand, "Leaving " ZEPH_PREFIX_TEXT "c ");
  return 0;
}
