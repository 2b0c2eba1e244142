// Helpers for running the accessors inside a live REXX program.
#ifndef ZEPH_TESTS_REXXVARS_REXXVARS_TEST_UTIL_H
#define ZEPH_TESTS_REXXVARS_REXXVARS_TEST_UTIL_H

#include <functional>
#include <string>
#include <vector>

#include "base/prefix.h"
#include "rexx_embed.h"

namespace zeph_test {

// The trace variable of the build under test.
inline constexpr char kTraceVariable[] = ZEPH_PREFIX_TEXT "TRACE";

// REXX statement that sets the trace variable to `components`.
std::string trace_on(const std::string& components);

// Runs `setup` (REXX statements), then `body` inside a call from the
// program, then returns the value of the REXX expression `report`.
RexxRun run_inside(const std::string& setup, const std::function<void()>& body,
                   const std::string& report = "''");

// An RXSTRING over `text` (NUL-terminated, as std::string keeps it).
RXSTRING rx(std::string& text);

// Copies a fetched value and releases the interpreter's storage.
std::string take_value(RXSTRING* value);

// Lines of `run`'s captured output.
std::vector<std::string> lines_of(const RexxRun& run);

}  // namespace zeph_test

#endif  // ZEPH_TESTS_REXXVARS_REXXVARS_TEST_UTIL_H
