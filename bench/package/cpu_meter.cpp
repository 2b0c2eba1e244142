// Calls a second and processor time a call of one or more REXX loops at
// once, the queue manager's processor time included, over the timed calls
// alone.
//
//   cpu_meter LABEL QM_PID PROCS CALLS COMMAND...
//
// Starts PROCS copies of COMMAND (a ping_loop.rexx run making CALLS timed
// calls; `env` or `taskset` in front is fine: they exec) with
// PING_LOOP_MARKS=1 in their environment. Each copy writes "MARK start" to
// its standard error before its timed calls and "MARK end" after them, and
// then waits for a line on its standard input, so that while this program
// reads the processor clocks (clock_getcpuclockid: every thread of the
// process, those ended included, to the nanosecond) no copy is running its
// calls. The timed part begins when every copy has marked its start and
// ends when every copy has marked its end. Prints
//   RESULT LABEL.rate       calls a second, all copies together, wall clock
//   RESULT LABEL.call       us of wall clock a call (PROCS 1: one call's time)
//   RESULT LABEL.cpu        us of processor time a call, copies and queue
//                           manager together
//   RESULT LABEL.cpu_client us of it in the copies
//   RESULT LABEL.cpu_qm     us of it in the queue manager
// Other standard error of the copies is passed on; their standard output
// (their own RESULT lines) is dropped. Exit status 0 when every copy
// exited 0 after both marks, 1 otherwise, 2 on bad arguments.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Copy {
  pid_t pid = -1;
  int to_stdin = -1;     // write end of its standard input
  int from_stderr = -1;  // read end of its standard error
  std::string pending;   // standard error not yet a whole line
  long long cpu_start = 0;
  long long cpu_end = 0;
};

// The processor time of process `pid` in ns, or -1 when it cannot be read.
long long process_cpu_ns(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long wall_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Starts one copy of `argv` with pipes on its standard input and error and
// its standard output on /dev/null. False (errno set) when it could not.
bool start_copy(char** argv, Copy* copy) {
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(err[1], 2);
    setenv("PING_LOOP_MARKS", "1", 1);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  copy->pid = pid;
  copy->to_stdin = in[1];
  copy->from_stderr = err[0];
  return true;
}

// Reads what copy `c` wrote to its standard error; returns the mark of the
// first whole "MARK ..." line ("start", "end"), "" when there is none yet,
// or "eof" when the copy closed it. Other lines go to our standard error.
std::string read_mark(Copy& c) {
  char buffer[4096];
  const ssize_t n = read(c.from_stderr, buffer, sizeof buffer);
  if (n == 0) return "eof";
  if (n < 0) return errno == EINTR ? "" : "eof";
  c.pending.append(buffer, static_cast<size_t>(n));
  std::string mark;
  size_t eol;
  while (mark.empty() && (eol = c.pending.find('\n')) != std::string::npos) {
    const std::string line = c.pending.substr(0, eol);
    c.pending.erase(0, eol + 1);
    if (line.rfind("MARK ", 0) == 0) {
      mark = line.substr(5);
    } else {
      fprintf(stderr, "%s\n", line.c_str());
    }
  }
  return mark;
}

// Waits until every copy has written `want`; at each copy's mark its
// processor time goes to *at (cpu_start or cpu_end). False when a copy
// ended or wrote another mark first.
bool await_marks(std::vector<Copy>& copies, const char* want,
                 long long Copy::*at) {
  size_t marked = 0;
  std::vector<bool> done(copies.size(), false);
  while (marked < copies.size()) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < copies.size(); ++i) {
      if (done[i]) continue;
      fds.push_back({copies[i].from_stderr, POLLIN, 0});
      which.push_back(i);
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return false;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Copy& c = copies[which[k]];
      const std::string mark = read_mark(c);
      if (mark.empty()) continue;
      if (mark != want) return false;
      c.*at = process_cpu_ns(c.pid);
      done[which[k]] = true;
      ++marked;
    }
  }
  return true;
}

bool release(std::vector<Copy>& copies) {
  for (Copy& c : copies) {
    if (write(c.to_stdin, "go\n", 3) != 3) return false;
  }
  return true;
}

// Waits for every copy; true when each exited 0. Standard error after the
// marks is passed on.
bool reap(std::vector<Copy>& copies) {
  bool ok = true;
  for (Copy& c : copies) {
    close(c.to_stdin);
    while (read_mark(c) != "eof") {
    }
    if (!c.pending.empty()) fprintf(stderr, "%s\n", c.pending.c_str());
    close(c.from_stderr);
    int status = 0;
    if (waitpid(c.pid, &status, 0) != c.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  return ok;
}

void stop_all(std::vector<Copy>& copies) {
  for (Copy& c : copies) {
    if (c.pid > 0) kill(c.pid, SIGTERM);
  }
  reap(copies);
}

void report(const char* label, long long calls, long long wall,
            long long cpu_client, long long cpu_qm) {
  const double n = static_cast<double>(calls);
  printf("RESULT %s.rate %.1f\n", label, n * 1e9 / static_cast<double>(wall));
  printf("RESULT %s.call %.3f\n", label, wall / 1e3 / n);
  printf("RESULT %s.cpu %.3f\n", label, (cpu_client + cpu_qm) / 1e3 / n);
  printf("RESULT %s.cpu_client %.3f\n", label, cpu_client / 1e3 / n);
  printf("RESULT %s.cpu_qm %.3f\n", label, cpu_qm / 1e3 / n);
}

// Runs `procs` copies of `command` through their marks and reports; the
// exit status main returns.
int measure(const char* label, pid_t qm, char** command, size_t procs,
            long calls) {
  std::vector<Copy> copies(procs);
  for (Copy& c : copies) {
    if (!start_copy(command, &c)) {
      perror("cpu_meter: start");
      stop_all(copies);
      return 1;
    }
  }
  if (!await_marks(copies, "start", &Copy::cpu_start)) {
    fprintf(stderr, "cpu_meter: a copy ended before its timed calls\n");
    stop_all(copies);
    return 1;
  }
  const long long qm_start = process_cpu_ns(qm);
  const long long wall_start = wall_ns();
  if (!release(copies) || !await_marks(copies, "end", &Copy::cpu_end)) {
    fprintf(stderr, "cpu_meter: a copy ended during its timed calls\n");
    stop_all(copies);
    return 1;
  }
  const long long wall = wall_ns() - wall_start;
  const long long cpu_qm = process_cpu_ns(qm) - qm_start;
  long long cpu_client = 0;
  for (const Copy& c : copies) cpu_client += c.cpu_end - c.cpu_start;
  if (!release(copies) || !reap(copies)) {
    fprintf(stderr, "cpu_meter: a copy failed\n");
    return 1;
  }
  report(label, static_cast<long long>(procs) * calls, wall, cpu_client,
         cpu_qm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: cpu_meter LABEL QM_PID PROCS CALLS COMMAND...\n");
    return 2;
  }
  const char* label = argv[1];
  const pid_t qm = static_cast<pid_t>(strtol(argv[2], nullptr, 10));
  const long procs = strtol(argv[3], nullptr, 10);
  const long calls = strtol(argv[4], nullptr, 10);
  if (qm <= 0 || process_cpu_ns(qm) < 0 || procs <= 0 || procs > 256 ||
      calls <= 0) {
    fprintf(stderr,
            "cpu_meter: QM_PID a running process, PROCS 1-256, CALLS > 0\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return measure(label, qm, argv + 5, static_cast<size_t>(procs), calls);
}
