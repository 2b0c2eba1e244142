// Running the real kxsc binary from a test: its standard input from a
// string, its standard output and error captured, its exit status.
#ifndef TESTS_COMMAND_KXSC_RUN_H
#define TESTS_COMMAND_KXSC_RUN_H

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file_text.h"

namespace kx::testing {

struct ToolRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// How kxsc runs, beyond its arguments and input.
struct RunOptions {
  // Environment changes in the child: a value sets, nullopt unsets.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Run it in a network namespace of its own (as root only): nothing of
  // this host listens there. `loopback_up` brings its lo up.
  bool own_network = false;
  bool loopback_up = true;
  // Run it as this user and group (as root only); 0: as the caller.
  uid_t user = 0;
  gid_t group = 0;
};

// The exit status of a child that could not set up its network namespace
// or change its user.
constexpr int kNoNamespace = 126;

using kx::test::read_file;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets the loopback interface of this (new) network namespace up.
inline bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Runs `kxsc` with `args`, `input` on its standard input; files for the
// three streams go in `dir` and are removed again.
inline ToolRun run_kxsc(const std::string& kxsc, const std::string& dir,
                        const std::vector<std::string>& args,
                        const std::string& input,
                        const RunOptions& options = {}) {
  const std::string base = dir + "/kxsc." + std::to_string(getpid());
  const std::string in_path = base + ".in", out_path = base + ".out",
                    err_path = base + ".err";
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<std::string> argv_strings = {kxsc};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  ToolRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.own_network && (::unshare(CLONE_NEWNET) != 0 ||
                                (options.loopback_up && !loopback_up()))) {
      _exit(kNoNamespace);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.user != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(options.group) != 0 ||
         ::setuid(options.user) != 0)) {
      _exit(kNoNamespace);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  }
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

}  // namespace kx::testing

#endif  // TESTS_COMMAND_KXSC_RUN_H
