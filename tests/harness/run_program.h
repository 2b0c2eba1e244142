// Runs a program the way the tests and their runners need it: with this
// process's environment plus some settings, its output captured, waited for.
#ifndef TESTS_HARNESS_RUN_PROGRAM_H
#define TESTS_HARNESS_RUN_PROGRAM_H

#include <optional>
#include <string>
#include <vector>

namespace zeph::test {

struct ProgramRun {
  // argv[0] is the program: a path, or a name looked up on PATH when
  // search_path is set.
  std::vector<std::string> argv;
  // NAME=value settings that replace or add to this process's environment
  // for the program; a later setting of a name wins over an earlier one.
  std::vector<std::string> settings;
  bool with_stderr = true;  // standard error captured with standard output
  bool search_path = false;
  // When set, the program reads this from its standard input (then the
  // end); otherwise it inherits this process's. At most a pipe's buffer
  // (64 KiB): it is written before the output is read.
  std::optional<std::string> input;
};

// Runs the program and waits for it. Returns its exit status (128 + the
// signal's number when a signal ended it), or -1 when it could not be
// started. *output receives what it wrote.
int run_program(const ProgramRun& run, std::string* output);

}  // namespace zeph::test

#endif  // TESTS_HARNESS_RUN_PROGRAM_H
