/*
 * Builds small REXX programs around a C++ callback, so that test code runs while the interpreter's
 * variables are live, and converts between std::string and RXSTRING.
 */
#include "rexxvars_test_util.h"

namespace zeph_test {

std::string trace_on(const std::string& components) {
  return std::string(kTraceVariable) + " = " + rexx_quote(components) + "\n";
}

RexxRun run_inside(const std::string& setup, const std::function<void()>& body,
                   const std::string& report) {
  // The newline before the call ends the last setup statement, which may come without one.
  return run_rexx(setup + "\ncall TESTFN\nreturn " + report + "\n",
                  [&](RexxCall&) { body(); });
}

RXSTRING rx(std::string& text) {
  RXSTRING string;
  string.strlength = text.size();
  string.strptr = text.data();
  return string;
}

// The copy must come before the release. Clearing the value afterwards makes a second call return
// an empty string instead of freeing twice.
std::string take_value(RXSTRING* value) {
  std::string text;
  if (value->strptr != nullptr) {
    text.assign(value->strptr, value->strlength);
    RexxFreeMemory(value->strptr);
  }
  value->strptr = nullptr;
  value->strlength = 0;
  return text;
}

std::vector<std::string> lines_of(const RexxRun& run) {
  return split_lines(run.output);
}

}  // namespace zeph_test
