// QueueObject: the package's handle on a queue manager.
//
// One object holds one connection, at most one open queue on it, the KX
// records the verbs take, the completion and reason codes of the last verb
// with the codes that stood before it, and running totals of the time spent
// in each verb family. It is a plain value class: every record lives inside
// it, nothing is allocated, and destroying it does nothing at the queue
// manager (close and disconnect explicitly, or call teardown()).
//
// Every operation that issues a verb
//   1. prepares its records (not timed),
//   2. copies completion_code/reason_code into the previous_* fields,
//   3. (connect only) records the calling thread's id in thread_id,
//   4. reads the millisecond clock, then the calendar clock (whole
//      seconds; both in queue/verb_clock.h),
//   5. issues the verb, the object's codes receiving its outcome,
//   6. reads both clocks again and adds the differences to the verb
//      family's slot of elapsed_clock and elapsed_seconds,
//   7. does its after-step (close/disconnect zero their handle whatever the
//      verb reported; open_with_descriptor copies the descriptor back, also
//      after a failed open),
// and returns the verb's reason code: 0 on success, otherwise the KXRC_*
// value the interface reported (completion_code then holds KXCC_WARNING or
// KXCC_FAILED). No operation checks the handles or its arguments, writes a
// trace line, throws or allocates; misuse is reported by the interface
// through the codes.
//
// Caller records and buffers are used only for the length of one call.
// Names given as text are NUL-terminated; at most their first 48 characters
// are kept, and a null pointer counts as an empty name.
//
// Threads: an object is used by one thread at a time; no locks are taken.
#ifndef ZEPH_QUEUE_QUEUE_OBJECT_H
#define ZEPH_QUEUE_QUEUE_OBJECT_H

#include <kx/kx.h>

#include <cstdint>

namespace zeph {

// Size of a name buffer: 48 characters and a terminating NUL.
inline constexpr int kNameBufferSize = KX_NAME_LENGTH + 1;

// The timing slots, one per verb family.
enum VerbSlot : int {
  kSlotConnect = 0,     // KXCONN: connect, connect_held_name
  kSlotDisconnect = 1,  // KXDISC: disconnect
  kSlotOpen = 2,        // KXOPEN: open, open_held_name, open_with_descriptor
  kSlotClose = 3,       // KXCLOSE: close
  kSlotInquire = 4,     // KXINQ: inquire
  kSlotSet = 5,         // KXSET: set
  kSlotPut = 6,         // KXPUT: put and the five put_* variants
  kSlotGet = 7,         // KXGET: get, get_with_descriptor, browse_next*
  kSlotCommit = 8,      // KXCMIT: commit
  kSlotBackout = 9,     // KXBACK: backout
  kVerbSlotCount = 10
};

// Get options the browse operations set themselves: browse next, accept a
// truncated message, fail if quiescing; the second also converts. Neither
// waits, so their unlimited WaitInterval never blocks.
inline constexpr KXLONG kBrowseNextOptions = 0x2060;
inline constexpr KXLONG kBrowseNextConvertOptions = 0x6060;

class QueueObject {
 public:
  // An idle object: empty names, handles and codes 0, object_descriptor
  // holding only "OD  ", version 1, type queue, the three message
  // descriptors all zero bytes, all timing totals 0.0; thread_id and
  // browse_options zero.
  QueueObject();
  // The same, working on a connection made elsewhere.
  explicit QueueObject(KXLONG connection);

  // Closes the open queue (close options 0) if object_handle is not 0, then
  // disconnects if connection_handle is not 0. Looks at neither result: the
  // codes left are those of the last verb issued (the disconnect's when
  // both ran). Issues nothing on an idle object.
  void teardown();

  // KXCONN with `name` (copied into qmgr_name, at most 48 characters,
  // NUL-filled) or with the qmgr_name already held. Sets connection_handle
  // on success (the interface leaves it 0 on failure) and thread_id.
  KXLONG connect(const char* name);
  KXLONG connect_held_name();
  // KXDISC; connection_handle is 0 afterwards whatever the outcome.
  KXLONG disconnect();

  // KXOPEN of queue `name` (copied into queue_name, at most 48 characters)
  // or of the queue_name held, through a freshly reset object_descriptor.
  // Sets object_handle on success.
  KXLONG open(const char* name, KXLONG options);
  KXLONG open_held_name(KXLONG options);
  // KXOPEN through a copy of `descriptor`; afterwards all 168 bytes of
  // object_descriptor are copied back over `descriptor`, also after a
  // failed open. Opening a model queue thus hands the created dynamic
  // queue's name back in descriptor.ObjectName. queue_name is unchanged.
  KXLONG open_with_descriptor(KXOD& descriptor, KXLONG options);
  // KXCLOSE; object_handle is 0 afterwards whatever the outcome.
  KXLONG close(KXLONG options);

  // KXINQ / KXSET with a selector list of the one `selector`. A
  // selector_count above 1 would make the interface read past that list,
  // so the verb is then not issued: the object reports KXCC_FAILED with
  // KXRC_SELECTOR_COUNT_ERROR itself (codes kept and time taken as for a
  // verb). int_attrs must hold int_attr_count values and char_attrs
  // char_attr_length bytes.
  KXLONG inquire(KXLONG selector_count, KXLONG selector, KXLONG int_attr_count,
                 KXLONG* int_attrs, KXLONG char_attr_length,
                 KXCHAR* char_attrs);
  KXLONG set(KXLONG selector_count, KXLONG selector, KXLONG int_attr_count,
             KXLONG* int_attrs, KXLONG char_attr_length, KXCHAR* char_attrs);

  // KXPUT of `length` bytes of `data` with put_descriptor as its user left
  // it, or with the caller's descriptor.
  KXLONG put(KXPMO& options, KXLONG length, const void* data);
  KXLONG put_with_descriptor(KXMD& descriptor, KXPMO& options, KXLONG length,
                             const void* data);
  // KXPUT of an empty message after zeroing MsgId (a new identifier is then
  // assigned) or after setting it to the 24 bytes of `msg_id`.
  KXLONG put_empty(KXPMO& options);
  KXLONG put_empty_with_descriptor(KXMD& descriptor, KXPMO& options);
  KXLONG put_empty_with_msgid(KXPMO& options,
                              const KXBYTE (&msg_id)[KX_MSG_ID_LENGTH]);
  KXLONG put_empty_with_descriptor_and_msgid(
      KXMD& descriptor, KXPMO& options,
      const KXBYTE (&msg_id)[KX_MSG_ID_LENGTH]);

  // KXGET (browse next, no wait) into `buffer`. browse_options is reset
  // (options 0x2060, or 0x6060 with a caller's descriptor; WaitInterval
  // -1); browse_next also resets browse_descriptor first.
  KXLONG browse_next(KXLONG buffer_length, void* buffer, KXLONG* data_length);
  KXLONG browse_next_with_descriptor(KXMD& descriptor, KXLONG buffer_length,
                                     void* buffer, KXLONG* data_length);
  // KXGET with the caller's get options into `buffer`; *data_length gets
  // the message's full length. get resets get_descriptor first ("MD  ",
  // version 1, everything else zero), so no identifier restricts the get
  // and the received message's descriptor is there until the next get.
  KXLONG get(KXGMO& options, KXLONG buffer_length, void* buffer,
             KXLONG* data_length);
  KXLONG get_with_descriptor(KXMD& descriptor, KXGMO& options,
                             KXLONG buffer_length, void* buffer,
                             KXLONG* data_length);

  // KXCMIT / KXBACK of the connection's unit of work.
  KXLONG commit();
  KXLONG backout();

  // The sixteen fields, in this order; all public by design (the command
  // function shares connection_handle and fills put_descriptor in place).
  char qmgr_name[kNameBufferSize];
  char queue_name[kNameBufferSize];
  KXLONG connection_handle;
  KXLONG object_handle;
  KXLONG completion_code;
  KXLONG reason_code;
  KXLONG previous_completion_code;
  KXLONG previous_reason_code;
  uint32_t thread_id;
  KXOD object_descriptor;
  KXMD put_descriptor;
  KXMD browse_descriptor;
  KXGMO browse_options;
  KXMD get_descriptor;
  double elapsed_seconds[kVerbSlotCount];
  double elapsed_clock[kVerbSlotCount];

 private:
  void reset_object_descriptor();
  void keep_previous_codes();
  // inquire and set: the same arguments for KXINQ and KXSET.
  using AttributeVerb = void (*)(KXLONG, KXLONG, KXLONG, const KXLONG*, KXLONG,
                                 KXLONG*, KXLONG, KXCHAR*, KXLONG*, KXLONG*);
  KXLONG attribute_verb(AttributeVerb verb, int slot, KXLONG selector_count,
                        KXLONG selector, KXLONG int_attr_count,
                        KXLONG* int_attrs, KXLONG char_attr_length,
                        KXCHAR* char_attrs);
  template <typename Verb>
  void timed(int slot, Verb&& verb);
};

}  // namespace zeph

#endif  // ZEPH_QUEUE_QUEUE_OBJECT_H
