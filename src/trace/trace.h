// Trace switch and trace lines.
//
// A trace line is written only when trace_enabled() answers 1 for the line's
// component. The switch reads the calling REXX program's variable
// <prefix>TRACE afresh for every line; nothing is cached. A line is its items
// written back to back to standard output, then a newline and a flush.
//
// Items: a NUL-terminated text (null writes nothing), an RXSTRING (up to its
// length or its first NUL), signed and unsigned integers in decimal,
// trace_hex(v) for one value in lower-case hexadecimal, and pointers
// ("0x" and the address in upper-case hexadecimal, zero-padded to the full
// width of an address, also inside trace_hex).
//
// Runs on the interpreter's calling thread, inside a call from it.
#ifndef ZEPH_TRACE_TRACE_H
#define ZEPH_TRACE_TRACE_H

#include <cstdint>
#include <type_traits>

#include "base/saa.h"

namespace zeph {

// The component names the package writes lines for.
inline constexpr char kTraceCommand[] = "COM";
inline constexpr char kTraceInit[] = "INIT";
inline constexpr char kTraceTerm[] = "TERM";
inline constexpr char kTraceGetVar[] = "GV";
inline constexpr char kTracePutVar[] = "PV";

// Maximum number of characters of the trace variable that are examined; a
// longer value turns tracing off.
inline constexpr unsigned long kTraceValueSize = 600;

// 1 when lines of `component` are to be written, 0 when not. A component
// text holding "*" is always on; otherwise the trace variable must hold "*"
// or the component text (case-sensitive substring). Any failure of the fetch
// (unset, longer than 600 characters, no interpreter call active) is off.
int trace_enabled(const char* component);

// One value to be written in lower-case hexadecimal.
template <typename T>
struct TraceHex {
  T value;
};
template <typename T>
TraceHex<T> trace_hex(T value) {
  return TraceHex<T>{value};
}

namespace trace_detail {

void write_text(const char* text);
void write_counted(const RXSTRING& text);
void write_signed(long long value);
void write_unsigned(unsigned long long value);
void write_hex(unsigned long long value);
void write_pointer(const void* pointer);
void end_line();

inline void write_item(const char* text) { write_text(text); }
inline void write_item(char* text) { write_text(text); }
inline void write_item(const RXSTRING& text) { write_counted(text); }
inline void write_item(const void* pointer) { write_pointer(pointer); }
inline void write_item(void* pointer) { write_pointer(pointer); }

template <typename T>
std::enable_if_t<std::is_integral_v<T>> write_item(T value) {
  if constexpr (std::is_signed_v<T>) {
    write_signed(static_cast<long long>(value));
  } else {
    write_unsigned(static_cast<unsigned long long>(value));
  }
}

template <typename T>
void write_item(const TraceHex<T>& hex) {
  if constexpr (std::is_pointer_v<T>) {
    write_pointer(hex.value);
  } else {
    // The bits of the value as an unsigned number of the same width.
    write_hex(static_cast<unsigned long long>(
        static_cast<std::make_unsigned_t<T>>(hex.value)));
  }
}

}  // namespace trace_detail

// Writes one trace line of `component`, if the switch is on for it.
template <typename... Items>
void trace_line(const char* component, const Items&... items) {
  if (trace_enabled(component) != 1) return;
  (trace_detail::write_item(items), ...);
  trace_detail::end_line();
}

}  // namespace zeph

#endif  // ZEPH_TRACE_TRACE_H
