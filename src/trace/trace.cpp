#include "trace/trace.h"

#include <cstdio>
#include <cstring>

#include "base/prefix.h"

namespace zeph {
namespace {

constexpr char kTraceVariable[] = ZEPH_PREFIX_TEXT "TRACE";

// Searches the fetched value, up to its first NUL or its length.
bool value_contains(const char* value, unsigned long length,
                    const char* wanted) {
  const size_t used = strnlen(value, length);
  const size_t wanted_length = strlen(wanted);
  if (wanted_length == 0) return true;
  if (wanted_length > used) return false;
  for (size_t start = 0; start + wanted_length <= used; ++start) {
    if (memcmp(value + start, wanted, wanted_length) == 0) return true;
  }
  return false;
}

}  // namespace

int trace_enabled(const char* component) {
  int answer = 0;
  if (strchr(component, '*') != nullptr) answer = 1;

  char name[sizeof kTraceVariable];
  memcpy(name, kTraceVariable, sizeof kTraceVariable);
  // Regina needs room for a terminator after the value: with a buffer of
  // exactly 600 bytes it reports a 600-character value as truncated. One
  // byte more keeps the limit where it belongs: up to 600 characters are
  // examined, a longer value turns tracing off.
  // Not cleared first: only the `strlength` bytes the interpreter copied
  // are read, and the switch is asked before every trace line, dozens of
  // times a call.
  char value[kTraceValueSize + 1];

  SHVBLOCK request;
  request.shvnext = nullptr;
  request.shvname.strlength = sizeof kTraceVariable - 1;
  request.shvname.strptr = name;
  request.shvvalue.strlength = sizeof value;
  request.shvvalue.strptr = value;
  request.shvnamelen = sizeof kTraceVariable - 1;
  request.shvvaluelen = sizeof value;
  request.shvcode = RXSHV_SYFET;
  request.shvret = 0;

  if (RexxVariablePool(&request) == 0 &&
      request.shvvalue.strlength <= kTraceValueSize) {
    const unsigned long length = request.shvvalue.strlength;
    if (value_contains(value, length, "*")) answer = 1;
    if (value_contains(value, length, component)) answer = 1;
  }
  return answer;
}

namespace trace_detail {

void write_text(const char* text) {
  if (text != nullptr) fputs(text, stdout);
}

void write_counted(const RXSTRING& text) {
  if (text.strptr == nullptr) return;
  fwrite(text.strptr, 1, strnlen(text.strptr, text.strlength), stdout);
}

void write_signed(long long value) { printf("%lld", value); }

void write_unsigned(unsigned long long value) { printf("%llu", value); }

void write_hex(unsigned long long value) { printf("%llx", value); }

void write_pointer(const void* pointer) {
  printf("0x%0*llX", static_cast<int>(2 * sizeof(void*)),
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
}

void end_line() {
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace trace_detail
}  // namespace zeph
