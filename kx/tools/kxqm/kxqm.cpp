// kxqm: creates, starts, stops, deletes, lists, configures and repairs
// queue managers under KX_HOME (default ~/.kx). `kxqm --help` lists the
// commands, options and exit codes; docs/man/kxqm.1.scd is its manual and
// docs/man/kxqm.conf.5.scd that of the settings file.
//
// Options are parsed with getopt_long over the whole command line, so they
// may come before or after the command and the name, with `--opt=value` or
// `--opt value`; `--` ends them. Each command then checks that it was given
// only the options it takes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef KX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "common/names.h"
#include "common/paths.h"
#include "common/settings.h"
#include "qmgr/qmgr.h"
#include "qmgr/users_admin.h"
#include "security/peer.h"
#include "security/stream.h"
#include "wire/wire.h"

#ifndef KX_VERSION
#define KX_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using kx::Status;
using kx::names::valid_qmgr_name;
using kx::qmgr::State;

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

// How long `status` waits for the queue manager's answer to a connect
// unless --wait says otherwise.
constexpr int kStatusWaitMs = 5000;
// `stop` gives up (and kills the process) this long after the wait it
// asked for has passed.
constexpr auto kStopDeadline = std::chrono::minutes(2);

const char kUsageText[] =
    "usage: kxqm create NAME [--default] [--port N] [--address ADDR | "
    "--listen HOST:PORT]\n"
    "                   [--bindings-group GROUP] [--heartbeat-interval "
    "SECONDS]\n"
    "       kxqm start NAME [--port N] [--address ADDR | --listen HOST:PORT]\n"
    "                  [--tls-cert FILE --tls-key FILE] "
    "[--insecure-plaintext]\n"
    "                  [--foreground]\n"
    "       kxqm stop NAME [--immediate] [--wait SECONDS]\n"
    "       kxqm status NAME [--wait SECONDS] [--json]\n"
    "       kxqm list [--json]\n"
    "       kxqm set NAME [--port N] [--address ADDR | --listen HOST:PORT]\n"
    "                [--bindings-group GROUP] [--tls-cert FILE --tls-key "
    "FILE]\n"
    "                [--heartbeat-interval SECONDS] [--default | "
    "--no-default]\n"
    "                [KEY=VALUE...]\n"
    "       kxqm repair NAME\n"
    "       kxqm delete NAME\n"
    "       kxqm user add NAME USER --role admin|monitor|app\n"
    "       kxqm user passwd|remove NAME USER\n"
    "       kxqm user role NAME USER admin|monitor|app\n"
    "       kxqm user list NAME\n"
    "       kxqm --help | --version\n";

const char kHelpText[] =
    "\n"
    "Creates, runs and administers the queue managers under KX_HOME, each\n"
    "in KX_HOME/qmgrs/NAME. Without KX_HOME: for root and the service\n"
    "account the service's home (named in /etc/kx/kx.conf), where root acts\n"
    "as the service account; for everyone else ~/.kx.\n"
    "\n"
    "Commands:\n"
    "  create   make the queue manager: store, system queues, settings file.\n"
    "           Without --port it gets the first port from 1960 up that no\n"
    "           queue manager of this machine's known homes has and that is\n"
    "           free now; a port given that is in use now is refused.\n"
    "  start    run it in the background; returns once it accepts\n"
    "           connections. It listens where its settings say; --port,\n"
    "           --address and --listen change that for this run only.\n"
    "           --tls-cert and --tls-key are kept in its settings. Without\n"
    "           TLS it listens only on a loopback address, unless given\n"
    "           --insecure-plaintext.\n"
    "  stop     stop it: refuse new connections, wait for the connected\n"
    "           ones to end (at most the grace period), then break them;\n"
    "           says what it waits for while it waits.\n"
    "  status   one line: running (answering or not), stopped, or ended\n"
    "           abnormally.\n"
    "  list     one line per queue manager, with its state and port.\n"
    "  set      change its settings (used from its next start); without\n"
    "           options, show them, each with where it comes from. KEY=VALUE\n"
    "           sets any key of kxqm.conf(5). --default, --no-default:\n"
    "           whether it is the default queue manager.\n"
    "  repair   reset the system queues of a stopped queue manager to their\n"
    "           defaults (messages stay), for when they cannot be mended\n"
    "           through the command server.\n"
    "  delete   remove a stopped queue manager and all its files.\n"
    "  user     its users, who connect over TCP (and through the bindings\n"
    "           group): add (with --role), passwd, remove, list. The\n"
    "           password is read from standard input\n"
    "           (asked twice without echo on a terminal); a change takes\n"
    "           effect at the next connection.\n"
    "\n"
    "Options:\n"
    "  -h, --help            show this help on standard output and exit\n"
    "  -V, --version         show the version and the wire-protocol versions\n"
    "  -d, --default         create, set: make it the default queue manager\n"
    "      --no-default      set: it is the default queue manager no longer\n"
    "  -p, --port=N          TCP port, 0-65535 (0: a free one at each start)\n"
    "  -a, --address=ADDR    TCP listener address (IPv4, IPv6 or host name)\n"
    "  -l, --listen=HOST:PORT  address and port at once ([ADDR]:PORT for\n"
    "                        IPv6)\n"
    "      --tls-cert=FILE   start, set: the TCP listener's certificate chain\n"
    "                        (PEM); with --tls-key, TLS on every TCP\n"
    "                        connection; '' for none\n"
    "      --tls-key=FILE    start, set: its private key (PEM, unencrypted,\n"
    "                        mode 0600); '' for none\n"
    "      --insecure-plaintext  start: listen without TLS on an address that\n"
    "                        is not loopback (traffic in plaintext)\n"
    "  -f, --foreground      start: run in this process until stopped; tells\n"
    "                        systemd when it is ready (NOTIFY_SOCKET)\n"
    "  -i, --immediate       stop: break the connections at once\n"
    "      --json            list, status: JSON, one object per queue\n"
    "                        manager (name, state, port, pid, default)\n"
    "  -w, --wait=SECONDS    stop: the grace period for this stop;\n"
    "                        status: how long to wait for an answer (5)\n"
    "  -g, --bindings-group=GROUP  create, set: local accounts of GROUP may\n"
    "                        use the bindings, with the role their user\n"
    "                        name is granted (\"\": the owner only)\n"
    "      --heartbeat-interval=SECONDS  create, set: between heartbeats on\n"
    "                        a connection whose get waits, or that is idle\n"
    "                        (1-3600; 10)\n"
    "\n"
    "Exit status:\n"
    "   0  done; status: running and answering\n"
    "   1  failed (the message says why)\n"
    "   2  usage error (unknown command or option, bad value)\n"
    "   3  invalid queue-manager name\n"
    "   4  no such queue manager (user: no such user)\n"
    "   5  already exists (create; user add: the user)\n"
    "   6  running (start: already running; delete, repair: stop it first)\n"
    "   7  not running (stop); status: stopped\n"
    "   8  status: its last run ended abnormally (crash, kill)\n"
    "   9  status: running but not answering (stopping, or no answer)\n"
    "  10  permission denied (the message names the path and its owner)\n"
    "\n"
    "Environment:\n"
    "  KX_HOME               where queue managers live (see above)\n"
    "  KX_SYSTEM_CONFIG      read instead of /etc/kx/kx.conf\n"
    "  KX_QUIESCE_GRACE_MS, KX_MAX_CONNECTIONS, ... start: override a\n"
    "                        setting for this run (kxqm.conf(5) names each)\n"
    "\n"
    "See kxqm(1) and kxqm.conf(5).\n";

int error(int code, const std::string& message) {
  std::cerr << "kxqm: " << message << "\n";
  return code;
}

int usage_error(const std::string& message) {
  if (!message.empty()) std::cerr << "kxqm: " << message << "\n";
  std::cerr << kUsageText << "Try 'kxqm --help' for more.\n";
  return kUsage;
}

// The exit code for a failed Status about the queue manager `name`.
int exit_for(const Status& s, const std::string& name) {
  switch (s.reason()) {
    case KXRC_Q_MGR_NAME_ERROR:
      return valid_qmgr_name(name) ? kUnknown : kBadName;
    case KXRC_NOT_AUTHORIZED:
      return kDenied;
    case KXRC_OBJECT_ALREADY_EXISTS:
      return kExists;
    case KXRC_OBJECT_IN_USE:
      return kRunning;
    default:
      return kFailed;
  }
}

int fail(const Status& s, const std::string& name) {
  return error(exit_for(s, name), s.text());
}

// ------------------------------------------------------------ options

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

// 0 when the command line parsed, else the exit code (help and version
// give kOk after printing, through *done).
int parse_options(int argc, char** argv, Options* o, bool* done) {
  *done = false;
  opterr = 1;  // getopt names the unknown option itself
  int c;
  while ((c = getopt_long(argc, argv, "hVdp:a:l:fiw:g:", kLongOptions,
                          nullptr)) != -1) {
    std::string value = optarg != nullptr ? optarg : "";
    long n = 0;
    switch (c) {
      case 'h':
        std::cout << kUsageText << kHelpText;
        *done = true;
        return kOk;
      case 'V':
        std::cout << "kxqm (ZEPHCL/KX) " << KX_VERSION
                  << ", wire protocol versions " << kx::wire::kFirstVersion
                  << " to " << kx::wire::kVersion << "\n";
        *done = true;
        return kOk;
      case 'd':
        o->make_default = true;
        break;
      case 'p':
        if (!parse_number(value, 65535, &n)) {
          return usage_error("invalid port '" + value + "' (0-65535)");
        }
        if (o->given.count('p') || o->given.count('l')) {
          return usage_error("the port is given twice");
        }
        o->port = static_cast<int>(n);
        break;
      case 'a':
        if (o->given.count('a') || o->given.count('l')) {
          return usage_error("the address is given twice");
        }
        o->address = value;
        break;
      case 'l':
        if (o->given.count('p') || o->given.count('a') || o->given.count('l')) {
          return usage_error(
              "--listen gives both address and port; not with --port or "
              "--address");
        }
        if (!parse_listen(value, &o->address, &o->port)) {
          return usage_error("invalid address '" + value +
                             "' (HOST:PORT or [ADDR]:PORT)");
        }
        break;
      case 'f':
        o->foreground = true;
        break;
      case 'i':
        o->immediate = true;
        break;
      case 'w':
        if (!parse_number(value, 86400, &n)) {
          return usage_error("invalid wait '" + value + "' (seconds, 0-86400)");
        }
        o->wait_ms = static_cast<int>(n * 1000);
        break;
      case 'g':
        if (o->given.count('g')) {
          return usage_error("the bindings group is given twice");
        }
        o->bindings_group = value;
        break;
      case 'C':
        o->tls_cert = value;
        break;
      case 'H':
        o->heartbeat_interval = value;
        break;
      case 'K':
        o->tls_key = value;
        break;
      case 'I':
        o->insecure_plaintext = true;
        break;
      case 'N':
        o->clear_default = true;
        break;
      case 'J':
        o->json = true;
        break;
      default:
        return usage_error("");
    }
    o->given.insert(static_cast<char>(c));
  }
  for (int i = optind; i < argc; ++i) {
    if (o->command.empty()) {
      o->command = argv[i];
    } else if (o->name.empty() && o->extra.empty()) {
      o->name = argv[i];
    } else {
      o->extra.push_back(argv[i]);
    }
  }
  return kOk;
}

// "--port" for 'p': the name the user most likely typed.
std::string option_name(char c) {
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == c) return std::string("--") + o->name;
  }
  return std::string("-") + c;
}

// Usage error unless the command got a name (when it needs one), nothing
// more, and only the options in `allowed`.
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

// ------------------------------------------------------------ helpers

// "owned by USER, mode 0700".
std::string owner_and_mode(const struct stat& st) {
  const passwd* pw = ::getpwuid(st.st_uid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o",
                static_cast<unsigned>(st.st_mode & 07777));
  return "owned by " +
         (pw != nullptr ? std::string(pw->pw_name)
                        : std::to_string(st.st_uid)) +
         ", mode " + mode;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The existing queue manager's directory in *dir; else the exit code,
// after saying why.
int locate(const std::string& name, std::string* dir) {
  if (!valid_qmgr_name(name)) {
    return error(kBadName, "invalid queue manager name '" + name +
                               "' (1-48 of A-Z a-z 0-9 . _ %, not only "
                               "periods)");
  }
  std::string home;
  Status s = kx::paths::kx_home(&home);
  if (!s.ok()) return error(kFailed, s.text());
  s = kx::qmgr::find_queue_manager(name, dir);
  return s.ok() ? kOk : fail(s, name);
}

std::string settings_path(const std::string& dir) {
  return kx::paths::settings_file(dir);
}

// The names of the queue managers in KX_HOME, sorted. Fails with a
// permission problem when qmgrs (or the way to it) may not be read; no
// qmgrs directory is no queue managers.
Status queue_manager_names(std::vector<std::string>* names) {
  std::string qmgrs;
  Status s = kx::paths::qmgrs_dir(&qmgrs);
  if (!s.ok() || !(s = kx::paths::check_home_dirs("", false)).ok()) return s;
  DIR* d = ::opendir(qmgrs.c_str());
  if (d == nullptr) {
    return errno == ENOENT ? Status()
                           : kx::paths::file_error("cannot read", qmgrs, errno);
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (valid_qmgr_name(name) &&
        ::lstat((qmgrs + "/" + name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      names->push_back(name);
    }
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return Status();
}

// The queue managers other than `self` whose settings name `port`.
std::vector<std::string> holders_of(int port, const std::string& self) {
  std::vector<std::string> names, holders;
  if (port == 0 || !queue_manager_names(&names).ok()) return holders;
  std::string qmgrs;
  if (!kx::paths::qmgrs_dir(&qmgrs).ok()) return holders;
  for (const std::string& name : names) {
    kx::settings::Settings other;
    if (name != self &&
        kx::settings::load(settings_path(qmgrs + "/" + name), &other).ok() &&
        other.port == port) {
      holders.push_back(name);
    }
  }
  return holders;
}

bool running(const std::string& dir);

// True when binding host:port fails because something listens there now.
bool port_in_use(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints,
                    &list) != 0) {
    return false;
  }
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, 0);
  bool in_use = false;
  if (fd >= 0) {
    // As the listener binds, so that a port left in TIME_WAIT is free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    in_use =
        ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 && errno == EADDRINUSE;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return in_use;
}

// The homes of this machine whose queue managers kxqm knows of: this one,
// the service's, and each account's own ~/.kx; those this user may not
// read are passed over.
std::vector<std::string> known_homes(const std::string& home) {
  std::vector<std::string> homes = {home};
  kx::paths::ServiceConfig config;
  bool found = false;
  if (kx::paths::service_config(&config, &found).ok() && found) {
    homes.push_back(config.home);
  }
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    if (pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
      homes.push_back(std::string(pw->pw_dir) + "/.kx");
    }
  }
  ::endpwent();
  std::vector<std::string> unique;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& h : homes) {
    struct stat st;
    if (::stat((h + "/qmgrs").c_str(), &st) == 0 &&
        seen.insert({st.st_dev, st.st_ino}).second) {
      unique.push_back(h);
    }
  }
  return unique;
}

// "QM1 of /var/lib/kx" for each queue manager of `homes` but `self_dir`
// whose settings name `port`, or that listens there now.
std::vector<std::string> machine_holders_of(
    int port, const std::vector<std::string>& homes,
    const std::string& self_dir) {
  std::vector<std::string> holders;
  std::error_code ec;
  for (const std::string& home : homes) {
    for (const auto& entry : fs::directory_iterator(
             home + "/qmgrs", fs::directory_options::skip_permission_denied,
             ec)) {
      const std::string dir = entry.path().string();
      const std::string name = entry.path().filename().string();
      if (!valid_qmgr_name(name) || dir == self_dir) continue;
      kx::settings::Settings other;
      const bool named = kx::settings::load(settings_path(dir), &other).ok() &&
                         other.port == port;
      const bool listening =
          running(dir) && read_first_line(dir + "/" + kx::paths::kPortFile) ==
                              std::to_string(port);
      if (named || listening) holders.push_back(name + " of " + home);
    }
  }
  return holders;
}

// The first port from the default up that no queue manager of this
// machine's known homes has in its settings or listens on, and that
// nothing listens on now.
int first_free_port(const std::string& home, const std::string& self_dir,
                    const std::string& host) {
  const std::vector<std::string> homes = known_homes(home);
  int port = kx::address::kDefaultPort;
  while (port < 65535 && (!machine_holders_of(port, homes, self_dir).empty() ||
                          port_in_use(host, port))) {
    ++port;
  }
  return port;
}

// A port given at create that something listens on now is refused, naming
// the queue manager that holds it when one of the known homes does.
int refuse_port_in_use(const kx::settings::Settings& s, const std::string& home,
                       const std::string& self_dir) {
  if (s.port == 0 || !port_in_use(s.listen_address, s.port)) return kOk;
  std::vector<std::string> holders =
      machine_holders_of(s.port, known_homes(home), self_dir);
  std::string who = "another program";
  if (!holders.empty()) who = "queue manager " + holders.front();
  return error(kFailed, "port " + std::to_string(s.port) + " is in use by " +
                            who + "; give another with --port N, or none " +
                            "to have a free one chosen");
}

void warn_shared_port(const kx::settings::Settings& s,
                      const std::string& name) {
  std::vector<std::string> holders = holders_of(s.port, name);
  if (holders.empty()) return;
  std::string list;
  for (const std::string& h : holders) list += (list.empty() ? "" : ", ") + h;
  std::cerr << "kxqm: warning: port " << s.port << " is also the port of "
            << list << "; only one of them can run at a time\n";
}

// Applies --port/--address/--listen to `s`: kOk, or the usage exit code
// after saying why.
int apply_address(const Options& o, kx::settings::Settings* s) {
  if (o.port >= 0) s->port = o.port;
  if (!o.address.empty()) {
    Status st = kx::settings::set(s, "listen_address", o.address);
    if (!st.ok()) return usage_error(st.text());
  }
  return kOk;
}

// Applies --bindings-group to `s`: a group that exists, or "" for none.
// The queue manager would refuse to start with a group that does not.
int apply_bindings_group(const Options& o, kx::settings::Settings* s) {
  if (o.given.count('g') == 0) return kOk;
  Status st = kx::settings::set(s, "bindings_group", o.bindings_group);
  if (!st.ok()) return usage_error(st.text());
  gid_t gid = 0;
  if (!o.bindings_group.empty() &&
      !kx::security::group_id(o.bindings_group, &gid).ok()) {
    return error(kFailed, "there is no group named '" + o.bindings_group + "'");
  }
  return kOk;
}

// The settings that create and set take: the listener and the bindings.
int apply_settings(const Options& o, kx::settings::Settings* s) {
  if (int rc = apply_address(o, s)) return rc;
  if (o.given.count('H')) {
    Status st =
        kx::settings::set(s, "heartbeat_interval", o.heartbeat_interval);
    if (!st.ok()) return usage_error(st.text());
  }
  return apply_bindings_group(o, s);
}

// Applies --tls-cert or --tls-key (`letter`) to the setting `key` of *s: a
// relative path is taken from the current directory, "" turns TLS off.
int apply_tls_file(const Options& o, char letter, const char* key,
                   const std::string& value, kx::settings::Settings* s) {
  if (o.given.count(letter) == 0) return kOk;
  std::string path = value;
  if (!path.empty() && path[0] != '/') {
    std::error_code ec;
    path = fs::absolute(path, ec).lexically_normal().string();
  }
  Status st = kx::settings::set(s, key, path);
  return st.ok() ? kOk : usage_error(st.text());
}

int apply_tls(const Options& o, kx::settings::Settings* s) {
  if (int rc = apply_tls_file(o, 'C', "tls_cert", o.tls_cert, s)) return rc;
  return apply_tls_file(o, 'K', "tls_key", o.tls_key, s);
}

bool tls_given(const Options& o) {
  return o.given.count('C') != 0 || o.given.count('K') != 0;
}

// Checks the TLS files as the queue manager will use them; kOk, or the
// exit code after saying why.
int check_tls(const kx::settings::Settings& s) {
  Status st = kx::qmgr::check_tls_files(s.tls_cert, s.tls_key);
  return st.ok() ? kOk : error(kFailed, st.text());
}

// A certificate out of its dates is refused by every TLS client: said
// before they find out. The queue manager still starts, so that the
// bindings, and a renewal, need no other step.
void warn_certificate_dates(const kx::settings::Settings& s) {
  if (s.tls_cert.empty()) return;
  Status st = kx::security::check_certificate_dates(s.tls_cert);
  if (st.ok()) return;
  std::cerr << "kxqm: warning: " << st.text()
            << ": TLS clients refuse it until it is replaced\n";
}

void warn_exposure(const kx::settings::Settings& s) {
  if (!s.tls_cert.empty() || kx::qmgr::is_loopback_host(s.listen_address)) {
    return;
  }
  std::cerr << "kxqm: warning: " << s.listen_address
            << " is not a loopback address: kxqm start listens there only "
               "with TLS (--tls-cert, --tls-key) or --insecure-plaintext\n";
}

// The settings as key = value lines. With `origins`, a value that is not
// the settings file's says where it comes from: its default (the file
// lacks the key), or this environment, which overrides the file for the
// queue managers started from it.
std::string settings_text(const kx::settings::Settings& s,
                          const kx::settings::Origins* origins = nullptr) {
  size_t count = 0;
  const kx::settings::Key* keys = kx::settings::keys(&count);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += std::string(keys[i].name) + " = " + keys[i].write(s);
    const kx::settings::Origin origin =
        origins ? origins->of[i] : kx::settings::Origin::file;
    if (origin == kx::settings::Origin::default_value) out += "  # default";
    if (origin == kx::settings::Origin::environment) {
      out += std::string("  # from ") + keys[i].environment +
             " in this environment, for starts from it";
    }
    out += "\n";
  }
  return out;
}

// Makes `name` the default queue manager of this home; kOk, or the exit
// code after saying why.
int write_default(const std::string& name) {
  std::string path;
  Status s = kx::paths::default_file(&path);
  if (!s.ok()) return error(kFailed, "cannot write the default queue manager");
  std::ofstream out(path, std::ios::trunc);
  out << name << "\n";
  out.close();
  if (!out) return error(kFailed, "cannot write the default queue manager");
  return kOk;
}

// ------------------------------------------------------------ the way in

// The directories on the way to the queue manager's directory `dir`, from
// the root down to its qmgrs (the directory itself the queue manager opens
// to its group as it starts).
std::vector<std::string> way_to(const std::string& dir) {
  const fs::path parent = fs::absolute(dir).lexically_normal().parent_path();
  std::vector<std::string> way;
  fs::path part = parent.root_path();
  way.push_back(part.string());
  for (const fs::path& name : parent.relative_path()) {
    part /= name;
    way.push_back(part.string());
  }
  return way;
}

// True when members of group `gid` may search a directory of `st`.
bool group_may_search(const struct stat& st, gid_t gid) {
  return (st.st_mode & S_IXOTH) != 0 ||
         (st.st_gid == gid && (st.st_mode & S_IXGRP) != 0);
}

// Gives the directories on the way to `dir` that this user owns the group
// `group` and its search permission, where its members could not search
// them yet; refuses (before changing anything) when one it does not own
// blocks the way. kOk, or the exit code after saying why.
// The record, in this home, of the directories open_way_for_group changed
// for `group` and what they were (mode, group, path; a line each).
std::string way_record(const std::string& group) {
  std::string home;
  (void)kx::paths::kx_home(&home);
  return home + "/bindings-way." + group;
}

int open_way_for_group(const std::string& dir, const std::string& group) {
  gid_t gid = 0;
  if (!kx::security::group_id(group, &gid).ok()) return kOk;  // said before
  std::vector<std::string> to_open;
  for (const std::string& part : way_to(dir)) {
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) {
      return error(kFailed,
                   "cannot look at " + part + ": " + std::strerror(errno));
    }
    if (group_may_search(st, gid)) continue;
    if (st.st_uid != ::geteuid()) {
      return error(kFailed, "members of group " + group + " cannot pass " +
                                part + " (" + owner_and_mode(st) +
                                "), which kxqm may not change: give it search "
                                "permission for them, or keep the queue "
                                "managers elsewhere");
    }
    to_open.push_back(part);
  }
  std::ofstream record(way_record(group), std::ios::app);
  for (const std::string& part : to_open) {
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) {
      return error(kFailed,
                   "cannot look at " + part + ": " + std::strerror(errno));
    }
    // Written down before it changes, so that nothing given is forgotten.
    record << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_gid
           << " " << part << "\n"
           << std::flush;
    if (::chown(part.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
        ::chmod(part.c_str(), (st.st_mode & 07777) | S_IXGRP) != 0) {
      return error(kFailed, "cannot give group " + group + " the way through " +
                                part + ": " + std::strerror(errno));
    }
  }
  return kOk;
}

// Takes back what open_way_for_group gave `group`, unless another queue
// manager of this home still names that group: the directories its record
// names get back the group and mode they had.
void close_way_for_group(const std::string& group, const std::string& self) {
  gid_t gid = 0;
  if (group.empty() || !kx::security::group_id(group, &gid).ok()) return;
  std::vector<std::string> names;
  std::string qmgrs;
  if (queue_manager_names(&names).ok() && kx::paths::qmgrs_dir(&qmgrs).ok()) {
    for (const std::string& name : names) {
      kx::settings::Settings other;
      if (name != self &&
          kx::settings::load(settings_path(qmgrs + "/" + name), &other).ok() &&
          other.bindings_group == group) {
        return;
      }
    }
  }
  // Only what open_way_for_group changed, as its record says, goes back to
  // what it was; a directory that had the group's search permission before
  // (or whose group has changed since) is left as it is.
  const std::string record_path = way_record(group);
  std::ifstream record(record_path);
  std::string line;
  while (std::getline(record, line)) {
    unsigned mode = 0;
    unsigned long old_gid = 0;
    char path[4096];
    struct stat st;
    if (std::sscanf(line.c_str(), "%o %lu %4095[^\n]", &mode, &old_gid, path) !=
            3 ||
        ::stat(path, &st) != 0 || st.st_uid != ::geteuid() ||
        st.st_gid != gid) {
      continue;
    }
    if (::chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(old_gid)) !=
            0 ||
        ::chmod(path, static_cast<mode_t>(mode)) != 0) {
      std::cerr << "kxqm: warning: cannot take group " << group << " off "
                << path << ": " << std::strerror(errno) << "\n";
    }
  }
  ::unlink(record_path.c_str());
}

// ------------------------------------------------------------ create

int cmd_create(const Options& o) {
  if (int rc = check_form(o, true, "dpalgH")) return rc;
  const std::string& name = o.name;
  if (!valid_qmgr_name(name)) {
    return error(kBadName, "invalid queue manager name '" + name +
                               "' (1-48 of A-Z a-z 0-9 . _ %, not only "
                               "periods)");
  }
  kx::settings::Settings settings;
  if (int rc = apply_settings(o, &settings)) return rc;
  std::string home;
  Status s = kx::paths::kx_home(&home);
  if (!s.ok()) return error(kFailed, s.text());
  const std::string self_dir = home + "/qmgrs/" + name;
  if (o.port < 0) {
    settings.port = first_free_port(home, self_dir, settings.listen_address);
  } else if (int rc = refuse_port_in_use(settings, home, self_dir)) {
    return rc;
  }
  s = kx::qmgr::create_queue_manager(name, settings);
  if (!s.ok()) return fail(s, name);
  if (!settings.bindings_group.empty()) {
    if (int rc = open_way_for_group(self_dir, settings.bindings_group)) {
      return rc;
    }
  }
  if (o.port >= 0) warn_shared_port(settings, name);
  warn_exposure(settings);
  if (o.make_default) {
    if (int rc = write_default(name)) return rc;
  }
  std::cout << "Queue manager " << name << " created"
            << (o.make_default ? " (default)" : "") << ", port "
            << settings.port << ".\n";
  return kOk;
}

// ------------------------------------------------------------ start

// Closes every descriptor but `keep` (and 0-2).
void close_other_fds(int keep) {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2 && fd != keep) fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
}

int start_failure(const std::string& message) {
  int code = kFailed;
  if (message.find("already running") != std::string::npos) code = kRunning;
  if (message.rfind("permission denied", 0) == 0) code = kDenied;
  return error(code, message);
}

// Runs the queue manager in a child that leaves the session; returns once
// it reports that it accepts connections (or why it could not start).
int start_background(const kx::qmgr::RunOptions& options,
                     const std::string& dir) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return error(kFailed, std::string("pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    return error(kFailed, std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int report = pipe_fds[1];
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    close_other_fds(report);
    auto send = [report](const std::string& text) {
      ssize_t w = ::write(report, text.data(), text.size());
      (void)w;
    };
    int rc = kx::qmgr::run_queue_manager(
        options,
        [&](int port) {
          send("OK " + std::to_string(port) + "\n");
          ::close(report);
        },
        [&](const std::string& message) { send("ERR " + message + "\n"); });
    std::_Exit(rc);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.find('\n') != std::string::npos) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  if (text.compare(0, 3, "OK ") == 0) {
    std::cout << "Queue manager " << options.name << " started";
    if (options.tcp) std::cout << ", port " << std::atoi(text.c_str() + 3);
    std::cout << ".\n";
    return kOk;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text.compare(0, 4, "ERR ") == 0) {
    return start_failure(text.substr(4, text.find('\n') - 4));
  }
  return error(kFailed, "queue manager " + options.name +
                            " ended while starting; see " + dir + "/" +
                            kx::paths::kLogFile);
}

// Tells systemd (when it started this process with NOTIFY_SOCKET) how the
// queue manager is doing; nothing otherwise.
void notify_systemd(const std::string& state) {
#ifdef KX_HAVE_SYSTEMD
  sd_notify(0, state.c_str());
#else
  (void)state;
#endif
}

int start_foreground(kx::qmgr::RunOptions options) {
  int code = kOk;
  options.stopping = [] { notify_systemd("STOPPING=1"); };
  int rc = kx::qmgr::run_queue_manager(
      options,
      [&](int port) {
        std::string where =
            options.tcp ? ", port " + std::to_string(port) : std::string();
        std::cout << "Queue manager " << options.name << " started" << where
                  << "." << std::endl;
        notify_systemd("READY=1\nMAINPID=" + std::to_string(::getpid()) +
                       "\nSTATUS=accepting connections" + where);
      },
      [&](const std::string& message) {
        notify_systemd("STATUS=cannot start: " + message);
        code = start_failure(message);
      });
  return rc == 0 ? kOk : code;
}

// The TLS files given to start, checked and kept in the settings file so
// that later starts use them too; kOk when none were given.
int keep_tls(const Options& o, const kx::settings::Settings& s,
             const std::string& dir) {
  if (!tls_given(o)) return kOk;
  if (int rc = check_tls(s)) return rc;
  Status st = kx::settings::save(settings_path(dir), s,
                                 "Settings of queue manager " + o.name);
  return st.ok() ? kOk : fail(st, o.name);
}

// What the queue manager runs with: its settings, with the environment's
// overrides for this run (a value that is not valid is passed over, with a
// warning).
kx::qmgr::RunOptions run_options(const Options& o,
                                 kx::settings::Settings settings) {
  kx::settings::Origins origins;
  std::string ignored;
  kx::settings::apply_environment(&settings, &origins, &ignored);
  if (!ignored.empty()) {
    std::cerr << "kxqm: warning: " << ignored
              << " not valid; the settings file's value is used\n";
  }
  kx::qmgr::RunOptions options;
  options.name = o.name;
  options.host = settings.listen_address;
  options.port = settings.port;
  options.tls_cert = settings.tls_cert;
  options.tls_key = settings.tls_key;
  options.insecure_plaintext = o.insecure_plaintext;
  options.heartbeat_ms = settings.heartbeat_interval * 1000;
  options.grace_ms = settings.quiesce_grace_ms;
  options.max_connections = settings.max_connections;
  options.max_connections_per_peer = settings.max_connections_per_peer;
  options.handshake_timeout_ms = settings.handshake_timeout_ms;
  options.frame_stall_timeout_ms = settings.frame_stall_timeout_ms;
  options.dead_peer_timeout_ms = settings.dead_peer_timeout_ms;
  options.max_frame_memory_mib = settings.max_frame_memory_mib;
  options.max_handles = settings.max_handles;
  options.max_unauthenticated = settings.max_unauthenticated;
  options.max_unauthenticated_per_peer = settings.max_unauthenticated_per_peer;
  options.login_delay_ms = settings.login_delay_ms;
  options.login_max_delay_ms = settings.login_max_delay_ms;
  options.spin_us = settings.spin_us;
  options.max_dynamic_queues = settings.max_dynamic_queues;
  return options;
}

int cmd_start(const Options& o) {
  if (int rc = check_form(o, true, "palfCKI")) return rc;
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  State state = State::stopped;
  pid_t pid = 0;
  Status s = kx::qmgr::queue_manager_state(dir, &state, &pid);
  if (!s.ok()) return fail(s, o.name);
  if (state == State::running) {
    return error(kRunning, "queue manager " + o.name + " is already running");
  }
  kx::settings::Settings settings;
  s = kx::settings::load(settings_path(dir), &settings);
  if (!s.ok()) return fail(s, o.name);
  if (int rc = apply_tls(o, &settings)) return rc;
  if (int rc = keep_tls(o, settings, dir)) return rc;
  if (int rc = apply_address(o, &settings)) return rc;
  warn_certificate_dates(settings);
  kx::qmgr::RunOptions options = run_options(o, settings);
  return o.foreground ? start_foreground(options)
                      : start_background(options, dir);
}

// ------------------------------------------------------------ stop

// Prints the lines the queue manager adds to its log from *offset on,
// without their time stamps; at most *budget of them.
void echo_log(const std::string& path, const std::string& name,
              std::streamoff* offset, int* budget) {
  std::ifstream in(path);
  if (!in) return;
  in.seekg(*offset);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written: next time
    *offset = in.tellg();
    // "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ text" (files of earlier versions: no
    // zone)
    const bool zone = line.size() > 30 && (line[24] == '+' || line[24] == '-');
    const size_t stamp = zone ? 30 : 24;
    std::string text = line.size() > stamp ? line.substr(stamp) : line;
    if (*budget > 0) std::cout << "  " << name << ": " << text << "\n";
    if (--*budget == 0) std::cout << "  (more in " << path << ")\n";
  }
  std::cout.flush();
}

bool running(const std::string& dir) {
  State state = State::stopped;
  pid_t pid = 0;
  return kx::qmgr::queue_manager_state(dir, &state, &pid).ok() &&
         state == State::running;
}

int cmd_stop(const Options& o) {
  if (int rc = check_form(o, true, "iw")) return rc;
  const std::string& name = o.name;
  std::string dir;
  if (int rc = locate(name, &dir)) return rc;
  State state = State::stopped;
  pid_t pid = 0;
  Status s = kx::qmgr::queue_manager_state(dir, &state, &pid);
  if (!s.ok()) return fail(s, name);
  if (state != State::running) {
    return error(kNotRunning, "queue manager " + name + " is not running" +
                                  (state == State::ended_abnormally
                                       ? " (its last run ended abnormally)"
                                       : ""));
  }
  if (pid <= 0) {
    return error(kFailed, "queue manager " + name + " has no process id");
  }
  std::string log = dir + "/" + kx::paths::kLogFile;
  struct stat st;
  std::streamoff offset = ::stat(log.c_str(), &st) == 0 ? st.st_size : 0;
  int rc;
  if (o.immediate) {
    rc = ::kill(pid, SIGINT);
  } else if (o.wait_ms >= 0) {
    // The queue manager takes this stop's grace period from the signal.
    sigval value{};
    value.sival_int = o.wait_ms;
    rc = ::sigqueue(pid, SIGTERM, value);
  } else {
    rc = ::kill(pid, SIGTERM);
  }
  if (rc != 0) {
    return error(errno == EPERM ? kDenied : kFailed,
                 "cannot signal process " + std::to_string(pid) + ": " +
                     std::strerror(errno));
  }
  std::cout << "Stopping queue manager " << name << " (pid " << pid << "): "
            << (o.immediate
                    ? "breaking its connections now"
                    : "refusing new connections and waiting for the "
                      "connected applications to disconnect" +
                          (o.wait_ms >= 0
                               ? " (at most " +
                                     std::to_string(o.wait_ms / 1000) + " s)"
                               : std::string(" (at most its grace period)")) +
                          ", then breaking the rest")
            << "; then waiting for the process to end.\n"
            << std::flush;
  // The queue manager releases its lock as it exits.
  auto start = std::chrono::steady_clock::now();
  auto deadline =
      start + kStopDeadline + std::chrono::milliseconds(std::max(0, o.wait_ms));
  auto next_note = start + std::chrono::seconds(5);
  int budget = 20;
  while (running(dir)) {
    echo_log(log, name, &offset, &budget);
    auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      ::kill(pid, SIGKILL);
      return error(kFailed,
                   "queue manager " + name + " did not stop in time; killed");
    }
    if (now > next_note) {
      auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(now - start);
      std::cout << "  still waiting for process " << pid << " to end ("
                << waited.count() << " s)\n"
                << std::flush;
      next_note = now + std::chrono::seconds(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  echo_log(log, name, &offset, &budget);
  std::cout << "Queue manager " << name << " stopped.\n";
  return kOk;
}

// ------------------------------------------------------------ status, list

// One line about the queue manager in `dir`; returns its exit code.
int describe(const std::string& name, const std::string& dir, int wait_ms,
             std::string* line) {
  State state = State::stopped;
  pid_t pid = 0;
  Status s = kx::qmgr::queue_manager_state(dir, &state, &pid);
  if (!s.ok()) {
    *line = name + " " + s.text();
    return exit_for(s, name);
  }
  if (state == State::stopped) {
    *line = name + " stopped";
    return kNotRunning;
  }
  if (state == State::ended_abnormally) {
    *line = name + " ended abnormally (process " + std::to_string(pid) +
            " ended without stopping; start recovers it from its store)";
    return kAbnormal;
  }
  std::string port = read_first_line(dir + "/" + kx::paths::kPortFile);
  *line = name + " running, pid " + std::to_string(pid);
  if (!port.empty() && port != "0") *line += ", port " + port;
  if (wait_ms < 0) return kOk;
  s = kx::qmgr::ping_queue_manager(dir, name, wait_ms);
  if (s.ok()) return kOk;
  *line += s.reason() == KXRC_Q_MGR_QUIESCING
               ? ", stopping (new connections are refused)"
               : ", not answering (" + s.text() + ")";
  return s.reason() == KXRC_NOT_AUTHORIZED ? kDenied : kNotAnswering;
}

// Which home was read and why, when it holds no queue managers (or not the
// one asked for): the user may have meant another home.
void say_home_read(bool empty) {
  kx::paths::HomeChoice choice;
  if (!kx::paths::choose_home(&choice).ok()) return;
  std::cerr << "kxqm: " << (empty ? "no queue managers in " : "looked in ")
            << choice.home << "/qmgrs (" << kx::paths::source_text(choice)
            << ")\n";
}

// A JSON string of `text`.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One queue manager as a JSON object: its name, state ("running",
// "stopping", "not_answering", "stopped", "ended_abnormally", "denied",
// "unknown"), port and pid (null when it has none) and whether it is the
// default, from describe's exit code `rc` and `line`.
std::string json_object(const std::string& name, const std::string& dir, int rc,
                        const std::string& line, bool is_default) {
  std::string state = "unknown";
  if (rc == kOk) state = "running";
  if (rc == kNotRunning) state = "stopped";
  if (rc == kAbnormal) state = "ended_abnormally";
  if (rc == kDenied) state = "denied";
  if (rc == kNotAnswering) {
    state = line.find(", stopping") != std::string::npos ? "stopping"
                                                         : "not_answering";
  }
  const bool runs = rc == kOk || rc == kNotAnswering;
  const std::string port =
      runs ? read_first_line(dir + "/" + kx::paths::kPortFile) : "";
  const std::string pid = runs || rc == kAbnormal
                              ? read_first_line(dir + "/" + kx::paths::kPidFile)
                              : "";
  auto number = [](const std::string& text) {
    return !text.empty() &&
                   text.find_first_not_of("0123456789") == std::string::npos
               ? text
               : std::string("null");
  };
  return "{\"name\": " + json_string(name) + ", \"state\": \"" + state +
         "\", \"port\": " + number(port == "0" ? "" : port) +
         ", \"pid\": " + number(pid) +
         ", \"default\": " + (is_default ? "true" : "false") + "}";
}

int cmd_status(const Options& o) {
  if (int rc = check_form(o, true, "wJ")) return rc;
  std::string dir;
  if (int rc = locate(o.name, &dir)) {
    std::vector<std::string> names;
    if (rc == kUnknown) {
      say_home_read(queue_manager_names(&names).ok() && names.empty());
    }
    return rc;
  }
  std::string line;
  int code =
      describe(o.name, dir, o.wait_ms >= 0 ? o.wait_ms : kStatusWaitMs, &line);
  if (o.json) {
    std::cout << json_object(o.name, dir, code, line,
                             kx::paths::default_qmgr() == o.name)
              << "\n";
    return code;
  }
  std::cout << line << "\n";
  return code;
}

int cmd_list(const Options& o) {
  if (int rc = check_form(o, false, "J")) return rc;
  std::string home;
  Status s = kx::paths::kx_home(&home);
  if (!s.ok()) return error(kFailed, s.text());
  std::vector<std::string> names;
  s = queue_manager_names(&names);
  if (!s.ok()) return error(exit_for(s, ""), s.text());
  if (names.empty()) say_home_read(true);
  std::string qmgrs, default_name;
  s = kx::paths::qmgrs_dir(&qmgrs);
  if (s.ok()) s = kx::paths::default_qmgr(&default_name);
  if (!s.ok()) return error(exit_for(s, ""), s.text());
  int code = kOk;
  if (o.json) std::cout << "[";
  for (const std::string& name : names) {
    std::string dir = qmgrs + "/" + name, line;
    int rc = describe(name, dir, -1, &line);
    if (rc == kDenied) code = kDenied;
    if (o.json) {
      std::cout << (&name == &names.front() ? "" : ",") << "\n  "
                << json_object(name, dir, rc, line, name == default_name);
      continue;
    }
    // "NAME (default) running port N": the form list always had.
    std::string state = line.substr(name.size() + 1);
    if (rc == kOk) {
      std::string port = read_first_line(dir + "/" + kx::paths::kPortFile);
      state = "running";
      if (!port.empty() && port != "0") state += " port " + port;
    }
    std::cout << name << (name == default_name ? " (default) " : " ") << state
              << "\n";
  }
  if (o.json) std::cout << (names.empty() ? "]\n" : "\n]\n");
  return code;
}

// ------------------------------------------------------------ set

// set --default or --no-default: the default queue manager of this home
// becomes `name`, or is `name` no longer.
int set_default(const Options& o) {
  std::string current;
  Status s = kx::paths::default_qmgr(&current);
  if (!s.ok()) return error(kFailed, s.text());
  if (o.make_default) {
    if (int rc = write_default(o.name)) return rc;
    std::cout << "Queue manager " << o.name << " is the default.\n";
    return kOk;
  }
  if (current != o.name) {
    std::cout << "Queue manager " << o.name
              << " is not the default; nothing changed.\n";
    return kOk;
  }
  std::string path;
  s = kx::paths::default_file(&path);
  if (!s.ok() || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
    return error(kFailed, "cannot remove the default queue manager");
  }
  std::cout << "Queue manager " << o.name
            << " is no longer the default; there is none.\n";
  return kOk;
}

// Applies each KEY=VALUE argument of set to *s.
int apply_assignments(const Options& o, kx::settings::Settings* s) {
  for (const std::string& assignment : o.extra) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
      return usage_error("unexpected argument '" + assignment +
                         "' (settings are given as KEY=VALUE)");
    }
    Status st = kx::settings::set(s, assignment.substr(0, eq),
                                  assignment.substr(eq + 1));
    if (!st.ok()) return usage_error(st.text());
  }
  return kOk;
}

int cmd_set(const Options& o) {
  Options form = o;
  form.extra.clear();  // KEY=VALUE settings, checked below
  if (int rc = check_form(form, true, "palgCKHdN")) return rc;
  if (o.make_default && o.clear_default) {
    return usage_error("--default and --no-default together");
  }
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  std::string path = settings_path(dir);
  kx::settings::Settings settings;
  kx::settings::Origins origins;
  Status s = kx::settings::load(path, &settings, &origins);
  if (!s.ok()) return fail(s, o.name);
  if (o.given.empty() && o.extra.empty()) {
    kx::settings::Settings in_effect = settings;
    kx::settings::apply_environment(&in_effect, &origins);
    std::cout << settings_text(in_effect, &origins);
    return kOk;
  }
  const bool default_only =
      o.extra.empty() &&
      o.given.size() == (o.given.count('d') + o.given.count('N'));
  if (default_only) return set_default(o);
  const std::string old_group = settings.bindings_group;
  if (int rc = apply_assignments(o, &settings)) return rc;
  if (int rc = apply_settings(o, &settings)) return rc;
  if (!settings.bindings_group.empty()) {
    if (int rc = open_way_for_group(dir, settings.bindings_group)) return rc;
  }
  if (int rc = apply_tls(o, &settings)) return rc;
  if (tls_given(o)) {
    if (int rc = check_tls(settings)) return rc;
  }
  s = kx::settings::save(path, settings, "Settings of queue manager " + o.name);
  if (!s.ok()) return fail(s, o.name);
  if (old_group != settings.bindings_group) {
    close_way_for_group(old_group, o.name);
  }
  warn_shared_port(settings, o.name);
  warn_exposure(settings);
  if (tls_given(o)) warn_certificate_dates(settings);
  std::cout << "Settings of queue manager " << o.name << " saved"
            << (running(dir) ? " (they apply from its next start)" : "")
            << ":\n"
            << settings_text(settings);
  if (o.make_default || o.clear_default) return set_default(o);
  return kOk;
}

// ------------------------------------------------------------ repair, delete

int cmd_repair(const Options& o) {
  if (int rc = check_form(o, true, "")) return rc;
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  std::vector<std::string> changes;
  Status s = kx::qmgr::repair_system_queues(o.name, &changes);
  if (!s.ok()) return fail(s, o.name);
  for (const std::string& change : changes) std::cout << "  " << change << "\n";
  if (changes.empty()) {
    std::cout << "Queue manager " << o.name
              << ": the system queues have their defaults; nothing to "
                 "repair.\n";
  } else {
    std::cout << "Queue manager " << o.name << " repaired: " << changes.size()
              << " system queue" << (changes.size() == 1 ? "" : "s")
              << " reset to the defaults.\n";
  }
  return kOk;
}

int cmd_delete(const Options& o) {
  if (int rc = check_form(o, true, "")) return rc;
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  Status s = kx::qmgr::delete_queue_manager(o.name);
  if (!s.ok()) return fail(s, o.name);
  std::string default_name, default_path;
  if (kx::paths::default_qmgr(&default_name).ok() && default_name == o.name &&
      kx::paths::default_file(&default_path).ok()) {
    ::unlink(default_path.c_str());
  }
  std::cout << "Queue manager " << o.name << " deleted.\n";
  return kOk;
}

// ------------------------------------------------------------ the service

// Run as root against the service's home, kxqm acts as the service account
// (as the unit runs the queue managers): every file it makes there is the
// account's, never root's. kOk when it need not or did; else the exit
// code after saying why.
int act_as_service_account() {
  Status s = kx::paths::act_as_service_account();
  return s.ok() ? kOk : error(kFailed, s.text());
}

}  // namespace

int main(int argc, char** argv) {
  // kxqm user ...: the user commands parse their own arguments
  // (qmgr/users_admin.h).
  if (argc >= 2 && std::string(argv[1]) == "user") {
    if (int rc = act_as_service_account()) return rc;
    return kx::qmgr::user_command({argv + 2, argv + argc}, 0, std::cout,
                                  std::cerr);
  }
  Options o;
  bool done = false;
  int rc = parse_options(argc, argv, &o, &done);
  if (done || rc != kOk) return rc;
  if (o.command.empty()) return usage_error("no command given");
  rc = act_as_service_account();
  if (rc != kOk) return rc;
  try {
    if (o.command == "create") return cmd_create(o);
    if (o.command == "start") return cmd_start(o);
    if (o.command == "stop") return cmd_stop(o);
    if (o.command == "status") return cmd_status(o);
    if (o.command == "list") return cmd_list(o);
    if (o.command == "set") return cmd_set(o);
    if (o.command == "repair") return cmd_repair(o);
    if (o.command == "delete") return cmd_delete(o);
  } catch (const std::exception& e) {
    return error(kFailed, e.what());
  }
  return usage_error("unknown command '" + o.command + "'");
}
