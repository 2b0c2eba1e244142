// kxqm: creates, starts, stops, deletes and lists queue managers under
// KX_HOME (default ~/.kx).
//
//   kxqm create NAME [--default]
//   kxqm start NAME [--port N | --listen HOST:PORT] [--foreground]
//   kxqm stop NAME [--immediate]
//   kxqm delete NAME
//   kxqm list
//
// Exit status: 0 done; 1 failed (the message says why); 2 usage error;
// 3 invalid name; 4 no such queue manager; 5 already exists; 6 running
// (start, delete); 7 not running (stop).
//
// start returns once the queue manager accepts connections; --port 0 picks
// a free port, written to KX_HOME/qmgrs/NAME/port and shown by list.
// KX_QUIESCE_GRACE_MS (read by start) bounds how long a stop waits for
// connections to end before it breaks them (default 10000).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/names.h"
#include "common/paths.h"
#include "qmgr/qmgr.h"
#include "wire/wire.h"

namespace {

namespace fs = std::filesystem;
using kx::names::valid_qmgr_name;

// KX_HOME/qmgrs/NAME for a name already checked; "" without a home.
std::string qmgr_dir(const std::string& name) {
  std::string dir;
  return kx::paths::qmgr_dir(name, &dir).ok() ? dir : "";
}

std::string default_file() {
  std::string path;
  return kx::paths::default_file(&path).ok() ? path : "";
}

std::string default_qmgr() {
  std::string name;
  return kx::paths::default_qmgr(&name).ok() ? name : "";
}

enum Exit {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kBadName = 3,
  kUnknown = 4,
  kExists = 5,
  kRunning = 6,
  kNotRunning = 7,
};

int usage() {
  std::cerr << "usage: kxqm create NAME [--default]\n"
               "       kxqm start NAME [--port N | --listen HOST:PORT] "
               "[--foreground]\n"
               "       kxqm stop NAME [--immediate]\n"
               "       kxqm delete NAME\n"
               "       kxqm list\n";
  return kUsage;
}

int error(int code, const std::string& message) {
  std::cerr << "kxqm: " << message << "\n";
  return code;
}

// Checks that NAME is valid and exists; 0 or the exit code to give.
int check_existing(const std::string& name) {
  std::string dir;
  kx::Status s = kx::qmgr::find_queue_manager(name, &dir);
  if (s.ok()) return 0;
  return error(s.reason() == KXRC_Q_MGR_NAME_ERROR
                   ? (valid_qmgr_name(name) ? kUnknown : kBadName)
                   : kFailed,
               s.text());
}

// True while a process holds the queue manager's lock.
bool is_running(const std::string& name) {
  std::string path = qmgr_dir(name) + "/" + kx::paths::kLockFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int cmd_create(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return usage();
  bool make_default = false;
  if (args.size() == 2) {
    if (args[1] != "--default") return usage();
    make_default = true;
  }
  const std::string& name = args[0];
  kx::Status s = kx::qmgr::create_queue_manager(name, kx::settings::Settings());
  if (!s.ok()) {
    int code = s.reason() == KXRC_Q_MGR_NAME_ERROR && !valid_qmgr_name(name)
                   ? kBadName
               : s.reason() == KXRC_OBJECT_ALREADY_EXISTS ? kExists
                                                          : kFailed;
    return error(code, s.text());
  }
  if (make_default) {
    std::ofstream out(default_file(), std::ios::trunc);
    out << name << "\n";
    if (!out) return error(kFailed, "cannot write the default queue manager");
  }
  std::cout << "Queue manager " << name << " created"
            << (make_default ? " (default)" : "") << ".\n";
  return kOk;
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
  if (host->empty() || port_text.empty() || port_text.size() > 5) return false;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
  }
  *port = std::atoi(port_text.c_str());
  return *port >= 0 && *port < 65536;
}

bool parse_port(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *port = std::atoi(text.c_str());
  return *port < 65536;
}

// Closes every descriptor but `keep` (and 0-2).
void close_other_fds(int keep) {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2 && fd != keep) fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
}

// Runs the queue manager in a child that leaves the session; returns once
// it reports that it accepts connections (or why it could not start).
int start_background(const kx::qmgr::RunOptions& options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return error(kFailed, std::string("pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return error(kFailed, std::string("fork: ") + strerror(errno));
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
    std::string message = text.substr(4, text.find('\n') - 4);
    return error(message.find("already running") != std::string::npos ? kRunning
                                                                      : kFailed,
                 message);
  }
  return error(kFailed, "queue manager " + options.name +
                            " ended while starting; see " +
                            qmgr_dir(options.name) + "/" + kx::paths::kLogFile);
}

int cmd_start(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  kx::qmgr::RunOptions options;
  options.name = args[0];
  options.port = kx::wire::kDefaultPort;
  bool foreground = false;
  bool have_address = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--foreground") {
      foreground = true;
    } else if (args[i] == "--port" && i + 1 < args.size() && !have_address) {
      if (!parse_port(args[++i], &options.port)) {
        return error(kUsage, "invalid port '" + args[i] + "'");
      }
      have_address = true;
    } else if (args[i] == "--listen" && i + 1 < args.size() && !have_address) {
      if (!parse_listen(args[++i], &options.host, &options.port)) {
        return error(kUsage, "invalid address '" + args[i] +
                                 "' (HOST:PORT or [ADDR]:PORT)");
      }
      have_address = true;
    } else {
      return usage();
    }
  }
  if (int rc = check_existing(options.name)) return rc;
  if (is_running(options.name)) {
    return error(kRunning,
                 "queue manager " + options.name + " is already running");
  }
  if (const char* grace = std::getenv("KX_QUIESCE_GRACE_MS")) {
    options.grace_ms = std::atoi(grace);
    if (options.grace_ms < 0) options.grace_ms = 0;
  }
  if (!foreground) return start_background(options);
  int code = kOk;
  int rc = kx::qmgr::run_queue_manager(
      options,
      [&](int port) {
        std::cout << "Queue manager " << options.name << " started, port "
                  << port << "." << std::endl;
      },
      [&](const std::string& message) {
        code = error(message.find("already running") != std::string::npos
                         ? kRunning
                         : kFailed,
                     message);
      });
  return rc == 0 ? kOk : code;
}

int cmd_stop(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return usage();
  bool immediate = false;
  if (args.size() == 2) {
    if (args[1] != "--immediate") return usage();
    immediate = true;
  }
  const std::string& name = args[0];
  if (int rc = check_existing(name)) return rc;
  if (!is_running(name)) {
    return error(kNotRunning, "queue manager " + name + " is not running");
  }
  std::string dir = qmgr_dir(name);
  pid_t pid = static_cast<pid_t>(
      std::atol(read_first_line(dir + "/" + kx::paths::kPidFile).c_str()));
  if (pid <= 0) {
    return error(kFailed, "queue manager " + name + " has no process id");
  }
  if (::kill(pid, immediate ? SIGINT : SIGTERM) != 0) {
    return error(kFailed, "cannot signal process " + std::to_string(pid) +
                              ": " + std::strerror(errno));
  }
  // The queue manager releases its lock as it exits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (is_running(name)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      return error(kFailed,
                   "queue manager " + name + " did not stop in time; killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cout << "Queue manager " << name << " stopped.\n";
  return kOk;
}

int cmd_delete(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  const std::string& name = args[0];
  if (int rc = check_existing(name)) return rc;
  if (is_running(name)) {
    return error(kRunning,
                 "queue manager " + name + " is running; stop it first");
  }
  std::error_code ec;
  fs::remove_all(qmgr_dir(name), ec);
  if (ec) return error(kFailed, "cannot delete: " + ec.message());
  if (default_qmgr() == name) {
    ::unlink(default_file().c_str());
  }
  std::cout << "Queue manager " << name << " deleted.\n";
  return kOk;
}

int cmd_list(const std::vector<std::string>& args) {
  if (!args.empty()) return usage();
  std::vector<std::string> names;
  std::error_code ec;
  std::string qmgrs;
  kx::paths::qmgrs_dir(&qmgrs).ok();
  for (const auto& entry : fs::directory_iterator(qmgrs, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory() && valid_qmgr_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string default_name = default_qmgr();
  for (const std::string& name : names) {
    bool running = is_running(name);
    std::cout << name << (name == default_name ? " (default)" : "")
              << (running ? " running" : " stopped");
    if (running) {
      std::string port =
          read_first_line(qmgr_dir(name) + "/" + kx::paths::kPortFile);
      if (!port.empty() && port != "0") std::cout << " port " << port;
    }
    std::cout << "\n";
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "create") return cmd_create(args);
    if (command == "start") return cmd_start(args);
    if (command == "stop") return cmd_stop(args);
    if (command == "delete") return cmd_delete(args);
    if (command == "list") return cmd_list(args);
  } catch (const std::exception& e) {
    return error(kFailed, e.what());
  }
  return usage();
}
