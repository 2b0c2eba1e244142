/*
 * Turns a caller's RXSTRING into a bounded, NUL-terminated variable name, fetches that variable
 * into a fixed buffer and converts or traces the result. Callers look for a zero byte first, then
 * compose the name, and make the request only when both steps succeed. No state is kept between
 * calls, and returned RXSTRINGs borrow their text rather than own it.
 */
#include "rexxvars/pool.h"

#include <cstring>

#include "trace/trace.h"

namespace zeph {
namespace pool {

RXSTRING counted(char* text, size_t length) {
  RXSTRING string;
  string.strlength = length;
  string.strptr = text;
  return string;
}

RXSTRING argument_name(const RXSTRING& argument) {
  // Static, so the returned pointer outlives the call; being non-null, it also gives compose_name
  // a valid source to copy from.
  static char empty[1] = {'\0'};
  if (argument.strptr == nullptr) return counted(empty, 0);
  if (argument.strlength == 0) {
    return counted(argument.strptr, strlen(argument.strptr));
  }
  return argument;
}

size_t zero_byte_offset(const RXSTRING& argument) {
  if (argument.strptr == nullptr) return kNoZeroByte;
  // A length of 0 finds nothing here, which suits argument_name: it reads such an argument up to
  // its NUL instead.
  const void* zero = memchr(argument.strptr, 0, argument.strlength);
  if (zero == nullptr) return kNoZeroByte;
  return static_cast<size_t>(static_cast<const char*>(zero) - argument.strptr);
}

bool compose_name(const RXSTRING& text, const char* suffix, ComposedName& name,
                  size_t* length) {
  // A name that does not fit is refused rather than cut: a cut name would
  // address a different variable.
  const size_t suffix_length = strlen(suffix);
  *length = text.strlength + suffix_length;
  // Equality is refused too, since the NUL needs a byte: 599 characters end at name[599], while
  // 600 would write past the array.
  if (*length >= sizeof name) {
    name[0] = '\0';
    return false;
  }
  memcpy(name, text.strptr, text.strlength);
  memcpy(name + text.strlength, suffix, suffix_length);
  name[*length] = '\0';
  return true;
}

OwnFetch fetch_into(char* name, size_t name_length, OwnBuffer& buffer) {
  memset(buffer, 0, sizeof buffer);
  SHVBLOCK request;
  request.shvnext = nullptr;
  request.shvname.strlength = name_length;
  request.shvname.strptr = name;
  request.shvvalue.strlength = sizeof buffer;
  request.shvvalue.strptr = buffer;
  request.shvnamelen = name_length;
  request.shvvaluelen = sizeof buffer;
  request.shvcode = RXSHV_SYFET;
  request.shvret = 0;

  OwnFetch fetch;
  fetch.code = RexxVariablePool(&request);
  // Read after the request, because the interpreter replaces the buffer size set above with the
  // value's length.
  fetch.fetched_length = request.shvvalue.strlength;
  // Never trust the reported length beyond the buffer.
  fetch.seen_length = fetch.fetched_length < kValueBufferSize
                          ? fetch.fetched_length
                          : kValueBufferSize;
  return fetch;
}

int32_t to_int32(const char* text, size_t length) {
  // Far enough past INT32_MAX to saturate on, small enough never to
  // overflow while digits keep coming.
  constexpr int64_t kCeiling = int64_t{INT32_MAX} + 1;
  size_t at = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
  };
  while (at < length && is_space(text[at])) ++at;
  bool negative = false;
  if (at < length && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  int64_t magnitude = 0;
  for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
    magnitude = magnitude * 10 + (text[at] - '0');
    // Clamping at each digit keeps the next multiplication within 64 bits. For 99999999999 the
    // magnitude stays at 2147483648, giving 2147483647, or exactly INT32_MIN after a minus sign.
    if (magnitude > kCeiling) magnitude = kCeiling;
  }
  // Out of range saturates: INT32_MAX above, INT32_MIN below.
  if (negative)
    return static_cast<int32_t>(-magnitude < INT32_MIN ? INT32_MIN
                                                       : -magnitude);
  return static_cast<int32_t>(magnitude > INT32_MAX ? INT32_MAX : magnitude);
}

// Differs from the given length when the value holds a zero byte: "ab", a zero byte, then "cd" is
// traced as 2/5.
unsigned long terminated_length(const char* text, unsigned long length) {
  return text != nullptr ? strnlen(text, length) : 0;
}

void trace_rc_line(const char* component, APIRET code, const RXSTRING& name,
                   const RXSTRING& value, unsigned long terminated,
                   unsigned long length) {
  trace_line(component, "rc ", static_cast<unsigned long>(code), " ", name,
             " ->", value, "<- ", terminated, "/", length);
}

void trace_name_too_long(const char* component, size_t length) {
  trace_line(component, "Name too long, no request made: length ",
             static_cast<unsigned long>(length));
}

void trace_zero_byte(const char* component, size_t offset) {
  trace_line(component, "Name holds a zero byte, no request made: offset ",
             static_cast<unsigned long>(offset));
}

}  // namespace pool
}  // namespace zeph
