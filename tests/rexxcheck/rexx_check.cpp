// rexx_check: runs a REXX program with the regina executable and compares
// its standard output line by line with an expected file.
//
//   rexx_check --script S --expected E [--prefix P] [--addons DIR]
//              [--interpreter PATH] [--exit N] [--env NAME=VALUE]...
//              [-- program arguments...]
//
// In the script and the expected file, @P@ stands for the package prefix
// (ZEPHCL or ZEPHSV), so one script serves both builds. An expected line
// that begins with "~" is an ECMAScript regular expression that the whole
// output line must match (for pointers and generated names); every other
// line must match exactly, trailing blanks included.
//
// The program runs with REGINA_OPTIONS=NOEXT_COMMANDS_AS_FUNCS, so that a
// call of a function that is not registered is an error instead of a shell
// command, and it is given by absolute path, because regina looks for a bare
// file name only in PATH. Exit status: 0 when the output and the program's
// exit status match, 1 otherwise, 2 for a usage or system error.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
// g++ 12 reports a false maybe-uninitialized inside <regex> when optimising
// with the sanitizers (clang knows no such warning).
#if defined(__clang__)
#include <regex>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#endif
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

struct Options {
  std::string script;
  std::string expected;
  std::string prefix = "ZEPHCL";
  std::string addons;
  std::string interpreter = "regina";
  int exit_status = 0;
  std::vector<std::string> environment;
  std::vector<std::string> program_arguments;
};

std::string read_file(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string substitute_prefix(std::string text, const std::string& prefix) {
  for (size_t at = text.find("@P@"); at != std::string::npos;
       at = text.find("@P@", at + prefix.size())) {
    text.replace(at, 3, prefix);
  }
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string number;
    if (arg == "--") {
      for (++i; i < argc; ++i) options->program_arguments.push_back(argv[i]);
    } else if (arg == "--script") {
      if (!value(&options->script)) return false;
    } else if (arg == "--expected") {
      if (!value(&options->expected)) return false;
    } else if (arg == "--prefix") {
      if (!value(&options->prefix)) return false;
    } else if (arg == "--addons") {
      if (!value(&options->addons)) return false;
    } else if (arg == "--interpreter") {
      if (!value(&options->interpreter)) return false;
    } else if (arg == "--exit") {
      if (!value(&number)) return false;
      options->exit_status = std::atoi(number.c_str());
    } else if (arg == "--env") {
      std::string assignment;
      if (!value(&assignment)) return false;
      options->environment.push_back(assignment);
    } else {
      return false;
    }
  }
  return !options->script.empty() && !options->expected.empty();
}

// Writes the script with the prefix substituted to a temporary file and
// returns its absolute path.
std::string write_program(const std::string& text) {
  char path[] = "/tmp/rexx_check_XXXXXX.rexx";
  const int fd = mkstemps(path, 5);
  if (fd < 0) return "";
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written ? path : "";
}

// Runs the program, returning its standard output and exit status.
bool run_program(const Options& options, const std::string& program,
                 std::string* output, int* status) {
  zeph::test::ProgramRun run;
  run.argv = {options.interpreter, program};
  run.argv.insert(run.argv.end(), options.program_arguments.begin(),
                  options.program_arguments.end());
  run.settings.push_back("REGINA_OPTIONS=NOEXT_COMMANDS_AS_FUNCS");
  if (!options.addons.empty()) {
    run.settings.push_back("REGINA_ADDON_DIR=" + options.addons);
  }
  run.settings.insert(run.settings.end(), options.environment.begin(),
                      options.environment.end());
  run.with_stderr = false;
  run.search_path = true;
  *status = zeph::test::run_program(run, output);
  return *status >= 0;
}

bool line_matches(const std::string& expected, const std::string& actual) {
  if (!expected.empty() && expected[0] == '~') {
    return std::regex_match(actual, std::regex(expected.substr(1)));
  }
  return expected == actual;
}

int compare(const std::vector<std::string>& expected,
            const std::vector<std::string>& actual) {
  int mismatches = 0;
  const size_t lines = std::max(expected.size(), actual.size());
  for (size_t i = 0; i < lines; ++i) {
    const bool have_expected = i < expected.size();
    const bool have_actual = i < actual.size();
    if (have_expected && have_actual && line_matches(expected[i], actual[i])) {
      continue;
    }
    ++mismatches;
    std::cerr << "line " << (i + 1) << ":\n  expected: "
              << (have_expected ? "[" + expected[i] + "]" : "(no line)")
              << "\n  actual:   "
              << (have_actual ? "[" + actual[i] + "]" : "(no line)") << "\n";
  }
  return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::cerr << "usage: rexx_check --script S --expected E [--prefix P] "
                 "[--addons DIR] [--interpreter PATH] [--exit N] "
                 "[--env NAME=VALUE]... [-- args...]\n";
    return 2;
  }
  bool ok = false;
  const std::string script = read_file(options.script, &ok);
  if (!ok) {
    std::cerr << "cannot read " << options.script << "\n";
    return 2;
  }
  const std::string expected_text = read_file(options.expected, &ok);
  if (!ok) {
    std::cerr << "cannot read " << options.expected << "\n";
    return 2;
  }
  const std::string program =
      write_program(substitute_prefix(script, options.prefix));
  if (program.empty()) {
    std::cerr << "cannot write the program file\n";
    return 2;
  }
  std::string output;
  int status = -1;
  const bool ran = run_program(options, program, &output, &status);
  unlink(program.c_str());
  if (!ran) {
    std::cerr << "cannot run " << options.interpreter << "\n";
    return 2;
  }
  const int mismatches =
      compare(split_lines(substitute_prefix(expected_text, options.prefix)),
              split_lines(output));
  if (status != options.exit_status) {
    std::cerr << "exit status " << status << ", expected "
              << options.exit_status << "\n";
    return 1;
  }
  return mismatches == 0 ? 0 : 1;
}
