// What every kxqm command shares: the exit codes, the command line as
// getopt left it (Options), and the way a failure is said.
#ifndef KX_TOOLS_KXQM_SHARED_H
#define KX_TOOLS_KXQM_SHARED_H

#include <set>
#include <string>
#include <vector>

#include "common/status.h"

namespace kxqm {

using kx::Status;

// Every exit code; --help and the manual list them with these meanings.
enum Exit {
  kOk = 0,            // done; status: running and answering
  kFailed = 1,        // failed; the message says why
  kUsage = 2,         // usage error
  kBadName = 3,       // invalid queue-manager name
  kUnknown = 4,       // no such queue manager
  kExists = 5,        // create: it exists already
  kRunning = 6,       // start, delete, repair: it is running
  kNotRunning = 7,    // stop: not running; status: stopped
  kAbnormal = 8,      // status: its last run ended without stopping
  kNotAnswering = 9,  // status: running but not accepting connects
  kDenied = 10,       // permission denied
};

// The command line as parsed: the command, its name and what each option
// gave.
struct Options {
  std::string command;
  std::string name;
  std::vector<std::string> extra;  // positional arguments past the name
  std::set<char> given;            // the options seen, by short letter
  bool make_default = false;
  bool clear_default = false;  // set --no-default
  bool json = false;           // list, status: --json
  bool foreground = false;
  bool immediate = false;
  int port = -1;                  // -1: not given
  std::string address;            // "": not given
  int wait_ms = -1;               // -1: not given
  std::string bindings_group;     // --bindings-group; "" clears it
  std::string tls_cert, tls_key;  // as given ('C', 'K')
  bool insecure_plaintext = false;
  std::string heartbeat_interval;  // as given ('H')
};

// Says "kxqm: MESSAGE" on standard error; returns `code`.
int error(int code, const std::string& message);

// Says `message` (when there is one) and the usage on standard error;
// returns kUsage.
int usage_error(const std::string& message);

// The exit code for a failed Status about the queue manager `name`.
int exit_for(const Status& s, const std::string& name);

// Says the failed Status `s`; returns its exit code (exit_for).
int fail(const Status& s, const std::string& name);

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_SHARED_H
