// Reading the command server's replies: the PCF header, the walk over the
// parameter structures and the storing of each string parameter as a
// response element. Pure over a byte buffer (the only output goes through a
// ResponseSink and the COM trace), so it can be tested and fuzzed without a
// queue manager or an interpreter.
//
// Bounds. The walk reads only inside the `reply_length` bytes it is given
// (the received data, never beyond the reply buffer):
//   - a parameter structure whose 8-byte type and length do not fit, whose
//     length is under 8 or whose length would carry it past the end STOPS
//     the walk (no next structure can be found reliably), with the trace
//     line "Malformed reply: parm walk stopped at offset <n>";
//   - a structure of a known type too short for the fields read from it,
//     a string length that is negative or reaches past its own structure,
//     or an integer list whose values do not fit in its structure, SKIPS
//     that parameter (nothing stored or traced for it but the trace line
//     " Malformed parm at offset <n> skipped") and the walk goes on with the
//     next structure;
//   - a parameter count above the structures present stops the walk at the
//     end of the data, as above.
// Element names. An element name is the response-stem value, all of its
// length (zero bytes included), followed by the message number in decimal,
// in a 100-byte area. Only names that are REXX variable symbols are stored
// (rexxvars/symbol.h); a refused name is never changed into another one.
// Each refusal skips the store, sets neither the count nor the element, and
// writes one trace line, checked in this order:
//   - the value is absent (null pointer: the interpreter refused to fetch
//     through the stem's name), or the count name (the stem's name followed
//     by "0") is no variable symbol: "Response stem name <stem name>
//     refused: message <n> not stored";
//   - the name would not fit in 99 characters (a cut name could be a
//     different, valid variable): "Response element name too long: message
//     <n> not stored";
//   - the composed name is no variable symbol (for a stem whose value is
//     empty, "1"; for one whose value is "a b", "a b1"; for one whose value
//     holds a zero byte, that value and the number, which the trace writes
//     up to the zero byte): "Response element name <name> refused: message
//     <n> not stored".
#ifndef ZEPH_EXCHANGE_REPLY_WALK_H
#define ZEPH_EXCHANGE_REPLY_WALK_H

#include <cstddef>
#include <cstdint>

#include "base/saa.h"

namespace zeph {

// The reply buffer the command function obtains for the replies.
inline constexpr size_t kReplyBufferSize = 10000;
// Room for an element name and its terminator: names of 99 characters at
// most.
inline constexpr size_t kElementNameAreaSize = 100;

// Where the walk stores what it finds. The command function's sink writes
// the caller's REXX variables (VariablePoolSink in reply_collection.h);
// tests record the calls.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sets the count variable (the stem name followed by "0") to `count`.
  virtual void store_count(RXSTRING stem_name, uint32_t count) = 0;
  // Sets the variable `name` to `value`; both point at storage that lives
  // only for the call, the sink copies what it keeps.
  virtual void store_element(RXSTRING name, RXSTRING value) = 0;
};

// The response stem: its name (the command function's third argument) and
// the value fetched through that name, whose text prefixes the elements.
struct ResponseStem {
  RXSTRING name;
  RXSTRING value;
};

// The header fields the reply collection reads.
struct ReplyHeader {
  int32_t sequence_number;  // offset 16, trace only
  int32_t control;          // offset 20, 1 = last message of the set
  int32_t reason_code;      // offset 28, trace only
  int32_t parameter_count;  // offset 32
};

// Reads the header from the first 36 bytes of `buffer`; a field that lies
// beyond `buffer_size` reads as 0 (as it would from the zero-filled reply
// buffer).
ReplyHeader read_reply_header(const unsigned char* buffer, size_t buffer_size);

// Composes "<stem value><message_number>" in `area`, NUL-terminated; the
// value is copied over its whole length, so a zero byte in it stays in the
// name (which is then no variable symbol).
// Returns the name's length, or 0 when it cannot be composed (over 99
// characters, or the value is absent); `area` then holds an empty text.
// Whether the name is a variable symbol is not checked here.
size_t compose_element_name(const RXSTRING& stem_value, int32_t message_number,
                            char (&area)[kElementNameAreaSize]);

// How a walk ended.
enum class WalkEnd { kComplete, kStopped };

// Walks the parameters of the reply in the first `reply_length` bytes of
// `reply` (parameter count from its header; none when 0 or less), for
// reply message `message_number`: integer parameters (3) and integer lists
// (5) are traced, every string parameter (4) and the first string of every
// non-empty string list (6) stored as element `message_number` (count
// first, then the element), other types skipped by their structure length.
// `reply` is not changed; the values handed to the sink point into it.
// Returns kStopped when a malformed structure or the end of the data ended
// the walk early (see the bounds above), kComplete otherwise.
WalkEnd walk_reply_parameters(unsigned char* reply, size_t reply_length,
                              int32_t message_number, const ResponseStem& stem,
                              ResponseSink& sink);

}  // namespace zeph

#endif  // ZEPH_EXCHANGE_REPLY_WALK_H
