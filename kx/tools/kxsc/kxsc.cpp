// kxsc: the KXSC command console.
//
//   kxsc [-c] [-e] [-q] [-w SECONDS] [-f FILE] [QMNAME]
//   kxsc --connections
//
// Reads commands from standard input (or FILE) and sends each to the queue
// manager's command server (console.h); prints every response line on standard
// output. On a terminal it prompts with the queue manager's name and edits
// lines (terminal.h); otherwise (batch) its messages name the input line
// they concern and, at the end, it prints how many commands it sent and
// how many failed (not with -q). docs/kxsc.md and kxsc(1) describe it all.
//
// Exit status: 0 when every command completed with completion code 0;
// 1 when any command failed (its response said so, or a verb failed: then
// a message on standard error); 2 for a usage error or when the queue
// manager could not be reached.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/paths.h"
#include "console.h"
#include "diagnose.h"
#include "help.h"
#include "input.h"
#include "interrupt.h"
#include "options.h"
#include "terminal.h"
#include "verbs.h"

namespace {

enum Exit { kOk = 0, kFailed = 1, kUnusable = 2 };

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// What the prompt calls the queue manager: its name as given, else the
// default's, else what its command server says.
std::string prompt_name(const kxsc::Options& options, kxsc::Console& console) {
  if (!options.qmgr.empty()) return options.qmgr;
  if (!options.client) {
    const std::string name = kx::paths::default_qmgr();
    if (!name.empty()) return name;
  }
  const std::string name = console.queue_manager_name();
  return name.empty() ? "kxsc" : name;
}

// Where the terminal's history is kept: ~/.kxsc_history ("" without a
// home directory, and then only for the session).
std::string history_file() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.kxsc_history";
}

struct Counts {
  long commands = 0;
  long failed = 0;
};

// HELP, answered here: never sent, never counted.
void answer_help(const std::string& command) {
  std::string topic;
  if (!kxsc::write_help(command, stdout, &topic)) {
    kxsc::say("no help for '%s': HELP alone lists every command.",
              topic.c_str());
  }
  std::fflush(stdout);
}

// Where the commands come from and how they are run.
struct Session {
  kxsc::LineSource& lines;
  kxsc::TerminalLines* terminal;  // on a terminal, else nullptr
  std::string input_name;         // in batch, "stdin" or the file's name
  bool echo;
  kxsc::Console& console;
};

// Runs one command that was read; false when no further command can be
// run (END, or a lost connection).
bool run_one(const Session& session, const std::string& command,
             Counts* counts) {
  if (session.terminal != nullptr) session.terminal->remember(command);
  if (kxsc::ends_input(command)) return false;
  if (kxsc::is_help_request(command)) {
    answer_help(command);
    return true;
  }
  ++counts->commands;
  if (session.echo) print_line(command);
  bool broken = false;
  if (!session.console.run(command, print_line, &broken)) ++counts->failed;
  // An interrupt that came once the response was all in cancels nothing.
  kxsc::take_interrupt();
  if (broken) {
    kxsc::say(
        "the connection to the queue manager is lost: the rest of "
        "the input is not read.");
    return false;
  }
  return true;
}

// Reads and runs commands until the input ends, an END (EXIT, QUIT) or a
// lost connection. In batch, kxsc's messages name the line of the command
// they concern.
Counts run_commands(const Session& session) {
  Counts counts;
  std::string command;
  for (;;) {
    long first_line = 0;
    const kxsc::ReadResult read =
        kxsc::read_command(session.lines, &command, &first_line);
    if (read == kxsc::ReadResult::end) break;
    if (read == kxsc::ReadResult::cancelled) continue;
    if (!session.input_name.empty()) {
      kxsc::set_input_place(session.input_name + ":" +
                            std::to_string(first_line));
    }
    if (read == kxsc::ReadResult::unfinished) {
      kxsc::say("the input ends inside a continued command; it was not sent.");
      ++counts.commands;
      ++counts.failed;
      break;
    }
    if (!run_one(session, command, &counts)) break;
  }
  kxsc::set_input_place("");
  return counts;
}

// The input of a batch run: standard input, or the file -f names ("-":
// standard input).
struct BatchInput {
  std::ifstream file;
  std::istream* stream = &std::cin;
  std::string name = "stdin";
};

// Opens the file -f names; false, with a message, when it cannot be read.
bool open_batch_input(const std::string& path, BatchInput* input) {
  if (path.empty() || path == "-") return true;
  struct stat st;
  int error = ::stat(path.c_str(), &st) != 0 ? errno : 0;
  if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (error == 0) {
    input->file.open(path);
    if (!input->file.is_open()) error = errno != 0 ? errno : EIO;
  }
  if (error != 0) {
    kxsc::say("cannot read %s: %s.", path.c_str(), std::strerror(error));
    return false;
  }
  input->stream = &input->file;
  input->name = path;
  return true;
}

// Runs the commands of a batch input; the count line unless `quiet`.
Counts run_batch(BatchInput& input, const kxsc::Options& options,
                 kxsc::Console& console) {
  kxsc::StreamLines lines(*input.stream);
  Counts counts =
      run_commands({lines, nullptr, input.name, options.echo, console});
  if (input.stream->bad()) {
    kxsc::say("reading %s failed: the rest of it is not read.",
              input.name.c_str());
    ++counts.failed;
  }
  if (!options.quiet) {
    std::printf("%ld %s, %ld failed.\n", counts.commands,
                counts.commands == 1 ? "command" : "commands", counts.failed);
  }
  return counts;
}

// Runs the commands typed on the terminal into *counts; false, with a
// message, when line editing cannot be set up.
bool run_terminal(const kxsc::Options& options, kxsc::Console& console,
                  Counts* counts) {
  // Prompts go where the user looks: standard output, unless it is
  // redirected away from the terminal.
  FILE* screen = isatty(STDOUT_FILENO) ? stdout : stderr;
  kxsc::TerminalLines terminal(prompt_name(options, console), screen,
                               history_file());
  if (!terminal.ready() || !kxsc::catch_interrupts()) {
    kxsc::say("cannot set up line editing on this terminal.");
    return false;
  }
  console.cancel_when(kxsc::take_interrupt);
  *counts = run_commands({terminal, &terminal, "", false, console});
  return true;
}

// kxsc --connections, with the client library's verbs.
int list_connections() {
  kxsc::Verbs verbs;
  const kx::Status loaded = kxsc::load_verbs(true, &verbs);
  if (!loaded.ok()) {
    kxsc::say("%s.", loaded.text().c_str());
    return kUnusable;
  }
  return kxsc::check_connection_table(stdout, verbs);
}

}  // namespace

int main(int argc, char** argv) {
  kxsc::Options options;
  std::string error;
  switch (kxsc::parse_options(argc, argv, &options, &error)) {
    case kxsc::Parsed::help:
      kxsc::print_help(stdout);
      return kOk;
    case kxsc::Parsed::version:
      kxsc::print_version(stdout);
      return kOk;
    case kxsc::Parsed::connections:
      return list_connections();
    case kxsc::Parsed::usage_error:
      kxsc::say("%s", error.c_str());
      kxsc::print_usage(stderr);
      return kUnusable;
    case kxsc::Parsed::run:
      break;
  }

  BatchInput batch;
  if (!open_batch_input(options.file, &batch)) return kUnusable;
  kxsc::Verbs verbs;
  const kx::Status loaded = kxsc::load_verbs(options.client, &verbs);
  if (!loaded.ok()) {
    kxsc::say("%s.", loaded.text().c_str());
    return kUnusable;
  }
  // Run as root on the service's queue managers through the bindings, kxsc
  // acts as the service account, whom they let in as their owner (once the
  // library is loaded, from wherever root may read it).
  if (!options.client) {
    const kx::Status became = kx::paths::act_as_service_account();
    if (!became.ok()) {
      kxsc::say("%s.", became.text().c_str());
      return kUnusable;
    }
  }
  kxsc::Console console(verbs, options.client,
                        static_cast<KXLONG>(options.wait_seconds * 1000));
  if (!console.start(options.qmgr)) return kUnusable;

  Counts counts;
  if (options.file.empty() && isatty(STDIN_FILENO)) {
    if (!run_terminal(options, console, &counts)) return kUnusable;
  } else {
    counts = run_batch(batch, options, console);
  }
  std::fflush(stdout);
  return counts.failed == 0 ? kOk : kFailed;
}
