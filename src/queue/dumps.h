// Dumps of the four KX records: one line per field, in the record's field
// order, each "<label><plain form> <<hexadecimal form>> " followed by a
// newline and a flush.
//
// Plain forms: integers in signed decimal; character and byte fields byte
// for byte, NULs and trailing blanks included. Hexadecimal forms, lower
// case without prefix or leading zeros: integers as unsigned 32-bit
// numbers (-1 gives ffffffff); each byte of a character field as a signed
// byte widened to 16 bits (0xc3 gives ffc3); each byte of a byte field
// (MsgId, CorrelId, AccountingToken) as 0 to ff; no separators.
//
// Every field is written whatever it holds; nothing is checked. The record
// is only read. Each dump returns `out`, writing numbers in decimal
// whatever base it had on entry, and leaves the stream in decimal; other
// formatting flags are neither used nor changed. Stream errors stay in the
// stream's own state. No lock is taken: a stream shared between threads is
// the caller's to guard.
#ifndef ZEPH_QUEUE_DUMPS_H
#define ZEPH_QUEUE_DUMPS_H

#include <kx/kx.h>

#include <ostream>

namespace zeph {

std::ostream& dump_object_descriptor(std::ostream& out, const KXOD& record);
std::ostream& dump_get_options(std::ostream& out, const KXGMO& record);
std::ostream& dump_put_options(std::ostream& out, const KXPMO& record);
std::ostream& dump_message_descriptor(std::ostream& out, const KXMD& record);

}  // namespace zeph

#endif  // ZEPH_QUEUE_DUMPS_H
