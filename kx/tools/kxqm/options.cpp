#include "options.h"

#include <getopt.h>

#include <iostream>

#include "help_text.h"
#include "wire/wire.h"

#ifndef KX_VERSION
#define KX_VERSION "unknown"
#endif

namespace kxqm {
namespace {

// A decimal number of at most 9 digits, not above `high`.
bool parse_number(const std::string& text, long high, long* out) {
  if (text.empty() || text.size() > 9) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > high) return false;
  *out = value;
  return true;
}

// Parses "HOST:PORT" or "[V6ADDR]:PORT".
bool parse_listen(const std::string& value, std::string* host, int* port) {
  std::string port_text;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() ||
        value[close + 1] != ':') {
      return false;
    }
    *host = value.substr(1, close - 1);
    port_text = value.substr(close + 2);
  } else {
    size_t colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    *host = value.substr(0, colon);
    port_text = value.substr(colon + 1);
  }
  long n = 0;
  if (host->empty() || !parse_number(port_text, 65535, &n)) return false;
  *port = static_cast<int>(n);
  return true;
}

// Every option; each command accepts some of them (check_form).
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"default", no_argument, nullptr, 'd'},
    {"port", required_argument, nullptr, 'p'},
    {"address", required_argument, nullptr, 'a'},
    {"listen", required_argument, nullptr, 'l'},
    {"foreground", no_argument, nullptr, 'f'},
    {"immediate", no_argument, nullptr, 'i'},
    {"wait", required_argument, nullptr, 'w'},
    {"bindings-group", required_argument, nullptr, 'g'},
    // Long only: letters that are not in the short options.
    {"tls-cert", required_argument, nullptr, 'C'},
    {"tls-key", required_argument, nullptr, 'K'},
    {"insecure-plaintext", no_argument, nullptr, 'I'},
    {"heartbeat-interval", required_argument, nullptr, 'H'},
    {"no-default", no_argument, nullptr, 'N'},
    {"json", no_argument, nullptr, 'J'},
    {nullptr, 0, nullptr, 0},
};

// The letters of the short options, and which of them take a value.
const char kShortOptions[] = "hVdp:a:l:fiw:g:";

int take_port(const std::string& value, Options* o) {
  long n = 0;
  if (!parse_number(value, 65535, &n)) {
    return usage_error("invalid port '" + value + "' (0-65535)");
  }
  if (o->given.count('p') || o->given.count('l')) {
    return usage_error("the port is given twice");
  }
  o->port = static_cast<int>(n);
  return kOk;
}

int take_address(const std::string& value, Options* o) {
  if (o->given.count('a') || o->given.count('l')) {
    return usage_error("the address is given twice");
  }
  o->address = value;
  return kOk;
}

int take_listen(const std::string& value, Options* o) {
  if (o->given.count('p') || o->given.count('a') || o->given.count('l')) {
    return usage_error(
        "--listen gives both address and port; not with --port or "
        "--address");
  }
  if (!parse_listen(value, &o->address, &o->port)) {
    return usage_error("invalid address '" + value +
                       "' (HOST:PORT or [ADDR]:PORT)");
  }
  return kOk;
}

int take_wait(const std::string& value, Options* o) {
  long n = 0;
  if (!parse_number(value, 86400, &n)) {
    return usage_error("invalid wait '" + value + "' (seconds, 0-86400)");
  }
  o->wait_ms = static_cast<int>(n * 1000);
  return kOk;
}

int take_bindings_group(const std::string& value, Options* o) {
  if (o->given.count('g')) {
    return usage_error("the bindings group is given twice");
  }
  o->bindings_group = value;
  return kOk;
}

// What each option letter does to Options: sets a flag, keeps its value as
// given, or checks its value first (take: kOk, or the usage exit code
// after saying why the value is refused). Exactly one of the three.
struct OptionAction {
  char letter;
  bool Options::*flag;
  std::string Options::*text;
  int (*take)(const std::string& value, Options* o);
};

const OptionAction kOptionActions[] = {
    {'d', &Options::make_default, nullptr, nullptr},
    {'p', nullptr, nullptr, take_port},
    {'a', nullptr, nullptr, take_address},
    {'l', nullptr, nullptr, take_listen},
    {'f', &Options::foreground, nullptr, nullptr},
    {'i', &Options::immediate, nullptr, nullptr},
    {'w', nullptr, nullptr, take_wait},
    {'g', nullptr, nullptr, take_bindings_group},
    {'C', nullptr, &Options::tls_cert, nullptr},
    {'H', nullptr, &Options::heartbeat_interval, nullptr},
    {'K', nullptr, &Options::tls_key, nullptr},
    {'I', &Options::insecure_plaintext, nullptr, nullptr},
    {'N', &Options::clear_default, nullptr, nullptr},
    {'J', &Options::json, nullptr, nullptr},
};

// Does what `action` says with the option's `value` to *o.
int take_option(const OptionAction& action, const std::string& value,
                Options* o) {
  if (action.flag != nullptr) {
    o->*action.flag = true;
    return kOk;
  }
  if (action.text != nullptr) {
    o->*action.text = value;
    return kOk;
  }
  return action.take(value, o);
}

// The action of option `c`; nullptr for what getopt_long gives for an
// unknown option or a missing value ('?').
const OptionAction* action_for(int c) {
  for (const OptionAction& action : kOptionActions) {
    if (action.letter == c) return &action;
  }
  return nullptr;
}

void print_help() { std::cout << kUsageText << kHelpText; }

void print_version() {
  std::cout << "kxqm (ZEPHCL/KX) " << KX_VERSION << ", wire protocol versions "
            << kx::wire::kFirstVersion << " to " << kx::wire::kVersion << "\n";
}

// The arguments that are not options: the command, the queue manager's
// name, then whatever follows (the KEY=VALUE settings of set).
void take_arguments(int argc, char** argv, int first, Options* o) {
  for (int i = first; i < argc; ++i) {
    if (o->command.empty()) {
      o->command = argv[i];
    } else if (o->name.empty() && o->extra.empty()) {
      o->name = argv[i];
    } else {
      o->extra.push_back(argv[i]);
    }
  }
}

// "--port" for 'p': the name the user most likely typed.
std::string option_name(char c) {
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == c) return std::string("--") + o->name;
  }
  return std::string("-") + c;
}

}  // namespace

int parse_options(int argc, char** argv, Options* o, bool* done) {
  *done = false;
  opterr = 1;  // getopt names the unknown option itself
  int c;
  while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) !=
         -1) {
    if (c == 'h' || c == 'V') {
      c == 'h' ? print_help() : print_version();
      *done = true;
      return kOk;
    }
    const OptionAction* action = action_for(c);
    if (action == nullptr) return usage_error("");
    if (int rc = take_option(*action, optarg != nullptr ? optarg : "", o)) {
      return rc;
    }
    o->given.insert(static_cast<char>(c));
  }
  take_arguments(argc, argv, optind, o);
  return kOk;
}

int check_form(const Options& o, bool needs_name, const std::string& allowed) {
  if (needs_name && o.name.empty()) {
    return usage_error("kxqm " + o.command + " needs a queue-manager name");
  }
  if (!needs_name && !o.name.empty()) {
    return usage_error("kxqm " + o.command + " takes no name");
  }
  if (!o.extra.empty()) {
    return usage_error("unexpected argument '" + o.extra[0] + "'");
  }
  for (char c : o.given) {
    if (allowed.find(c) == std::string::npos) {
      return usage_error("kxqm " + o.command + " takes no option " +
                         option_name(c));
    }
  }
  return kOk;
}

}  // namespace kxqm
