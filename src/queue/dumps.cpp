/*
 * Writes KX records as labelled text, one line per field. The four dump functions name the fields
 * in order and pass each to one of three line writers, for integers, character fields and byte
 * fields. The array overloads take the width from the field's declared type, so no dump states a
 * length. Each writer sends label, plain form and hexadecimal form to the stream unformatted, then
 * calls end_value to finish the line.
 */
#include "queue/dumps.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zeph {
namespace {

// The digits are formatted here rather than by the stream, so that no
// formatting flag of the caller's (uppercase, showbase, width) changes a
// line; the stream is still left in decimal, as a dump promises.
void write_hex_digits(std::ostream& out, unsigned long value) {
  // Two digits for each byte of the value plus the NUL, so snprintf never cuts the number and its
  // return value is exactly the count to write.
  char digits[2 * sizeof value + 1];
  const int length = snprintf(digits, sizeof digits, "%lx", value);
  out.write(digits, length);
}

// Closes the bracket that the line writer opened. Setting decimal here means that the stream is
// left in decimal after every line, and the flush hands each line on without waiting for the rest
// of the dump.
void end_value(std::ostream& out) {
  out << std::dec;
  out.write("> \n", 3);
  out.flush();
}

void integer_line(std::ostream& out, const char* label, KXLONG value) {
  // A 32-bit value needs at most 11 characters, as in -2147483648, plus the NUL.
  char digits[16];
  const int length =
      snprintf(digits, sizeof digits, "%ld", static_cast<long>(value));
  out.write(label, static_cast<std::streamsize>(strlen(label)));
  out.write(digits, length);
  out.write(" <", 2);
  // The cast to 32 bits comes before the widening to unsigned long. Without it, -1 would print as
  // sixteen f digits where long has 64 bits, instead of ffffffff.
  write_hex_digits(out, static_cast<uint32_t>(value));
  end_value(out);
}

// The width alone decides how much is written. A NUL inside the field does not end it, so the
// field needs no terminator.
void character_line(std::ostream& out, const char* label, const char* field,
                    size_t width) {
  out.write(label, static_cast<std::streamsize>(strlen(label)));
  out.write(field, static_cast<std::streamsize>(width));
  out.write(" <", 2);
  for (size_t i = 0; i < width; ++i) {
    // A signed byte widened to 16 bits: 0x80 to 0xff give ff80 to ffff.
    const auto widened =
        static_cast<int16_t>(static_cast<signed char>(field[i]));
    // Going through uint16_t stops the sign from spreading into the wider unsigned long: 0xc3
    // becomes -61 as a signed byte, then ffc3. A byte below 0x80 keeps its short form, so 0x41
    // gives 41 and a NUL gives 0.
    write_hex_digits(out, static_cast<uint16_t>(widened));
  }
  end_value(out);
}

void byte_line(std::ostream& out, const char* label, const KXBYTE* field,
               size_t width) {
  out.write(label, static_cast<std::streamsize>(strlen(label)));
  out.write(reinterpret_cast<const char*>(field),
            static_cast<std::streamsize>(width));
  out.write(" <", 2);
  // Bytes are not padded to two digits, so the digits cannot always be split back into bytes: 01
  // 23 and 12 03 both print as 123.
  for (size_t i = 0; i < width; ++i) write_hex_digits(out, field[i]);
  end_value(out);
}

// Binds to the array itself, so N follows the declared size of the field. A bare pointer does not
// match and would have to use the overload with an explicit width.
template <size_t N>
void character_line(std::ostream& out, const char* label,
                    const KXCHAR (&field)[N]) {
  character_line(out, label, field, N);
}

template <size_t N>
void byte_line(std::ostream& out, const char* label, const KXBYTE (&field)[N]) {
  byte_line(out, label, field, N);
}

}  // namespace

// The labels are padded by hand so that the colons line up, and the record name stands only on the
// first line. The other dumps follow the same layout.
std::ostream& dump_object_descriptor(std::ostream& out, const KXOD& record) {
  character_line(out, "KXOD Structid        :", record.Structid);
  integer_line(out, "     Version         :", record.Version);
  integer_line(out, "     ObjectType      :", record.ObjectType);
  character_line(out, "     ObjectName      :", record.ObjectName);
  character_line(out, "     ObjectQMgrName  :", record.ObjectQMgrName);
  character_line(out, "     DynamicQName    :", record.DynamicQName);
  character_line(out, "     AlternateUserId :", record.AlternateUserId);
  return out;
}

std::ostream& dump_get_options(std::ostream& out, const KXGMO& record) {
  character_line(out, "KXGMO Structid        :", record.Structid);
  integer_line(out, "      Version         :", record.Version);
  integer_line(out, "      Options         :", record.Options);
  integer_line(out, "      WaitInterval    :", record.WaitInterval);
  integer_line(out, "      Signal1         :", record.Signal1);
  integer_line(out, "      Signal2         :", record.Signal2);
  character_line(out, "      ResolvedQName   :", record.ResolvedQName);
  return out;
}

std::ostream& dump_put_options(std::ostream& out, const KXPMO& record) {
  character_line(out, "KXPMO Structid        :", record.Structid);
  integer_line(out, "      Version         :", record.Version);
  integer_line(out, "      Options         :", record.Options);
  integer_line(out, "      Timeout         :", record.Timeout);
  integer_line(out, "      Context         :", record.Context);
  integer_line(out, "      KnownDestCount  :", record.KnownDestCount);
  integer_line(out, "      UnknownDestCount:", record.UnknownDestCount);
  integer_line(out, "      InvalidDestCount:", record.InvalidDestCount);
  character_line(out, "      ResolvedQName   :", record.ResolvedQName);
  character_line(out, "      ResolvedQMgrName:", record.ResolvedQMgrName);
  return out;
}

// The identifiers and the accounting token go through byte_line, so a byte such as 0xc3 shows as
// c3 there but as ffc3 in the character fields around them.
std::ostream& dump_message_descriptor(std::ostream& out, const KXMD& record) {
  character_line(out, "KXMD  Structid        :", record.Structid);
  integer_line(out, "      Version         :", record.Version);
  integer_line(out, "      Report          :", record.Report);
  integer_line(out, "      MsgType         :", record.MsgType);
  integer_line(out, "      Expiry          :", record.Expiry);
  integer_line(out, "      Feedback        :", record.Feedback);
  integer_line(out, "      Encoding        :", record.Encoding);
  integer_line(out, "      CodedCharSetId  :", record.CodedCharSetId);
  character_line(out, "      Format          :", record.Format);
  integer_line(out, "      Priority        :", record.Priority);
  integer_line(out, "      Persistence     :", record.Persistence);
  byte_line(out, "      MsgId           :", record.MsgId);
  byte_line(out, "      CorrelId        :", record.CorrelId);
  integer_line(out, "      BackoutCount    :", record.BackoutCount);
  character_line(out, "      ReplyToQ        :", record.ReplyToQ);
  character_line(out, "      ReplyToQMgr     :", record.ReplyToQMgr);
  character_line(out, "      UserIdentifier  :", record.UserIdentifier);
  byte_line(out, "      AccountingToken :", record.AccountingToken);
  character_line(out, "      ApplIdentityData:", record.ApplIdentityData);
  integer_line(out, "      PutApplType     :", record.PutApplType);
  character_line(out, "      PutApplName     :", record.PutApplName);
  character_line(out, "      PutDate         :", record.PutDate);
  character_line(out, "      PutTime         :", record.PutTime);
  character_line(out, "      ApplOriginData  :", record.ApplOriginData);
  return out;
}

}  // namespace zeph
