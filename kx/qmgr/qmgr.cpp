#include "qmgr.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "command/server.h"
#include "common/names.h"
#include "common/paths.h"
#include "core.h"
#include "server.h"
#include "store.h"

namespace kx::qmgr {
namespace {

bool make_dir(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  *error = "cannot create " + path + ": " + std::strerror(errno);
  return false;
}

bool write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Allows many connections: raises the descriptor limit to its maximum.
void raise_fd_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// SIGTERM asks for a quiesced stop, SIGINT for an immediate one; a thread
// of its own takes them, and SIGUSR2 tells it to finish.
struct StopRequests {
  std::atomic<bool> quiesce{false};
  std::atomic<bool> immediate{false};
};

void wait_for_signals(const sigset_t& set, StopRequests* requests,
                      Server* server, std::atomic<bool>* any) {
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    if (sig == SIGUSR2) return;
    if (sig == SIGINT) requests->immediate = true;
    requests->quiesce = true;
    *any = true;
    server->notify();
  }
}

}  // namespace

bool create_queue_manager(const std::string& name, std::string* error) {
  if (!names::valid_name(name)) {
    *error = "invalid queue manager name '" + name + "'";
    return false;
  }
  std::string home = paths::kx_home();
  if (!make_dir(home, error) || !make_dir(paths::qmgrs_dir(), error)) {
    return false;
  }
  std::string dir = paths::qmgr_dir(name);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    *error = errno == EEXIST
                 ? "queue manager " + name + " already exists"
                 : "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::string db_error;
  bool made = false;
  {
    Store store;
    if (!store.open(dir + "/" + paths::kDatabaseFile, &db_error)) {
      db_error = "cannot create the database: " + db_error;
    } else {
      Core core(name, &store, dir + "/" + paths::kLogFile);
      made = core.load(&db_error) && store.set_attribute("name", name);
      if (made) core.log("queue manager " + name + " created");
    }
  }
  if (!made) {
    // Leave nothing half made behind.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    *error = db_error.empty() ? "cannot store the queue manager" : db_error;
  }
  return made;
}

int run_queue_manager(const RunOptions& options,
                      const std::function<void(int port)>& ready,
                      const std::function<void(const std::string&)>& failed) {
  const std::string& name = options.name;
  if (!names::valid_name(name)) {
    failed("invalid queue manager name '" + name + "'");
    return 1;
  }
  std::string dir = paths::qmgr_dir(name);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    failed("queue manager " + name + " does not exist");
    return 1;
  }
  ::chmod(dir.c_str(), 0700);
  int lock_fd = ::open((dir + "/" + paths::kLockFile).c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    failed("queue manager " + name + " is already running");
    return 1;
  }
  raise_fd_limit();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Store store;
  std::string error;
  if (!store.open(dir + "/" + paths::kDatabaseFile, &error)) {
    failed("cannot open the database: " + error);
    return 1;
  }
  Core core(name, &store, dir + "/" + paths::kLogFile);
  if (!core.load(&error)) {
    failed(error);
    return 1;
  }
  // The server outlives its detached connection threads' last steps, so it
  // is never destroyed.
  static Server* server = nullptr;
  server = new Server(core);
  int port = 0;
  if (!server->listen_unix(dir + "/" + paths::kSocketFile, &error) ||
      (options.tcp &&
       !server->listen_tcp(options.host, options.port, &port, &error))) {
    failed(error);
    return 1;
  }
  core.set_tcp_port(port);
  std::string port_file = dir + "/" + paths::kPortFile;
  std::string pid_file = dir + "/" + paths::kPidFile;
  if (!write_file(pid_file, std::to_string(::getpid()) + "\n") ||
      !write_file(port_file, std::to_string(port) + "\n") ||
      !server->start(&error)) {
    failed(error.empty() ? "cannot write " + pid_file : error);
    return 1;
  }

  StopRequests requests;
  std::atomic<bool> signalled{false};
  std::thread signals(
      [&] { wait_for_signals(set, &requests, server, &signalled); });
  std::thread command_server([&core] { kx::command::serve(core); });
  core.log("queue manager " + name + " started, pid " +
           std::to_string(::getpid()) + ", port " + std::to_string(port));
  if (options.tcp) {
    // Whoever reaches the listener may connect and claim any user name.
    core.log("TCP listener on " + options.host + " port " +
             std::to_string(port) + "; TCP clients are not authenticated");
  }
  ready(port);

  // Wait for a stop request (the interrupt flag wakes this wait).
  server->wait_for_flag(signalled);
  if (!requests.immediate) {
    core.log("quiescing");
    core.begin_quiesce();
    server->wait_for_no_connections(options.grace_ms, &requests.immediate);
  }
  core.log(requests.immediate ? "stopping now" : "stopping");
  core.begin_quiesce();
  server->shutdown();
  core.stop();
  command_server.join();
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals.join();
  ::unlink(port_file.c_str());
  ::unlink(pid_file.c_str());
  core.log("queue manager " + name + " stopped");
  ::close(lock_fd);
  return 0;
}

}  // namespace kx::qmgr
