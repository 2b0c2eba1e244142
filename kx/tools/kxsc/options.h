// kxsc's command line: options (getopt_long, so before or after the
// queue-manager name, --opt=value, and -- ending them), the help and
// version texts.
#ifndef KX_TOOLS_KXSC_OPTIONS_H
#define KX_TOOLS_KXSC_OPTIONS_H

#include <cstdio>
#include <string>

namespace kxsc {

struct Options {
  bool client = false;     // -c: libkxclient, address in KXSERVER
  bool echo = false;       // -e: each command before its response (batch)
  bool quiet = false;      // -q: no count line at the end (batch)
  long wait_seconds = 30;  // -w: for each reply
  std::string file;        // -f: commands from this file ("-": stdin)
  std::string qmgr;        // "" for the default queue manager
};

enum class Parsed { run, help, version, connections, usage_error };

// Parses argv into *options. usage_error comes with the message to print
// (a sentence without "kxsc: ") in *error.
Parsed parse_options(int argc, char** argv, Options* options,
                     std::string* error);

// The one-line synopsis, the full help and the version texts.
void print_usage(FILE* out);
void print_help(FILE* out);
void print_version(FILE* out);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_OPTIONS_H
