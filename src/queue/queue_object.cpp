/*
 * Wraps the KX verbs in an object that carries the connection handle, the object handle and the
 * latest completion and reason codes from one call to the next. Each verb method saves the current
 * codes as the previous ones, runs the verb through timed, which adds its duration to a slot, and
 * returns the reason code. Callers connect, then open, then put, get, inquire or set, and finally
 * close and disconnect. This order is not enforced here: a verb is passed whatever handles the
 * object holds.
 */
#include "queue/queue_object.h"

#include <unistd.h>

#include <cstring>

#include "queue/verb_clock.h"

namespace zeph {
namespace {

// Copies at most 48 characters of a NUL-terminated name into a 49-byte
// buffer, NUL-filling the rest; the 49th byte stays NUL.
void copy_name(char (&target)[kNameBufferSize], const char* name) {
  // Clearing the whole buffer first removes the tail of a longer earlier name, and leaves a null
  // name looking the same as an empty one.
  memset(target, 0, sizeof target);
  if (name == nullptr) return;
  // strnlen looks at no more than KX_NAME_LENGTH characters, so a full-width name without a
  // terminator can also be passed.
  const size_t length = strnlen(name, KX_NAME_LENGTH);
  memcpy(target, name, length);
}

// Zeroes every field except the structure id and version, so nothing that an earlier get left in
// the descriptor is handed to the next one.
void reset_message_descriptor(KXMD& descriptor) {
  memset(&descriptor, 0, sizeof descriptor);
  memcpy(descriptor.Structid, KXMD_STRUC_ID, sizeof descriptor.Structid);
  descriptor.Version = KX_RECORD_VERSION_1;
}

// Starts again from the defaults because the same structure is passed to KXGET on every browse.
// Only the option bits and the wait interval then differ from them.
void reset_browse_options(KXGMO& options, KXLONG option_bits) {
  options = KXGMO_DEFAULT;
  options.Options = option_bits;
  options.WaitInterval = KX_WAIT_UNLIMITED;
}

uint32_t calling_thread_id() { return static_cast<uint32_t>(gettid()); }

}  // namespace

QueueObject::QueueObject() : QueueObject(0) {}

// A non-zero handle passed in is treated like one obtained by connect, so teardown will disconnect
// it. Handle 0 stands for no connection.
QueueObject::QueueObject(KXLONG connection)
    : connection_handle(connection),
      object_handle(0),
      completion_code(0),
      reason_code(0),
      previous_completion_code(0),
      previous_reason_code(0),
      thread_id(0) {
  memset(qmgr_name, 0, sizeof qmgr_name);
  memset(queue_name, 0, sizeof queue_name);
  reset_object_descriptor();
  // put passes this descriptor on as it stands, whereas browse_next and get reset theirs on each
  // call.
  memset(&put_descriptor, 0, sizeof put_descriptor);
  memset(&browse_descriptor, 0, sizeof browse_descriptor);
  memset(&browse_options, 0, sizeof browse_options);
  memset(&get_descriptor, 0, sizeof get_descriptor);
  for (int slot = 0; slot < kVerbSlotCount; ++slot) {
    elapsed_seconds[slot] = 0.0;
    elapsed_clock[slot] = 0.0;
  }
}

// The object is closed first because KXCLOSE still needs the connection handle. Both methods zero
// their handle, so a second call does nothing. When both run, the previous codes are those of the
// close and the current ones those of the disconnect.
void QueueObject::teardown() {
  if (object_handle != 0) close(KXCO_NONE);
  if (connection_handle != 0) disconnect();
}

void QueueObject::reset_object_descriptor() {
  object_descriptor = KXOD_DEFAULT;
}

// Must run before the verb overwrites the current codes. Only one step is kept: after a failed
// open followed by a close, the previous codes are the open's, and one more verb replaces them.
void QueueObject::keep_previous_codes() {
  previous_completion_code = completion_code;
  previous_reason_code = reason_code;
}

// Reads the millisecond clock and then the calendar clock on both sides of
// the verb and adds both differences to the slot.
template <typename Verb>
void QueueObject::timed(int slot, Verb&& verb) {
  // Taken once, so that the readings before and after the verb come from the same pair of clocks.
  const VerbClocks clocks = current_verb_clocks();
  const double clock_before = clocks.milliseconds();
  const double seconds_before = clocks.calendar_seconds();
  verb();
  const double clock_after = clocks.milliseconds();
  const double seconds_after = clocks.calendar_seconds();
  // Adds to the slot rather than replacing it: two gets of 3 and 5 milliseconds leave 8.
  elapsed_clock[slot] += clock_after - clock_before;
  elapsed_seconds[slot] += seconds_after - seconds_before;
}

KXLONG QueueObject::connect(const char* name) {
  copy_name(qmgr_name, name);
  return connect_held_name();
}

// Uses the name already in qmgr_name, so a caller can connect again without supplying it.
KXLONG QueueObject::connect_held_name() {
  keep_previous_codes();
  // Recorded before the verb runs, so it names the thread of the latest attempt even when that
  // attempt fails.
  thread_id = calling_thread_id();
  timed(kSlotConnect, [&] {
    KXCONN(qmgr_name, &connection_handle, &completion_code, &reason_code);
  });
  return reason_code;
}

KXLONG QueueObject::disconnect() {
  keep_previous_codes();
  timed(kSlotDisconnect,
        [&] { KXDISC(&connection_handle, &completion_code, &reason_code); });
  // Cleared whatever the outcome, so teardown does not disconnect a second time. A failure shows
  // only in the codes.
  connection_handle = 0;
  return reason_code;
}

KXLONG QueueObject::open(const char* name, KXLONG options) {
  copy_name(queue_name, name);
  return open_held_name(options);
}

KXLONG QueueObject::open_held_name(KXLONG options) {
  // Rebuilt for each open, because open_with_descriptor may have left a caller's values in it.
  reset_object_descriptor();
  // Copies the full width of the field, so the NUL fill from copy_name pads a short name.
  memcpy(object_descriptor.ObjectName, queue_name,
         sizeof object_descriptor.ObjectName);
  keep_previous_codes();
  timed(kSlotOpen, [&] {
    KXOPEN(connection_handle, &object_descriptor, options, &object_handle,
           &completion_code, &reason_code);
  });
  return reason_code;
}

// KXOPEN works on the object's own copy, which is then copied back even if the open failed, so the
// caller sees any field the verb changed. queue_name is not touched and keeps the name from an
// earlier open.
KXLONG QueueObject::open_with_descriptor(KXOD& descriptor, KXLONG options) {
  memcpy(&object_descriptor, &descriptor, sizeof object_descriptor);
  keep_previous_codes();
  timed(kSlotOpen, [&] {
    KXOPEN(connection_handle, &object_descriptor, options, &object_handle,
           &completion_code, &reason_code);
  });
  memcpy(&descriptor, &object_descriptor, sizeof descriptor);
  return reason_code;
}

KXLONG QueueObject::close(KXLONG options) {
  keep_previous_codes();
  timed(kSlotClose, [&] {
    KXCLOSE(connection_handle, &object_handle, options, &completion_code,
            &reason_code);
  });
  // Cleared even when KXCLOSE reports a failure, so teardown will not try to close it again.
  object_handle = 0;
  return reason_code;
}

KXLONG QueueObject::inquire(KXLONG selector_count, KXLONG selector,
                            KXLONG int_attr_count, KXLONG* int_attrs,
                            KXLONG char_attr_length, KXCHAR* char_attrs) {
  return attribute_verb(KXINQ, kSlotInquire, selector_count, selector,
                        int_attr_count, int_attrs, char_attr_length,
                        char_attrs);
}

KXLONG QueueObject::set(KXLONG selector_count, KXLONG selector,
                        KXLONG int_attr_count, KXLONG* int_attrs,
                        KXLONG char_attr_length, KXCHAR* char_attrs) {
  return attribute_verb(KXSET, kSlotSet, selector_count, selector,
                        int_attr_count, int_attrs, char_attr_length,
                        char_attrs);
}

// Shared body of inquire and set, which differ only in the verb and the timing slot they pass.
KXLONG QueueObject::attribute_verb(AttributeVerb verb, int slot,
                                   KXLONG selector_count, KXLONG selector,
                                   KXLONG int_attr_count, KXLONG* int_attrs,
                                   KXLONG char_attr_length,
                                   KXCHAR* char_attrs) {
  const KXLONG selectors[1] = {selector};
  keep_previous_codes();
  timed(slot, [&] {
    // With a count of 2 the verb is not called, but the return leaves only the lambda: timed still
    // updates the slot, and the method returns KXRC_SELECTOR_COUNT_ERROR. Counts of 1 or less go
    // on to the verb.
    if (selector_count > 1) {
      // The list holds one selector; the interface must not read past it.
      completion_code = KXCC_FAILED;
      reason_code = KXRC_SELECTOR_COUNT_ERROR;
      return;
    }
    verb(connection_handle, object_handle, selector_count, selectors,
         int_attr_count, int_attrs, char_attr_length, char_attrs,
         &completion_code, &reason_code);
  });
  return reason_code;
}

// Works on the object's put_descriptor, so whatever one put leaves there is passed to the next.
KXLONG QueueObject::put(KXPMO& options, KXLONG length, const void* data) {
  return put_with_descriptor(put_descriptor, options, length, data);
}

KXLONG QueueObject::put_with_descriptor(KXMD& descriptor, KXPMO& options,
                                        KXLONG length, const void* data) {
  keep_previous_codes();
  timed(kSlotPut, [&] {
    KXPUT(connection_handle, object_handle, &descriptor, &options, length, data,
          &completion_code, &reason_code);
  });
  return reason_code;
}

KXLONG QueueObject::put_empty(KXPMO& options) {
  return put_empty_with_descriptor(put_descriptor, options);
}

KXLONG QueueObject::put_empty_with_descriptor(KXMD& descriptor,
                                              KXPMO& options) {
  // Only the message id is cleared, so one left from an earlier put is not sent again. The other
  // descriptor fields go out as they are.
  memset(descriptor.MsgId, 0, sizeof descriptor.MsgId);
  return put_with_descriptor(descriptor, options, 0, nullptr);
}

KXLONG QueueObject::put_empty_with_msgid(
    KXPMO& options, const KXBYTE (&msg_id)[KX_MSG_ID_LENGTH]) {
  return put_empty_with_descriptor_and_msgid(put_descriptor, options, msg_id);
}

// The id is taken as a reference to an array of fixed length, so a shorter one does not compile.
// It stays in the descriptor after the call.
KXLONG QueueObject::put_empty_with_descriptor_and_msgid(
    KXMD& descriptor, KXPMO& options,
    const KXBYTE (&msg_id)[KX_MSG_ID_LENGTH]) {
  memcpy(descriptor.MsgId, msg_id, sizeof descriptor.MsgId);
  return put_with_descriptor(descriptor, options, 0, nullptr);
}

KXLONG QueueObject::browse_next(KXLONG buffer_length, void* buffer,
                                KXLONG* data_length) {
  // Options and descriptor are both reset, so each browse starts from the same input whatever the
  // previous message left behind.
  reset_browse_options(browse_options, kBrowseNextOptions);
  reset_message_descriptor(browse_descriptor);
  return get_with_descriptor(browse_descriptor, browse_options, buffer_length,
                             buffer, data_length);
}

// The caller's descriptor is not reset, so its present contents reach KXGET. Only the options are
// rebuilt, with the convert variant of the browse bits.
KXLONG QueueObject::browse_next_with_descriptor(KXMD& descriptor,
                                                KXLONG buffer_length,
                                                void* buffer,
                                                KXLONG* data_length) {
  reset_browse_options(browse_options, kBrowseNextConvertOptions);
  return get_with_descriptor(descriptor, browse_options, buffer_length, buffer,
                             data_length);
}

KXLONG QueueObject::get(KXGMO& options, KXLONG buffer_length, void* buffer,
                        KXLONG* data_length) {
  // Only the descriptor is reset; the options belong to the caller and are passed on unchanged.
  reset_message_descriptor(get_descriptor);
  return get_with_descriptor(get_descriptor, options, buffer_length, buffer,
                             data_length);
}

// Both browse methods and get end here, so their times add up together in kSlotGet.
KXLONG QueueObject::get_with_descriptor(KXMD& descriptor, KXGMO& options,
                                        KXLONG buffer_length, void* buffer,
                                        KXLONG* data_length) {
  keep_previous_codes();
  timed(kSlotGet, [&] {
    KXGET(connection_handle, object_handle, &descriptor, &options,
          buffer_length, buffer, data_length, &completion_code, &reason_code);
  });
  return reason_code;
}

// Commit and backout pass the connection handle alone, so neither depends on an open object.
KXLONG QueueObject::commit() {
  keep_previous_codes();
  timed(kSlotCommit,
        [&] { KXCMIT(connection_handle, &completion_code, &reason_code); });
  return reason_code;
}

KXLONG QueueObject::backout() {
  keep_previous_codes();
  timed(kSlotBackout,
        [&] { KXBACK(connection_handle, &completion_code, &reason_code); });
  return reason_code;
}

}  // namespace zeph
