// Access to the calling REXX program's variables: the package's only reads
// and writes of them, and the reader of the connection parameters.
//
// Common rules of every function here:
// - Call only from inside a call from the interpreter, on the interpreter's
//   thread: the variable pool serves only that call. Outside one, every
//   request fails (the variable pool's "not available" code), which shows
//   only in the trace.
// - Each accessor makes exactly one RexxVariablePool request, with one
//   SHVBLOCK alone in its chain, and reports nothing to its caller: the
//   request's return code goes only into the "rc " trace line. Fetches use
//   RXSHV_SYFET (4), stores RXSHV_SYSET (3), so the interpreter resolves each
//   name as a REXX symbol: upper case, tail variables substituted. The
//   accessors themselves change nothing in a name.
// - A name or stem argument is its first strlength characters, never read
//   past them (with a length of 0: its text up to its NUL; a null pointer is
//   the empty text); put_var hands its name to the interpreter whole. The
//   composed name (the text itself, or the stem text
//   followed by "0" or "1") is held in a 600-byte buffer: at most 599
//   characters. A longer composed name is refused: no request is made, the
//   out-parameter gets its failure value (below), and the trace shows the
//   entry line, "Name too long, no request made: length " with the composed
//   name's length, and the leaving line.
// - A name or stem argument holding a zero byte within its given length is
//   no name (read up to that byte it would address a different, shorter
//   variable) and is refused the same way, put_var's included: the trace
//   shows the entry line, "Name holds a zero byte, no request made: offset "
//   with the zero byte's offset, and the leaving line.
// - Trace lines (component "GV" for fetches, "PV" for stores) are written as
//   the trace switch allows, the switch being asked for each line.
// - Nothing is kept between calls; no state is shared; no locks are taken.
#ifndef ZEPH_REXXVARS_REXXVARS_H
#define ZEPH_REXXVARS_REXXVARS_H

#include <cstddef>
#include <cstdint>

#include "base/saa.h"

namespace zeph {

// Size of a composed-name buffer: names of at most 599 characters.
inline constexpr size_t kComposedNameSize = 600;
// The most characters of a value that get_varl, get_var0 and
// get_parms_from_stem see; a longer value is reported by the interpreter as
// truncated and counts as a failed fetch.
inline constexpr size_t kValueBufferSize = 600;
// Characters of a queue-manager or queue name; its buffer has one byte more
// for the terminating zero, which the functions here never write.
inline constexpr size_t kQueueNameLength = 48;

// Fetches the variable named by `name` into storage that the interpreter
// allocates, and stores the RXSTRING the interpreter returned in *value,
// whatever the return code: the value on success; for an unset variable its
// name in upper case (non-zero code); for a name the interpreter refuses,
// what it left (length 0, null pointer if it set nothing). For a name of 600
// characters or more, or one holding a zero byte: length 0 and a null
// pointer, no request made.
// Ownership: a non-null value->strptr belongs to the caller, who releases it
// with RexxFreeMemory once done with it.
void get_var(RXSTRING name, RXSTRING* value);

// As get_var, for the stem's element 1: the name is `stem` followed by "1"
// (the stem text must end in its period to address an element).
void get_var1(RXSTRING stem, RXSTRING* value);

// Fetches the variable named by `name` into a zero-filled buffer of the
// function's own and stores its value as a number in *number. Conversion:
// leading white space skipped, an optional "+" or "-", then decimal digits up
// to the first other character; no digits gives 0; a number outside the
// signed 32-bit range gives INT32_MIN or INT32_MAX. *number is 0 when the
// request failed (unset variable, value longer than 600 characters, refused
// or too long name, a name holding a zero byte).
void get_varl(RXSTRING name, int32_t* number);

// As get_varl, for the stem's element 0: the name is `stem` followed by "0".
void get_var0(RXSTRING stem, int32_t* number);

// Stores `count` as unsigned decimal text (no leading zeros or blanks) in the
// stem's element 0: the name is `stem` followed by "0". The interpreter
// copies the value. A store to a new variable gives a non-zero code, yet the
// value is stored; a failed store leaves the variable as it was.
void put_var0(RXSTRING stem, uint32_t count);

// Stores exactly `length` bytes from `data` (NUL bytes included) in the
// stem's element 1: the name is `stem` followed by "1". `data` must point to
// `length` readable bytes; it may be null only when `length` is 0, which
// stores the empty value. The interpreter copies the value.
void put_var1(RXSTRING stem, uint32_t length, const char* data);

// Stores `value` in the variable named by `name`. Both RXSTRINGs go to the
// interpreter whole, length included: the name is not copied, not limited to
// 599 characters, and not read up to a NUL. A value of length 0 is stored as
// the empty value even with a null pointer (which Regina alone would take for
// a drop of the variable). The interpreter copies the value.
void put_var(RXSTRING name, RXSTRING value);

// A name get_parms_from_stem refused. It must not be used to connect or
// open: the command function fails the stage that would have used it, with
// the platform's reason for an invalid name, and names it by the first
// `length` bytes of its buffer (zero bytes included): what was refused, at
// most 48 bytes of it, or nothing (length 0, the buffer as the caller
// filled it) when its element name was too long to be read at all.
struct RefusedName {
  bool refused = false;
  size_t length = 0;
};

struct RefusedNames {
  RefusedName queue_manager;
  RefusedName command_queue;
  RefusedName reply_queue;
};

// Reads the connection parameters from `parameter` (its first strlength
// characters; with a length of 0, its text up to its NUL):
// - A text holding a zero byte within its given length, whatever its last
//   character, is no name: it is refused whole. Its first 48 bytes (zero
//   bytes included) replace the first 48 bytes of `queue_manager`, which
//   is reported refused; no element is read and nothing else changes. The
//   trace shows the entry line and "Name holds a zero byte, no request
//   made: offset <n>".
// - A text that is empty or does not end in a period is a queue-manager
//   name: its first 48 characters (at most) replace the first 48 bytes of
//   `queue_manager`, unchanged; nothing else changes and no element is read.
// - A text ending in a period is a stem: its elements QM, CQ and RQ (in this
//   order) replace `queue_manager`, `command_queue` and `reply_queue`, and
//   element TO replaces *wait_interval (converted as by get_varl), each only
//   when its fetch returned 0, its value is not empty and the value does not
//   begin with the element's own name (compared letters without regard to
//   case). A taken name is its first 48 characters at most, in place of the
//   buffer's first 48 bytes. A QM, CQ or RQ value that would be taken but
//   holds a zero byte is refused instead: its first 48 bytes go in place
//   of the buffer's, and the name is reported refused. A TO value is a
//   number, whose digits end at a zero byte as at any other character.
//   Anything else leaves the caller's value.
// - A stem text too long for its element names (598 characters or more:
//   "<text>QM" would not fit in 599) is refused: no element is read, each
//   traced "Name too long, no request made: length <n>", and all three
//   names are reported refused, never read as the defaults.
// Each of the three name buffers must be at least 49 bytes long, with the
// caller's zero in byte 49: only the first 48 bytes are ever written, so the
// names stay terminated. The caller fills all four outputs with their
// defaults first. Returns the names refused; nothing else is reported. The
// trace ("GV") shows each element's return code, value and lengths.
RefusedNames get_parms_from_stem(char* queue_manager, char* command_queue,
                                 char* reply_queue, int32_t* wait_interval,
                                 RXSTRING parameter);

}  // namespace zeph

#endif  // ZEPH_REXXVARS_REXXVARS_H
