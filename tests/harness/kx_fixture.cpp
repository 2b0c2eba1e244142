#include "kx_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kx::test {
namespace {

std::string qmgr_file(const std::string& home, const std::string& name,
                      const char* file) {
  return home + "/qmgrs/" + name + "/" + file;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The environment for kxqm: ours with KX_HOME and KX_QUIESCE_GRACE_MS set.
std::vector<std::string> child_environment(const std::string& home,
                                           int grace_ms) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KX_HOME=", 8) != 0 &&
        std::strncmp(*e, "KX_QUIESCE_GRACE_MS=", 20) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("KX_HOME=" + home);
  env.push_back("KX_QUIESCE_GRACE_MS=" + std::to_string(grace_ms));
  return env;
}

}  // namespace

std::string kxqm_path() { return KX_TEST_KXQM_PATH; }

QueueManagerFixture::QueueManagerFixture() : QueueManagerFixture(Options()) {}

QueueManagerFixture::QueueManagerFixture(Options options)
    : options_(std::move(options)) {
  name_field_ = options_.name;
  name_field_.resize(48, ' ');
  char pattern[] = "/tmp/kxtest.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  home_ = pattern;
  std::string output;
  if (kxqm({"create", options_.name}, &output) != 0 || !start(&output)) {
    cleanup();
    throw std::runtime_error("cannot start queue manager " + options_.name +
                             ": " + output);
  }
}

QueueManagerFixture::~QueueManagerFixture() { cleanup(); }

void QueueManagerFixture::cleanup() noexcept {
  try {
    if (running() && !stop(true)) kill_hard();
    if (options_.set_environment) {
      if (had_home_) {
        ::setenv("KX_HOME", old_home_.c_str(), 1);
      } else {
        ::unsetenv("KX_HOME");
      }
      if (had_server_) {
        ::setenv("KXSERVER", old_server_.c_str(), 1);
      } else {
        ::unsetenv("KXSERVER");
      }
      options_.set_environment = false;
    }
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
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
  std::string path = qmgr_file(home_, options_.name, "qmgr.lock");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int QueueManagerFixture::kxqm(const std::vector<std::string>& args,
                              std::string* output) const {
  std::string path = kxqm_path();
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text =
      child_environment(home_, options_.grace_ms);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t child = 0;
  int rc = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(),
                         envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (output != nullptr) *output = "cannot run " + path;
    return -1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool QueueManagerFixture::start(std::string* output) {
  std::string text;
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
    const char* h = std::getenv("KX_HOME");
    const char* s = std::getenv("KXSERVER");
    had_home_ = h != nullptr;
    had_server_ = s != nullptr;
    if (h != nullptr) old_home_ = h;
    if (s != nullptr) old_server_ = s;
  }
  ::setenv("KX_HOME", home_.c_str(), 1);
  ::setenv("KXSERVER", server().c_str(), 1);
}

bool QueueManagerFixture::stop(bool immediate) {
  std::vector<std::string> args{"stop", options_.name};
  if (immediate) args.push_back("--immediate");
  return kxqm(args) == 0 && !running();
}

void QueueManagerFixture::kill_hard() {
  pid_t p = pid();
  if (p <= 0) return;
  ::kill(p, SIGKILL);
  // The process's lock goes when it is gone (also before it is reaped).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kx::test
