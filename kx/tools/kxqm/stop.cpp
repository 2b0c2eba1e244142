// kxqm stop: signals the queue manager to stop (at once with --immediate;
// with --wait, the grace period for this stop rides on the signal), then
// waits for its process to end, echoing what it logs meanwhile.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "commands.h"
#include "common/paths.h"
#include "home.h"
#include "options.h"
#include "qmgr/qmgr.h"

namespace kxqm {
namespace {

using kx::qmgr::State;

// `stop` gives up (and kills the process) this long after the wait it
// asked for has passed.
constexpr auto kStopDeadline = std::chrono::minutes(2);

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

// The process id of the running queue manager `name` in `dir` in *pid;
// else the exit code after saying why it cannot be stopped.
int running_pid(const std::string& name, const std::string& dir, pid_t* pid) {
  State state = State::stopped;
  Status s = kx::qmgr::queue_manager_state(dir, &state, pid);
  if (!s.ok()) return fail(s, name);
  if (state != State::running) {
    return error(kNotRunning, "queue manager " + name + " is not running" +
                                  (state == State::ended_abnormally
                                       ? " (its last run ended abnormally)"
                                       : ""));
  }
  if (*pid <= 0) {
    return error(kFailed, "queue manager " + name + " has no process id");
  }
  return kOk;
}

// Sends `pid` the signal for the stop that `o` asks for; kOk, or the exit
// code after saying why it could not.
int send_stop(const Options& o, pid_t pid) {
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
  return kOk;
}

void say_stopping(const Options& o, pid_t pid) {
  std::cout << "Stopping queue manager " << o.name << " (pid " << pid << "): "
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
}

// Waits for the queue manager in `dir` to end, echoing the lines it adds
// to `log` from `offset` on and saying every 5 s that it still waits; kills
// it when it has not ended by the deadline. The exit code.
int wait_for_end(const Options& o, const std::string& dir, pid_t pid,
                 const std::string& log, std::streamoff offset) {
  const std::string& name = o.name;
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

}  // namespace

int cmd_stop(const Options& o) {
  if (int rc = check_form(o, true, "iw")) return rc;
  std::string dir;
  if (int rc = locate(o.name, &dir)) return rc;
  pid_t pid = 0;
  if (int rc = running_pid(o.name, dir, &pid)) return rc;
  std::string log = dir + "/" + kx::paths::kLogFile;
  struct stat st;
  std::streamoff offset = ::stat(log.c_str(), &st) == 0 ? st.st_size : 0;
  if (int rc = send_stop(o, pid)) return rc;
  say_stopping(o, pid);
  return wait_for_end(o, dir, pid, log, offset);
}

}  // namespace kxqm
