// kxqm start: runs the queue manager in the background (returning once it
// accepts connections) or, with --foreground, in this process until it is
// stopped, telling systemd how it is doing.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#ifdef KX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "commands.h"
#include "common/paths.h"
#include "common/settings.h"
#include "home.h"
#include "options.h"
#include "qmgr/qmgr.h"
#include "settings_options.h"

namespace kxqm {
namespace {

namespace fs = std::filesystem;
using kx::qmgr::State;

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

// In the child: leaves the session, gives up the terminal and every other
// descriptor, and runs the queue manager, writing to `report` "OK PORT"
// once it accepts connections or "ERR MESSAGE" when it cannot start.
[[noreturn]] void run_in_child(const kx::qmgr::RunOptions& options,
                               int report) {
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

// The child's report from `fd`: up to its first line, or what it wrote
// before it ended.
std::string read_report(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.find('\n') != std::string::npos) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return text;
}

// Says what the child `pid`'s report `text` means; the exit code.
int report_start(const std::string& text, pid_t pid,
                 const kx::qmgr::RunOptions& options, const std::string& dir) {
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
    run_in_child(options, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  const std::string text = read_report(pipe_fds[0]);
  ::close(pipe_fds[0]);
  return report_start(text, pid, options, dir);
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
  options.bounds = settings.bounds;
  return options;
}

}  // namespace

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

}  // namespace kxqm
