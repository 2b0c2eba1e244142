// The package's three REXX external functions, exported under their
// undecorated names (ZEPHCLC, ZEPHCLINIT, ZEPHCLTERM in the client build,
// ZEPHSVC, ZEPHSVINIT, ZEPHSVTERM in the server-bindings build).
//
// Each has the SAA external-function signature, returns 0 to the interpreter
// on every path and reports its outcome only in the result string placed in
// `result`. Each runs on the interpreter's calling thread and keeps nothing
// between calls.
#ifndef ZEPH_PACKAGE_EXPORTS_H
#define ZEPH_PACKAGE_EXPORTS_H

#include "base/prefix.h"
#include "base/saa.h"

#define ZEPH_FUNCTION_C ZEPH_EXPORT(C)
#define ZEPH_FUNCTION_INIT ZEPH_EXPORT(INIT)
#define ZEPH_FUNCTION_TERM ZEPH_EXPORT(TERM)

#define ZEPH_NAME_C ZEPH_PREFIX_TEXT "C"
#define ZEPH_NAME_INIT ZEPH_PREFIX_TEXT "INIT"
#define ZEPH_NAME_TERM ZEPH_PREFIX_TEXT "TERM"

#define ZEPH_EXTERNAL_FUNCTION(name)                                      \
  extern "C" __attribute__((visibility("default"))) APIRET APIENTRY name( \
      PCSZ function_name, ULONG argument_count, PRXSTRING arguments,      \
      PCSZ queue_name, PRXSTRING result)

// Sends one KXSC command and stores the response lines in a stem.
ZEPH_EXTERNAL_FUNCTION(ZEPH_FUNCTION_C);
// Registers <prefix>C and <prefix>TERM with the interpreter.
ZEPH_EXTERNAL_FUNCTION(ZEPH_FUNCTION_INIT);
// Removes <prefix>C, <prefix>TERM and <prefix>INIT from the interpreter.
ZEPH_EXTERNAL_FUNCTION(ZEPH_FUNCTION_TERM);

#endif  // ZEPH_PACKAGE_EXPORTS_H
