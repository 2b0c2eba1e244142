// The initialiser and the terminator: they register and remove the package's
// functions in the interpreter's function table, which is the only state the
// package has between calls.

#include "package/exports.h"
#include "package/result.h"
#include "trace/trace.h"

namespace {

constexpr char kLibraryName[] = ZEPH_PREFIX_TEXT;

// Registered by the initialiser, in this order. The initialiser itself was
// registered by the REXX program.
constexpr const char* kRegistrationList[] = {ZEPH_NAME_C, ZEPH_NAME_TERM};

// Removed by the terminator, in this order.
constexpr const char* kRemovalList[] = {ZEPH_NAME_C, ZEPH_NAME_TERM,
                                        ZEPH_NAME_INIT};

// Result strings: fixed beginnings, a one-line banner ending in ". ", and for
// the terminator a fixed farewell ending in one blank.
#define ZEPH_BANNER ZEPH_PREFIX_TEXT " Rexx KXSC Functions Version 1.2"
constexpr char kInitResult[] =
    "0 0 0 " ZEPH_NAME_INIT " OK " ZEPH_BANNER " are now available. ";
constexpr char kTermResult[] = "0 0 0 " ZEPH_NAME_TERM " OK " ZEPH_BANNER
                               ". "
                               "Rexx KXSC Functions are no longer available ";

}  // namespace

ZEPH_EXTERNAL_FUNCTION(ZEPH_FUNCTION_INIT) {
  (void)function_name;
  (void)argument_count;
  (void)arguments;
  (void)queue_name;
  using zeph::trace_line;
  trace_line(zeph::kTraceInit, "Entering " ZEPH_PREFIX_TEXT "init");
  for (const char* entry : kRegistrationList) {
    const APIRET code = RexxRegisterFunctionDll(entry, kLibraryName, entry);
    trace_line(zeph::kTraceInit, "Registration of ", entry, " RC ",
               static_cast<unsigned long>(code));
  }
  zeph::place_result(result, kInitResult);
  trace_line(zeph::kTraceInit, "Leaving " ZEPH_PREFIX_TEXT "init ");
  return 0;
}

ZEPH_EXTERNAL_FUNCTION(ZEPH_FUNCTION_TERM) {
  (void)function_name;
  (void)argument_count;
  (void)arguments;
  (void)queue_name;
  using zeph::trace_line;
  trace_line(zeph::kTraceTerm, "Entering " ZEPH_PREFIX_TEXT "term");
  for (const char* entry : kRemovalList) {
    const APIRET code = RexxDeregisterFunction(entry);
    trace_line(zeph::kTraceTerm, "Deregistration of ", entry, " RC ",
               static_cast<unsigned long>(code));
  }
  zeph::place_result(result, kTermResult);
  trace_line(zeph::kTraceTerm, "Leaving " ZEPH_PREFIX_TEXT "term ");
  return 0;
}
