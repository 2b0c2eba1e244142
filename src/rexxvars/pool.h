// Building blocks shared by the variable-pool accessors and the parameter
// reader: name composition, the fetch into an own buffer, the number
// conversion and the common trace lines. Internal to src/rexxvars/.
#ifndef ZEPH_REXXVARS_POOL_H
#define ZEPH_REXXVARS_POOL_H

#include <cstddef>
#include <cstdint>

#include "base/saa.h"
#include "rexxvars/rexxvars.h"

namespace zeph {
namespace pool {

// Regina counts a terminating zero against the value buffer: given
// shvvaluelen 600 it reports a value of exactly 600 characters as truncated.
// The own buffers therefore have one byte more and tell the interpreter so,
// which keeps the documented limit: values of up to 600 characters are seen,
// longer ones are reported as truncated.
inline constexpr size_t kOwnBufferBytes = kValueBufferSize + 1;
using OwnBuffer = char[kOwnBufferBytes];
using ComposedName = char[kComposedNameSize];

// An RXSTRING over `length` characters at `text`.
RXSTRING counted(char* text, size_t length);

// The name an argument gives: its first `strlength` characters, or, for a
// length of 0, its text up to its NUL (the empty text for a null pointer).
// A counted name is never read past its length, so it is never widened into
// a longer one by what follows it in storage.
RXSTRING argument_name(const RXSTRING& argument);

// Returned by zero_byte_offset when the argument holds no zero byte.
inline constexpr size_t kNoZeroByte = static_cast<size_t>(-1);

// The offset of the first zero byte within the argument's given length, or
// kNoZeroByte. A name holding one is no name: read up to it, it would
// address a different, shorter variable. Reads only inside the length.
size_t zero_byte_offset(const RXSTRING& argument);

// Writes the `text.strlength` characters of `text` followed by `suffix`
// ("", "0", "1", "QM", ...) into `name`, NUL-terminated. Returns true and
// the composed length in *length when it fits (at most 599 characters).
// Otherwise returns false with the length the composed name would have had
// in *length; `name` then holds the empty text, never used for a request.
bool compose_name(const RXSTRING& text, const char* suffix, ComposedName& name,
                  size_t* length);

// The outcome of a fetch into an own buffer.
struct OwnFetch {
  APIRET code = 0;
  // The value's length as the interpreter reported it. It can exceed what
  // the buffer holds after a truncation, so it is shown but never used to
  // read.
  unsigned long fetched_length = 0;
  // Characters of the value present in the buffer: the fetched length, at
  // most kValueBufferSize.
  size_t seen_length = 0;
};

// Zero-fills `buffer` and fetches the variable `name` (symbolic) into it,
// with one SHVBLOCK alone in its chain.
OwnFetch fetch_into(char* name, size_t name_length, OwnBuffer& buffer);

// Leading white space, an optional sign, then decimal digits up to the first
// other character, looking at no more than `length` characters. No digits:
// 0. Outside the signed 32-bit range: INT32_MIN or INT32_MAX.
int32_t to_int32(const char* text, size_t length);

// Characters before the first NUL within `length`; 0 for a null pointer.
unsigned long terminated_length(const char* text, unsigned long length);

// The "rc " line: "rc " code " " name " ->" value "<- " terminated "/" length.
void trace_rc_line(const char* component, APIRET code, const RXSTRING& name,
                   const RXSTRING& value, unsigned long terminated,
                   unsigned long length);

// The line that replaces the request and its "rc " line when a composed
// name does not fit its buffer.
void trace_name_too_long(const char* component, size_t length);

// The line that replaces the request and its "rc " line when a name holds a
// zero byte at `offset`.
void trace_zero_byte(const char* component, size_t offset);

}  // namespace pool
}  // namespace zeph

#endif  // ZEPH_REXXVARS_POOL_H
