// Embedded-interpreter harness: runs a REXX program inside this test process
// with Regina's RexxStart, and lets C++ code run inside an external-function
// call of that program, against the program's real variable pool.
//
//   zeph_test::RexxRun run = zeph_test::run_rexx(
//       "x = 42\n"
//       "call TESTFN 'a', 'b'\n"
//       "return x",
//       [](zeph_test::RexxCall& call) {
//         // Runs inside the interpreter's call of TESTFN: RexxVariablePool
//         // sees the program's variables (x is 42 here).
//         call.result = "done";  // the function's value in REXX
//       });
//   // run.start_code == 0, run.result == "42", run.output == stdout text.
//
// What a run does:
// - The program text is run INSTORE (no file), called as a command
//   (RXCOMMAND), with one argument string when one is given. Its RETURN or
//   EXIT value is the run's result.
// - While it runs, each RexxFunction is registered with
//   RexxRegisterFunctionExe under its name; a REXX call of that name runs the
//   C++ callback on the interpreter's thread, inside the interpreter's call.
//   Native functions (SAA entry points, e.g. a package's exported function
//   linked into the test) are registered the same way. All of them are
//   removed again when the run ends, whatever happened.
// - REGINA_OPTIONS is set to NOEXT_COMMANDS_AS_FUNCS for the process, so a
//   call of a function that is not registered is REXX error 43, never a
//   shell command.
// - Standard output (file descriptor 1, the package's trace stream, and the
//   program's SAY lines) is redirected into a temporary file for the length
//   of the run and returned as text in RexxRun::output. Standard error is
//   left alone (Regina writes its error messages there).
//
// Calling a package's exported function from the program, e.g. in a test
// linked with zeph_ZEPHCL_internal (package/exports.h declares ZEPHCLC):
//
//   zeph_test::RexxRunOptions options;
//   options.native_functions.push_back({"ZEPHCLC", ZEPHCLC});
//   zeph_test::RexxRun run = zeph_test::run_rexx(
//       "ZEPHCLTRACE = 'COM'\n"
//       "return ZEPHCLC('QMA', 'DISPLAY QMGR', 'resp.') resp.0", options);
//
// Rules for tests:
// - Assert after run_rexx returns, not inside a callback: while the run
//   lasts, anything GoogleTest prints to standard output lands in
//   RexxRun::output. Record values in the callback, check them afterwards.
// - A callback that throws is caught: the exception text is kept in
//   RexxRun::callback_error and the REXX call fails with error 40, which
//   ends the program (start_code is then negative).
// - One run at a time per process (the harness is not reentrant: no run_rexx
//   inside a callback) and from one thread at a time.
#ifndef ZEPH_TESTS_HARNESS_REXX_EMBED_H
#define ZEPH_TESTS_HARNESS_REXX_EMBED_H

#ifndef INCL_REXXSAA
#define INCL_REXXSAA
#endif
#include <rexxsaa.h>

#include <functional>
#include <string>
#include <vector>

namespace zeph_test {

// The name under which the single-callback form of run_rexx registers its
// callback.
inline constexpr char kTestFunction[] = "TESTFN";

// One call of a registered C++ function, as the interpreter made it.
struct RexxCall {
  std::string name;               // the name the program called, as given
  std::vector<std::string> args;  // the arguments' texts (omitted ones: "")
  ULONG argc = 0;                 // the raw SAA arguments, valid only
  PRXSTRING argv = nullptr;       //   during the callback
  std::string result;             // the function's value returned to REXX
};

using RexxCallback = std::function<void(RexxCall& call)>;

// A C++ function callable from the program by `name`.
struct RexxFunction {
  std::string name;
  RexxCallback callback;
};

// An SAA external function (e.g. ZEPHCLC from a package's internal library)
// callable from the program by `name`.
struct NativeFunction {
  std::string name;
  RexxFunctionHandler* entry = nullptr;
};

struct RexxRunOptions {
  std::vector<RexxFunction> functions;
  std::vector<NativeFunction> native_functions;
  // The program's argument string (PARSE ARG); none when empty.
  std::string argument;
  // false: leave standard output alone (RexxRun::output stays empty).
  bool capture_stdout = true;
};

// The outcome of one run.
struct RexxRun {
  // RexxStart's return: 0 when the program ran to its end; negative when it
  // ended with a REXX error (-43 for error 43, ...); positive when the
  // interpreter refused to start. A registration failure of a function gives
  // -1000 and nothing is run.
  long start_code = 0;
  short return_code = 0;  // the program's numeric return code, if any
  bool has_result = false;
  std::string result;          // the program's RETURN/EXIT value
  std::string output;          // all standard output written during the run
  int calls = 0;               // how many times the C++ callbacks ran
  std::string callback_error;  // what a throwing callback threw (else "")
};

// Runs `program` with the functions of `options` registered.
RexxRun run_rexx(const std::string& program, const RexxRunOptions& options);

// Runs `program` with `callback` registered as kTestFunction (TESTFN).
RexxRun run_rexx(const std::string& program, RexxCallback callback);

// Splits captured output into lines, without their newline characters. A
// final line without a newline is kept; blanks are kept.
std::vector<std::string> split_lines(const std::string& text);

// A REXX string literal holding `text` exactly ('...' with quotes doubled);
// for any byte, NUL included, use hex_literal.
std::string rexx_quote(const std::string& text);

// A REXX hexadecimal literal ('00FF'x) holding the bytes of `bytes`; the
// empty text gives ''.
std::string hex_literal(const std::string& bytes);

}  // namespace zeph_test

#endif  // ZEPH_TESTS_HARNESS_REXX_EMBED_H
