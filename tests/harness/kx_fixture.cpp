#include "kx_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "run_program.h"

namespace kx::test {
namespace {

std::string qmgr_file(const std::string& home, const std::string& name,
                      const char* file) {
  return home + "/qmgrs/" + name + "/" + file;
}

// Gives an empty string for a missing or empty file. atol and atoi turn that into 0, which the
// callers take as no process or no port.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool qmgr_running(const std::string& home, const std::string& name) {
  std::string path = qmgr_file(home, name, "qmgr.lock");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared, non-blocking request fails with EWOULDBLOCK while another process holds the lock
  // exclusively. If it succeeds, nobody does, and closing fd gives the probe's own lock back.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

pid_t qmgr_pid(const std::string& home, const std::string& name) {
  return static_cast<pid_t>(
      std::atol(first_line(qmgr_file(home, name, "qmgr.pid")).c_str()));
}

// The queue manager's process is our child (this process is a subreaper,
// see the constructor): collect it once it has ended, so that no zombie is
// left. Does nothing for a process that is not our child.
void reap(pid_t p) {
  // waitpid takes 0 and negative numbers as process groups or as any child, so a missing pid must
  // stop here.
  if (p <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(p, &status, WNOHANG);
    // waitpid gives 0 while the child still runs, which leads to another round. An error other
    // than EINTR, such as ECHILD for a process that is not our child or is already collected, ends
    // the wait.
    if (r == p || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// SIGKILL to the queue manager; returns once its process is gone (its lock
// goes with it, also before it is reaped).
void kill_and_wait(const std::string& home, const std::string& name) {
  pid_t p = qmgr_pid(home, name);
  // kill with pid 0 would signal this process's own group, the test included.
  if (p <= 0) return;
  ::kill(p, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (qmgr_running(home, name) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reap(p);
}

// 24 random bytes as hex: a password no test can guess or find by chance
// in a file.
std::string random_password() {
  unsigned char bytes[24];
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (!random) throw std::runtime_error("cannot read /dev/urandom");
  static const char hex[] = "0123456789abcdef";
  std::string text;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", and 24 bytes make 48
  // characters.
  for (unsigned char b : bytes) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

}  // namespace

std::string kxqm_path() { return KX_TEST_KXQM_PATH; }

QueueManagerFixture::QueueManagerFixture() : QueueManagerFixture(Options()) {}

QueueManagerFixture::QueueManagerFixture(Options options)
    : options_(std::move(options)) {
  // Queue managers started by kxqm leave their session; as a subreaper this
  // process becomes their parent and can collect them after they stop.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  name_field_ = options_.name;
  // Pads with blanks, so "QM1" is followed by 45 of them; a name longer than 48 characters is cut.
  name_field_.resize(48, ' ');
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char pattern[] = "/tmp/kxtest.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  home_ = pattern;
  password_ = random_password();
  const std::string password_line = password_ + "\n";
  std::string output;
  // The chain ends at the first step that fails, so output then holds that step's text for the
  // exception. The password goes through standard input and so stays out of the argument list.
  if (kxqm({"create", options_.name}, &output) != 0 ||
      kxqm({"user", "add", options_.name, kTestUser, "--role", "admin"},
           &output, &password_line) != 0 ||
      !start(&output)) {
    cleanup();
    throw std::runtime_error("cannot start queue manager " + options_.name +
                             ": " + output);
  }
}

QueueManagerFixture::~QueueManagerFixture() { cleanup(); }

void QueueManagerFixture::cleanup() noexcept {
  try {
    // Every queue manager a test started in this KX_HOME, not only ours.
    std::error_code ec;
    // With the error code, a missing qmgrs directory gives an empty loop instead of an exception,
    // as when create itself failed.
    for (const auto& entry :
         std::filesystem::directory_iterator(home_ + "/qmgrs", ec)) {
      std::string name = entry.path().filename().string();
      if (!qmgr_running(home_, name)) continue;
      // Read before the stop, so that reap() below does not depend on the pid file outlasting the
      // process.
      pid_t p = qmgr_pid(home_, name);
      if (kxqm({"stop", name, "--immediate"}) != 0 ||
          qmgr_running(home_, name)) {
        kill_and_wait(home_, name);
      }
      reap(p);
    }
    // Queue managers a test stopped itself have ended too: collect them.
    int status = 0;
    // WNOHANG makes this end at 0 when the remaining children still run, and at -1 when there are
    // none.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (options_.set_environment) {
      for (const Saved& v : saved_) {
        if (v.had) {
          ::setenv(v.name, v.value.c_str(), 1);
        } else {
          ::unsetenv(v.name);
        }
      }
      // Keeps a second call from restoring the variables again.
      options_.set_environment = false;
    }
    if (!home_.empty()) {
      std::error_code remove_error;
      std::filesystem::remove_all(home_, remove_error);
    }
  } catch (...) {
    // Cleanup is best effort; a destructor must not throw.
  }
}

std::string QueueManagerFixture::server() const {
  return "127.0.0.1:" + std::to_string(port_);
}

pid_t QueueManagerFixture::pid() const {
  return static_cast<pid_t>(std::atol(
      first_line(qmgr_file(home_, options_.name, "qmgr.pid")).c_str()));
}

bool QueueManagerFixture::running() const {
  return qmgr_running(home_, options_.name);
}

int QueueManagerFixture::kxqm(const std::vector<std::string>& args,
                              std::string* output,
                              const std::string* input) const {
  zeph::test::ProgramRun run;
  if (input != nullptr) run.input = *input;
  run.argv.push_back(kxqm_path());
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  // Passed with each run, so kxqm finds this home even when the fixture leaves the process
  // environment alone.
  run.settings = {"KX_HOME=" + home_,
                  "KX_QUIESCE_GRACE_MS=" + std::to_string(options_.grace_ms)};
  std::string text;
  const int status = zeph::test::run_program(run, &text);
  // A negative status means that the program did not run at all, so there is no output of its own
  // to report.
  if (status < 0) text = "cannot run " + run.argv[0];
  if (output != nullptr) *output = text;
  return status;
}

bool QueueManagerFixture::start(std::string* output) {
  std::string text;
  // Port 0 leaves the choice to the queue manager; the port it took is read from its file below.
  if (kxqm({"start", options_.name, "--port", "0"}, &text) != 0) {
    if (output != nullptr) *output = text;
    return false;
  }
  port_ =
      std::atoi(first_line(qmgr_file(home_, options_.name, "port")).c_str());
  if (output != nullptr) *output = text;
  set_environment();
  return port_ > 0;
}

void QueueManagerFixture::set_environment() {
  if (!options_.set_environment) return;
  if (!saved_environment_) {
    saved_environment_ = true;
    for (const char* name :
         {"KX_HOME", "KXSERVER", "KXUSER", "KXPASSWORD", "KX_KNOWN_SERVERS"}) {
      Saved v{name};
      const char* value = std::getenv(name);
      v.had = value != nullptr;
      if (value != nullptr) v.value = value;
      saved_.push_back(v);
    }
  }
  ::setenv("KX_HOME", home_.c_str(), 1);
  ::setenv("KXSERVER", server().c_str(), 1);
  ::setenv("KXUSER", kTestUser, 1);
  ::setenv("KXPASSWORD", password_.c_str(), 1);
  // The salts the client remembers stay with this queue manager: ports are
  // used again by later tests' queue managers, whose salts differ.
  ::setenv("KX_KNOWN_SERVERS", (home_ + "/known_servers").c_str(), 1);
}

bool QueueManagerFixture::stop(bool immediate) {
  std::vector<std::string> args{"stop", options_.name};
  if (immediate) args.push_back("--immediate");
  pid_t p = pid();
  bool stopped = kxqm(args) == 0 && !running();
  if (stopped) reap(p);
  return stopped;
}

void QueueManagerFixture::kill_hard() { kill_and_wait(home_, options_.name); }

int QueueManagerFixture::connect_bindings() const {
  const std::string path = home_ + "/qmgrs/" + name() + "/qmgr.sock";
  sockaddr_un addr{};
  // The path needs room for its terminating zero as well, so a path exactly as long as sun_path is
  // refused too.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kx::test
