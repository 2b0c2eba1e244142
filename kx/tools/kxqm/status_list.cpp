// kxqm status: one line (or a JSON object) about one queue manager, its
// state the exit code. kxqm list: a line (or a JSON object) for each queue
// manager of this home.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/paths.h"
#include "home.h"
#include "options.h"
#include "qmgr/qmgr.h"

namespace kxqm {
namespace {

using kx::qmgr::State;

// How long `status` waits for the queue manager's answer to a connect
// unless --wait says otherwise.
constexpr int kStatusWaitMs = 5000;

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

// The line of list about the queue manager `name` in `dir`, from
// describe's exit code `rc` and `line`: "NAME (default) running port N",
// the form list always had.
void print_list_line(const std::string& name, const std::string& dir, int rc,
                     const std::string& line, bool is_default) {
  std::string state = line.substr(name.size() + 1);
  if (rc == kOk) {
    std::string port = read_first_line(dir + "/" + kx::paths::kPortFile);
    state = "running";
    if (!port.empty() && port != "0") state += " port " + port;
  }
  std::cout << name << (is_default ? " (default) " : " ") << state << "\n";
}

}  // namespace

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
    } else {
      print_list_line(name, dir, rc, line, name == default_name);
    }
  }
  if (o.json) std::cout << (names.empty() ? "]\n" : "\n]\n");
  return code;
}

}  // namespace kxqm
