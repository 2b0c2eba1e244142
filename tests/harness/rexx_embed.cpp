/*
 * Runs a REXX program inside this process through the SAA interface and passes its function calls
 * to C++ callbacks. run_rexx points g_active at the run, registers the function names and starts
 * the program; the interpreter then calls dispatch, which finds the callback by name, hands it the
 * arguments as strings and stores its result or error. The state is shared through one global, so
 * only one run can be in progress at a time. Registrations and StdoutCapture undo their effects as
 * they leave scope.
 */
#include "rexx_embed.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

namespace zeph_test {
namespace {

// REXX error 40, "Incorrect call to routine": what a failing callback gives.
constexpr APIRET kIncorrectCall = 40;
// Stands in start_code when a function could not be registered, in which case RexxStart is not
// called.
constexpr long kRegistrationFailed = -1000;

// The run in progress: the dispatcher finds the callbacks here.
struct ActiveRun {
  const std::vector<RexxFunction>* functions = nullptr;
  RexxRun* run = nullptr;
};
// Null outside a run; a call that arrives then finds no function and fails with kIncorrectCall.
ActiveRun* g_active = nullptr;

const RexxFunction* find_function(PCSZ name) {
  if (g_active == nullptr || name == nullptr) return nullptr;
  for (const RexxFunction& function : *g_active->functions) {
    // Case is ignored because REXX turns an unquoted function name into upper case before the
    // call.
    if (strcasecmp(function.name.c_str(), name) == 0) return &function;
  }
  return nullptr;
}

// Places `text` in the interpreter's return string: in its own buffer when
// the text fits, otherwise in storage from RexxAllocateMemory, which the
// interpreter releases.
bool place_return(const std::string& text, PRXSTRING returned) {
  // On entry strlength is the size of the interpreter's buffer; on return it is the length of the
  // result.
  if (returned->strptr == nullptr || text.size() > returned->strlength) {
    void* storage = RexxAllocateMemory(text.size() + 1);
    if (storage == nullptr) return false;
    returned->strptr = static_cast<char*>(storage);
  }
  memcpy(returned->strptr, text.data(), text.size());
  returned->strlength = text.size();
  return true;
}

// The one SAA entry point behind every C++ callback.
APIRET APIENTRY dispatch(PCSZ name, ULONG argc, PRXSTRING argv,
                         PCSZ /*queue_name*/, PRXSTRING returned) {
  const RexxFunction* function = find_function(name);
  if (function == nullptr || !function->callback) return kIncorrectCall;
  RexxCall call;
  call.name = name;
  call.argc = argc;
  call.argv = argv;
  for (ULONG i = 0; i < argc; ++i) {
    // An omitted argument has a null pointer and becomes an empty string in args: f(a,,b) gives
    // three entries, the second empty. A callback that must tell omitted from empty can look at
    // call.argv.
    if (argv[i].strptr == nullptr) {
      call.args.emplace_back();
    } else {
      call.args.emplace_back(argv[i].strptr, argv[i].strlength);
    }
  }
  // Counted before the callback runs, so a call that throws counts too; a call without a callback
  // does not.
  ++g_active->run->calls;
  try {
    function->callback(call);
  } catch (const std::exception& error) {
    g_active->run->callback_error = error.what();
    return kIncorrectCall;
  } catch (...) {
    g_active->run->callback_error = "unknown exception";
    return kIncorrectCall;
  }
  return place_return(call.result, returned) ? 0 : kIncorrectCall;
}

// Redirects file descriptor 1 into a temporary file while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Sends text that is already buffered to the real standard output; otherwise it would land in
    // the capture.
    fflush(stdout);
    file_ = tmpfile();
    // Without a temporary file saved_ stays -1: output goes where it went before, and finish()
    // returns an empty string.
    if (file_ == nullptr) return;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
    }
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() {
    restore();
    if (file_ != nullptr) fclose(file_);
  }

  // Puts standard output back and returns what was written meanwhile.
  std::string finish() {
    restore();
    std::string text;
    if (file_ == nullptr) return text;
    rewind(file_);
    char block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file_)) > 0) {
      text.append(block, got);
    }
    return text;
  }

 private:
  // Runs from finish() and again from the destructor; saved_ at -1 makes the second call do
  // nothing. The flush has to precede dup2, or buffered output would miss the file.
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  FILE* file_ = nullptr;
  int saved_ = -1;
};

// Registers the run's functions and removes them again on every path.
class Registrations {
 public:
  bool add(const std::string& name, RexxFunctionHandler* entry) {
    if (RexxRegisterFunctionExe(name.c_str(), entry) != RXFUNC_OK) {
      return false;
    }
    // Only names that were registered are recorded, so the destructor does not remove a
    // registration that this object did not make.
    names_.push_back(name);
    return true;
  }
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;
  ~Registrations() {
    for (const std::string& name : names_) {
      RexxDeregisterFunction(name.c_str());
    }
  }

 private:
  std::vector<std::string> names_;
};

void start_program(const std::string& program, const RexxRunOptions& options,
                   RexxRun* run) {
  // RXSTRING takes a pointer to writable characters, hence the copies of the program and the
  // argument.
  std::string source = program;
  RXSTRING instore[2];
  instore[0].strptr = source.data();
  instore[0].strlength = source.size();
  instore[1].strptr = nullptr;  // the interpreter may leave its image here
  instore[1].strlength = 0;

  std::string argument = options.argument;
  RXSTRING argument_string;
  argument_string.strptr = argument.data();
  argument_string.strlength = argument.size();
  // An empty argument is passed as no argument at all.
  const LONG argument_count = argument.empty() ? 0 : 1;

  RXSTRING result;
  result.strptr = nullptr;
  result.strlength = 0;
  SHORT return_code = 0;

  run->start_code = static_cast<long>(static_cast<LONG>(RexxStart(
      argument_count, argument_count ? &argument_string : nullptr, "zephtest",
      instore, nullptr, RXCOMMAND, nullptr, &return_code, &result)));
  run->return_code = return_code;
  // A null pointer means that the program returned nothing; an empty result still sets has_result.
  // The storage came from the interpreter and goes back through RexxFreeMemory.
  if (result.strptr != nullptr) {
    run->has_result = true;
    run->result.assign(result.strptr, result.strlength);
    RexxFreeMemory(result.strptr);
  }
  if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
}

}  // namespace

RexxRun run_rexx(const std::string& program, const RexxRunOptions& options) {
  RexxRun run;
  // A call of an unregistered function must fail, not run a shell command.
  setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);

  ActiveRun active;
  active.functions = &options.functions;
  active.run = &run;
  g_active = &active;

  {
    Registrations registrations;
    bool registered = true;
    for (const RexxFunction& function : options.functions) {
      // After the first failure the && skips the remaining registrations.
      registered = registered && registrations.add(function.name, dispatch);
    }
    // These entries are called by the interpreter directly, not through dispatch, so they are not
    // counted in calls.
    for (const NativeFunction& function : options.native_functions) {
      registered =
          registered && registrations.add(function.name, function.entry);
    }
    if (!registered) {
      run.start_code = kRegistrationFailed;
    } else if (options.capture_stdout) {
      StdoutCapture capture;
      start_program(program, options, &run);
      run.output = capture.finish();
    } else {
      start_program(program, options, &run);
    }
  }

  g_active = nullptr;
  return run;
}

RexxRun run_rexx(const std::string& program, RexxCallback callback) {
  RexxRunOptions options;
  options.functions.push_back({kTestFunction, std::move(callback)});
  return run_rexx(program, options);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line, while empty lines within the text are kept: "a\n\nb\n"
  // gives "a", "" and "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Doubles each single quote, as a REXX literal needs: it's becomes 'it''s'.
std::string rexx_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += "'";
  return quoted;
}

// The two bytes 0x41 0x0A become '410A'x; control characters and zero bytes thus reach the program
// source as plain text.
std::string hex_literal(const std::string& bytes) {
  if (bytes.empty()) return "''";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string literal = "'";
  for (unsigned char byte : bytes) {
    literal += kDigits[byte >> 4];
    literal += kDigits[byte & 0x0F];
  }
  literal += "'x";
  return literal;
}

}  // namespace zeph_test
