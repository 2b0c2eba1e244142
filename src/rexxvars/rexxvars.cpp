// The seven variable-pool accessors. Each writes its entry line, composes
// the name, makes one request and writes the "rc " and leaving lines; see
// rexxvars.h for what each gives its caller.

#include "rexxvars/rexxvars.h"

#include <cstdio>
#include <cstring>

#include "rexxvars/pool.h"
#include "trace/trace.h"

namespace zeph {
namespace {

using pool::ComposedName;
using pool::counted;
using pool::OwnBuffer;

// get_var and get_var1: the interpreter allocates the value's storage.
void fetch_allocated(const char* leaving, const RXSTRING& name_text,
                     const char* suffix, RXSTRING* value) {
  ComposedName name;
  size_t name_length = 0;
  if (!pool::compose_name(name_text, suffix, name, &name_length)) {
    value->strlength = 0;
    value->strptr = nullptr;
    pool::trace_name_too_long(kTraceGetVar, name_length);
    trace_line(kTraceGetVar, leaving);
    return;
  }

  SHVBLOCK request;
  request.shvnext = nullptr;
  request.shvname = counted(name, name_length);
  request.shvvalue = counted(nullptr, 0);
  request.shvnamelen = name_length;
  request.shvvaluelen = 0;
  request.shvcode = RXSHV_SYFET;
  request.shvret = 0;
  const APIRET code = RexxVariablePool(&request);

  // Handed over whatever the code: the value, or what the interpreter left.
  *value = request.shvvalue;
  pool::trace_rc_line(kTraceGetVar, code, request.shvname, *value,
                      pool::terminated_length(value->strptr, value->strlength),
                      value->strlength);
  trace_line(kTraceGetVar, leaving);
}

// get_varl and get_var0: the value lands in the function's own buffer.
void fetch_number(const char* leaving, const RXSTRING& name_text,
                  const char* suffix, int32_t* number) {
  ComposedName name;
  size_t name_length = 0;
  if (!pool::compose_name(name_text, suffix, name, &name_length)) {
    *number = 0;
    pool::trace_name_too_long(kTraceGetVar, name_length);
    trace_line(kTraceGetVar, leaving);
    return;
  }

  OwnBuffer buffer;
  const pool::OwnFetch fetch = pool::fetch_into(name, name_length, buffer);
  *number = fetch.code == 0 ? pool::to_int32(buffer, fetch.seen_length) : 0;
  pool::trace_rc_line(kTraceGetVar, fetch.code, counted(name, name_length),
                      counted(buffer, fetch.seen_length),
                      pool::terminated_length(buffer, fetch.seen_length),
                      fetch.fetched_length);
  trace_line(kTraceGetVar, leaving);
}

APIRET store(const RXSTRING& name, const RXSTRING& value) {
  // Regina takes a set with a null value pointer for a drop of the variable;
  // an empty value is stored from an empty text instead.
  char no_data[1] = {'\0'};
  SHVBLOCK request;
  request.shvnext = nullptr;
  request.shvname = name;
  request.shvvalue = value;
  if (value.strptr == nullptr && value.strlength == 0) {
    request.shvvalue.strptr = no_data;
  }
  request.shvnamelen = name.strlength;
  request.shvvaluelen = value.strlength;
  request.shvcode = RXSHV_SYSET;
  request.shvret = 0;
  return RexxVariablePool(&request);
}

void trace_stored(APIRET code, const RXSTRING& name, const RXSTRING& value) {
  pool::trace_rc_line(kTracePutVar, code, name, value,
                      pool::terminated_length(value.strptr, value.strlength),
                      value.strlength);
}

// A name holding a zero byte within its given length is no name: read up
// to that byte it would address a shorter, different variable. Returns true
// after writing the refusal and the leaving line when `name` holds one.
bool refuse_zero_byte(const char* component, const RXSTRING& name,
                      const char* leaving) {
  const size_t offset = pool::zero_byte_offset(name);
  if (offset == pool::kNoZeroByte) return false;
  pool::trace_zero_byte(component, offset);
  trace_line(component, leaving);
  return true;
}

}  // namespace

void get_var(RXSTRING name, RXSTRING* value) {
  const RXSTRING text = pool::argument_name(name);
  trace_line(kTraceGetVar, "Entering get_var for ", text);
  if (refuse_zero_byte(kTraceGetVar, name, "Leaving get_var ")) {
    *value = counted(nullptr, 0);
    return;
  }
  fetch_allocated("Leaving get_var ", text, "", value);
}

void get_var1(RXSTRING stem, RXSTRING* value) {
  const RXSTRING text = pool::argument_name(stem);
  trace_line(kTraceGetVar, "Entering get_var1 for ", text);
  if (refuse_zero_byte(kTraceGetVar, stem, "Leaving get_var1 ")) {
    *value = counted(nullptr, 0);
    return;
  }
  fetch_allocated("Leaving get_var1 ", text, "1", value);
}

void get_varl(RXSTRING name, int32_t* number) {
  const RXSTRING text = pool::argument_name(name);
  trace_line(kTraceGetVar, "Entering get_varl for ", text);
  if (refuse_zero_byte(kTraceGetVar, name, "Leaving get_varl ")) {
    *number = 0;
    return;
  }
  fetch_number("Leaving get_varl ", text, "", number);
}

void get_var0(RXSTRING stem, int32_t* number) {
  const RXSTRING text = pool::argument_name(stem);
  trace_line(kTraceGetVar, "Entering get_var0 for ", text);
  if (refuse_zero_byte(kTraceGetVar, stem, "Leaving get_var0 ")) {
    *number = 0;
    return;
  }
  fetch_number("Leaving get_var0 ", text, "0", number);
}

void put_var0(RXSTRING stem, uint32_t count) {
  const RXSTRING text = pool::argument_name(stem);
  trace_line(kTracePutVar, "Entering put_var0 for ", text);
  if (refuse_zero_byte(kTracePutVar, stem, "Leaving put_var0 ")) return;
  ComposedName name;
  size_t name_length = 0;
  if (!pool::compose_name(text, "0", name, &name_length)) {
    pool::trace_name_too_long(kTracePutVar, name_length);
    trace_line(kTracePutVar, "Leaving put_var0 ");
    return;
  }

  char digits[kValueBufferSize];
  memset(digits, 0, sizeof digits);
  const int digit_count =
      snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(count));
  const RXSTRING value = counted(digits, static_cast<size_t>(digit_count));
  const RXSTRING name_string = counted(name, name_length);
  trace_line(kTracePutVar, name_string, " ->", value, "<- ",
             pool::terminated_length(value.strptr, value.strlength), "/",
             value.strlength);
  trace_stored(store(name_string, value), name_string, value);
  trace_line(kTracePutVar, "Leaving put_var0 ");
}

void put_var1(RXSTRING stem, uint32_t length, const char* data) {
  const RXSTRING text = pool::argument_name(stem);
  trace_line(kTracePutVar, "Entering put_var1 for ", text);
  if (refuse_zero_byte(kTracePutVar, stem, "Leaving put_var1 ")) return;
  ComposedName name;
  size_t name_length = 0;
  if (!pool::compose_name(text, "1", name, &name_length)) {
    pool::trace_name_too_long(kTracePutVar, name_length);
    trace_line(kTracePutVar, "Leaving put_var1 ");
    return;
  }

  // The interpreter only reads the value to copy it; RXSTRING has no const
  // form.
  const RXSTRING value = counted(const_cast<char*>(data), length);
  // The length is shown as a signed number, as this line always has.
  trace_line(kTracePutVar, "Pointer is ", trace_hex(data), " Len is ",
             static_cast<int32_t>(length));
  const RXSTRING name_string = counted(name, name_length);
  trace_stored(store(name_string, value), name_string, value);
  trace_line(kTracePutVar, "Leaving put_var1 ");
}

void put_var(RXSTRING name, RXSTRING value) {
  trace_line(kTracePutVar, "Entering put_var for ", name);
  if (refuse_zero_byte(kTracePutVar, name, "Leaving put_var ")) return;
  trace_stored(store(name, value), name, value);
  trace_line(kTracePutVar, "Leaving put_var ");
}

}  // namespace zeph
