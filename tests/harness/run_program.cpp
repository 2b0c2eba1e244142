/*
 * Spawns a child with its output on a pipe, optionally feeds it input through a second pipe,
 * gathers the output until end of file and then reaps the child. The order matters: input is sent
 * in full before any output is read, and the parent drops its copy of the output's write end
 * before reading. Argument and environment texts are built first and stay alive across the spawn,
 * which receives only pointers into them.
 */
#include "run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace zeph::test {
namespace {

// This process's environment with `settings` in place.
std::vector<std::string> environment_with(
    const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& setting : settings) {
    // The name keeps its '=', so a setting A=1 removes A=0 but not AB=0. Erasing before appending
    // also lets a later setting displace an earlier one.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    for (auto it = env.begin(); it != env.end();) {
      it = it->compare(0, name.size(), name) == 0 ? env.erase(it) : it + 1;
    }
    env.push_back(setting);
  }
  return env;
}

// The pointers borrow from `texts`, which must outlive them and stay unmodified. The closing null
// is the terminator posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// Output is appended, so text already in *output stays in front.
int run_program(const ProgramRun& run, std::string* output) {
  if (run.argv.empty()) return -1;
  std::vector<std::string> argv_text = run.argv;
  std::vector<std::string> env_text = environment_with(run.settings);
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  int fds[2];
  // Close-on-exec removes the original pipe ends from the child, while the dup2 copies survive.
  // Otherwise the child would hold the write end of its own input and never see its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  int in[2] = {-1, -1};
  if (run.input && ::pipe2(in, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (run.input)
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (run.with_stderr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  }
  pid_t child = 0;
  const int rc = run.search_path
                     ? ::posix_spawnp(&child, argv[0], &actions, nullptr,
                                      argv.data(), envp.data())
                     : ::posix_spawn(&child, argv[0], &actions, nullptr,
                                     argv.data(), envp.data());
  // The child has its own copy of the write end now; while this one stayed open, the read loop
  // below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (run.input) {
    ::close(in[0]);
    if (rc == 0) {
      // A program that exits without reading all of it must not end this
      // process with SIGPIPE: the signal is blocked for the write, and one
      // it raised is taken before it is unblocked.
      sigset_t pipe_signal, old;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
      const std::string& text = *run.input;
      size_t sent = 0;
      while (sent < text.size()) {
        const ssize_t n =
            ::write(in[1], text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        // A write error, such as EPIPE from a child that stopped reading, only ends the sending;
        // output and exit status are still collected.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // A zero timeout makes the wait a poll, so it returns at once when no SIGPIPE is pending.
      const timespec none{0, 0};
      while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ::close(in[1]);
  }
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output->append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Exit status 3 gives 3; death by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zeph::test
