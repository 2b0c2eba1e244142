/*
 * Turns the command line into an Options with getopt_long, and holds the usage, help and version
 * texts. parse_options works in two stages: the loop fills fields or returns early, then what is
 * left from optind on is taken as one queue-manager name at most. Help, version and the connection
 * list return at once, so the arguments after them are not checked. Errors are only described in
 * *error; printing them is left to the caller.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "common/names.h"
#include "wire/wire.h"

namespace kxsc {
namespace {

// main multiplies the wait by 1000: the largest, 86400, gives 86400000 milliseconds, which still
// fits in 32 bits. The message for -w and the help text spell this limit out and must change with
// it.
constexpr long kMaxWaitSeconds = 86400;
// Options with a long form only: values above 255 cannot be mistaken for a short option's
// character.
constexpr int kVersionOption = 256;
constexpr int kConnectionsOption = 257;

const option kLongOptions[] = {
    {"client", no_argument, nullptr, 'c'},
    {"wait", required_argument, nullptr, 'w'},
    {"echo", no_argument, nullptr, 'e'},
    {"file", required_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {"connections", no_argument, nullptr, kConnectionsOption},
    {nullptr, 0, nullptr, 0},
};

bool parse_wait(const char* text, long* seconds) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // strtol reports overflow through errno alone, hence the reset before the call. No digits at all
  // leave end at text, and "30s" stops at the 's'; both are refused, and *seconds keeps its value.
  if (errno != 0 || end == text || *end != '\0' || value < 1 ||
      value > kMaxWaitSeconds) {
    return false;
  }
  *seconds = value;
  return true;
}

// The option a message names: the short option getopt reports, or else
// the argument it stopped at ("--xyz", "-w").
std::string offending(char** argv, int index, int short_option) {
  // In a cluster such as -xc, optind has not moved on when 'x' is reported, so the letter itself
  // is named. An unknown long option has no letter, and optind is already past it, so the argument
  // before optind is the one.
  if (short_option != 0)
    return std::string("-") + static_cast<char>(short_option);
  return argv[index - 1];
}

}  // namespace

Parsed parse_options(int argc, char** argv, Options* options,
                     std::string* error) {
  opterr = 0;  // the messages are kxsc's own
  optind = 1;
  for (;;) {
    // The leading ':' makes getopt return ':' for a missing value and '?' for an unknown option,
    // which keeps the two messages apart.
    const int c = getopt_long(argc, argv, ":cw:ef:qh", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        options->client = true;
        break;
      case 'w':
        if (!parse_wait(optarg, &options->wait_seconds)) {
          *error = "-w takes 1 to 86400 seconds.";
          return Parsed::usage_error;
        }
        break;
      case 'e':
        options->echo = true;
        break;
      case 'f':
        // main takes an empty file name to mean that -f was not given, so an empty argument cannot
        // be let through.
        if (*optarg == '\0') {
          *error = "-f takes a file name ('-' for standard input).";
          return Parsed::usage_error;
        }
        options->file = optarg;
        break;
      case 'q':
        options->quiet = true;
        break;
      case 'h':
        return Parsed::help;
      case kVersionOption:
        return Parsed::version;
      case kConnectionsOption:
        return Parsed::connections;
      case ':':
        *error = "option '" + offending(argv, optind, 0) + "' needs a value.";
        return Parsed::usage_error;
      default:
        *error = "unknown option '" + offending(argv, optind, optopt) + "'.";
        return Parsed::usage_error;
    }
  }
  // getopt_long has moved the names behind the options by now: "QM1 -q QM2" leaves QM1 and QM2
  // from optind on, and the message names QM2.
  if (argc - optind > 1) {
    *error = std::string("one queue-manager name at most: '") +
             argv[optind + 1] + "' is one too many.";
    return Parsed::usage_error;
  }
  if (argc - optind == 1) {
    // Stored before it is checked: after usage_error *options may hold a bad name and the options
    // read so far, and is not to be used.
    options->qmgr = argv[optind];
    if (!kx::names::valid_name(options->qmgr)) {
      *error = "'" + options->qmgr +
               "' is not a queue-manager name: 1 to 48 characters of A-Z a-z "
               "0-9 . _ %.";
      return Parsed::usage_error;
    }
  }
  return Parsed::run;
}

void print_usage(FILE* out) {
  std::fputs(
      "usage: kxsc [-c] [-e] [-q] [-w SECONDS] [-f FILE] [QMNAME]\n"
      "       kxsc --connections\n"
      "Try 'kxsc --help' for more.\n",
      out);
}

// The adjacent literals form one string, written with fputs, so a '%' in it would need no
// doubling. The default wait of 30 repeats the initial value of Options::wait_seconds.
void print_help(FILE* out) {
  std::fputs(
      "usage: kxsc [OPTION]... [QMNAME]\n"
      "Sends the KXSC commands read from standard input (or FILE) to the "
      "command\nserver of "
      "queue manager QMNAME (without it, the default queue manager)\n"
      "and prints each response.\n"
      "\n"
      "  -c, --client          connect as a client, to KXSERVER (host:port),\n"
      "                        instead of through the server bindings; "
      "without\n"
      "                        KXSERVER, to QMNAME's entry in the connection\n"
      "                        table, else to QMNAME's port on this machine,\n"
      "                        else to 127.0.0.1:1960\n"
      "      --connections     list the connection table and whether each\n"
      "                        address answers, and exit\n"
      "  -w, --wait=SECONDS    wait up to SECONDS for each reply (1 to "
      "86400;\n"
      "                        default 30)\n"
      "  -e, --echo            print each command before its response "
      "(batch)\n"
      "  -f, --file=FILE       read the commands from FILE ('-': standard "
      "input),\n"
      "                        in batch even when standard input is a "
      "terminal\n"
      "  -q, --quiet           no count line at the end (batch)\n"
      "  -h, --help            print this help and exit\n"
      "      --version         print the version and the wire-protocol "
      "versions\n"
      "\n"
      "Input: one command per line; '+' at the end of a line continues it, "
      "lines\n"
      "starting with '*' are comments. END, EXIT or QUIT ends the input.\n"
      "HELP lists the commands' syntax. On a terminal kxsc prompts with the "
      "queue\n"
      "manager's name and edits lines; Ctrl-C gives up the line or the wait. "
      "In\n"
      "batch, errors name the input line (stdin:3:) and the last line counts "
      "the\n"
      "commands and those that failed.\n"
      "\n"
      "Exit status: 0 every command completed; 1 a command failed; 2 usage "
      "error,\n"
      "or the queue manager could not be reached. With --connections: 0 "
      "every\n"
      "address answers; 1 one does not; 2 no table, or one that cannot be "
      "read.\n"
      "See kxsc(1).\n",
      out);
}

void print_version(FILE* out) {
  std::fprintf(out, "kxsc (zephcl) %s\nwire protocol versions %u to %u\n",
               KXSC_VERSION, static_cast<unsigned>(kx::wire::kFirstVersion),
               static_cast<unsigned>(kx::wire::kVersion));
}

}  // namespace kxsc
