#include "qmgr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "authenticator.h"
#include "bindings.h"
#include "command/server.h"
#include "common/names.h"
#include "common/paths.h"
#include "core.h"
#include "security/stream.h"
#include "server.h"
#include "store.h"
#include "users_admin.h"
#include "wire/unix_socket.h"
#include "wire/wire.h"

namespace kx::qmgr {
namespace {

Status make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return Status();
  return paths::file_error("cannot create", path, errno);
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

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// Allows many connections: raises the descriptor limit to its maximum.
void raise_fd_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Takes the queue manager's lock (held while it runs, or is repaired).
Status take_lock(const std::string& dir, const std::string& name, int* fd) {
  std::string path = dir + "/" + paths::kLockFile;
  *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (*fd < 0) return paths::file_error("cannot open", path, errno);
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(*fd);
    *fd = -1;
    return Status::error(KXRC_OBJECT_IN_USE,
                         "queue manager " + name + " is already running");
  }
  return Status();
}

// ------------------------------------------------------------ repair

// The system queues as a new queue manager has them. The queue manager's
// core makes them, so they are written down in one place: a core on an
// empty database in memory makes them once more, to be read back.
Status system_queue_defaults(std::vector<admin::QueueDefinition>* out) {
  Store store;
  Status s = store.open(":memory:");
  if (!s.ok()) return s.context("cannot open a store");
  Core core("SYSTEM.DEFAULTS", &store, "/dev/null");
  const Status loaded = core.load();
  if (!loaded.ok()) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        "cannot make the default system queues: " + loaded.text());
  }
  return store.load_queues(out).context(
      "cannot read the default system queues");
}

std::string type_text(admin::QueueType t) {
  return t == admin::QueueType::model ? "QMODEL" : "QLOCAL";
}
std::string enabled_text(bool on) { return on ? "ENABLED" : "DISABLED"; }

// "ATTR(old) -> ATTR(new)" for each attribute of `have` that is not as in
// `want`, in the command language's words.
std::vector<std::string> differences(const admin::QueueDefinition& have,
                                     const admin::QueueDefinition& want) {
  std::vector<std::string> out;
  auto note = [&](const char* attr, const std::string& a,
                  const std::string& b) {
    if (a != b)
      out.push_back(std::string(attr) + "(" + a + ") -> " + attr + "(" + b +
                    ")");
  };
  note("TYPE", type_text(have.type), type_text(want.type));
  note("DESCR", "'" + have.description + "'", "'" + want.description + "'");
  note("MAXDEPTH", std::to_string(have.max_depth),
       std::to_string(want.max_depth));
  note("MAXMSGL", std::to_string(have.max_msg_length),
       std::to_string(want.max_msg_length));
  note("DEFPRTY", std::to_string(have.default_priority),
       std::to_string(want.default_priority));
  note("DEFPSIST", have.default_persistent ? "YES" : "NO",
       want.default_persistent ? "YES" : "NO");
  note("PUT", enabled_text(have.put_enabled), enabled_text(want.put_enabled));
  note("GET", enabled_text(have.get_enabled), enabled_text(want.get_enabled));
  return out;
}

const admin::QueueDefinition* find_named(
    const std::vector<admin::QueueDefinition>& list, const std::string& name) {
  for (const admin::QueueDefinition& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Brings each system queue in `store` to its default; its messages are in
// a table of their own, by queue name, and stay.
Status reset_system_queues(Store* store, std::vector<std::string>* changes) {
  std::vector<admin::QueueDefinition> defaults, current;
  Status s = system_queue_defaults(&defaults);
  if (!s.ok()) return s;
  s = store->load_queues(&current);
  if (!s.ok()) return s.context("cannot read the queue definitions");
  for (admin::QueueDefinition& want : defaults) {
    const admin::QueueDefinition* have = find_named(current, want.name);
    std::string change = want.name + ": missing, re-created";
    want.created = want.altered = timestamp_text();
    if (have != nullptr) {
      std::vector<std::string> diff = differences(*have, want);
      if (diff.empty()) continue;
      change = want.name + ":";
      for (size_t i = 0; i < diff.size(); ++i) {
        change += (i == 0 ? " " : ", ") + diff[i];
      }
      want.created = have->created;
    }
    s = store->save_queue(want);
    if (!s.ok()) return s.context("cannot store " + want.name);
    changes->push_back(change);
  }
  return Status();
}

// ------------------------------------------------------------ running

// SIGTERM asks for a quiesced stop, SIGINT for an immediate one, SIGHUP
// for the log file to be opened again (after rotation),
// users_changed_signal() for the connections whose users' rights ended to
// be ended (kxqm user, after a change; users_admin.h); a thread of its own
// takes them, and SIGUSR2 tells it to finish.
struct StopRequests {
  std::atomic<bool> quiesce{false};
  std::atomic<bool> immediate{false};
  std::atomic<int> grace_ms{0};
};

// Ends the connections whose users' rights ended, then answers the sender
// (kxqm user, which waits for it) with the same signal. The sender is held
// by a pidfd taken at once, while it waits, so that the answer never
// reaches a process that took its number since.
// (Through syscall(): the C library's wrappers are not declared for C++ in
// every version this builds with.)
void end_sessions_and_answer(const siginfo_t& info, int sig, Server* server) {
  const int sender =
      info.si_code == SI_QUEUE && info.si_pid > 0
          ? static_cast<int>(::syscall(SYS_pidfd_open, info.si_pid, 0))
          : -1;
  server->end_sessions_without_rights();
  if (sender < 0) return;
  (void)::syscall(SYS_pidfd_send_signal, sender, sig, nullptr, 0);
  ::close(sender);
}

void wait_for_signals(const sigset_t& set, StopRequests* requests,
                      Server* server, Core* core, std::atomic<bool>* any) {
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    if (sig == SIGUSR2) return;
    if (sig == SIGHUP) {
      core->reopen_log();
      continue;
    }
    if (sig == users_changed_signal()) {
      end_sessions_and_answer(info, sig, server);
      continue;
    }
    if (sig == SIGINT) requests->immediate = true;
    // kxqm stop says how long to wait; a plain kill leaves the default.
    if (sig == SIGTERM && info.si_code == SI_QUEUE &&
        info.si_value.sival_int >= 0) {
      requests->grace_ms = info.si_value.sival_int;
    }
    requests->quiesce = true;
    *any = true;
    server->notify();
  }
}

std::string host_port(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The running queue manager of this KX_HOME, other than `self`, that
// listens on `port`; "" when none does.
std::string queue_manager_on(int port, const std::string& self) {
  std::string qmgrs;
  if (!paths::qmgrs_dir(&qmgrs).ok()) return "";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(qmgrs, ec)) {
    std::string name = entry.path().filename().string();
    State state = State::stopped;
    pid_t pid = 0;
    if (name == self || !names::valid_qmgr_name(name) ||
        !queue_manager_state(entry.path().string(), &state, &pid).ok() ||
        state != State::running) {
      continue;
    }
    std::string recorded =
        first_line(entry.path().string() + "/" + paths::kPortFile);
    if (recorded == std::to_string(port)) return name;
  }
  return "";
}

// Why the TCP listener could not be made, in an administrator's words.
std::string listen_failure(const RunOptions& o, const std::string& error) {
  if (o.port == 0 || !port_in_use(o.host, o.port)) return error;
  std::string owner = queue_manager_on(o.port, o.name);
  return "cannot listen on " + host_port(o.host, o.port) + ": port " +
         std::to_string(o.port) + " is in use" +
         (owner.empty() ? "" : " (queue manager " + owner + " listens there)") +
         "; give " + o.name + " a port of its own with kxqm set " + o.name +
         " --port N";
}

Status listen_all(Server* server, Authenticator* authenticator,
                  const std::string& dir, const RunOptions& options,
                  int* port) {
  Status listening = server->listen_unix(dir + "/" + paths::kSocketFile);
  if (!listening.ok()) return listening;
  *port = 0;
  if (!options.tcp) return Status();
  // TCP clients authenticate as users of the store (authenticator.h).
  server->require_authentication(authenticator);
  listening = server->listen_tcp(options.host, options.port, port);
  if (!listening.ok()) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         listen_failure(options, listening.text()));
  }
  return Status();
}

void remove_run_files(const std::string& dir) {
  ::unlink((dir + "/" + paths::kPortFile).c_str());
  ::unlink((dir + "/" + paths::kPidFile).c_str());
}

// Writes the pid and port files and starts serving; on failure nothing of
// this run is left that would make it look as if it had ended abnormally.
Status start_serving(Server* server, const std::string& dir, int port) {
  std::string pid_file = dir + "/" + paths::kPidFile;
  const bool written =
      write_file(pid_file, std::to_string(::getpid()) + "\n") &&
      write_file(dir + "/" + paths::kPortFile, std::to_string(port) + "\n");
  const Status started = written ? server->start()
                                 : Status::error(KXRC_UNEXPECTED_ERROR,
                                                 "cannot write " + pid_file);
  if (!started.ok()) remove_run_files(dir);
  return started;
}

// Opens the store and loads the queue manager from it.
Status open_core(const std::string& dir, const std::string& name, Store* store,
                 std::unique_ptr<Core>* core) {
  const Status opened = store->open(dir + "/" + paths::kDatabaseFile);
  if (!opened.ok()) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "cannot open the database: " + opened.text());
  }
  *core = std::make_unique<Core>(name, store, dir + "/" + paths::kLogFile);
  const Status loaded = (*core)->load();
  if (!loaded.ok()) return Status::error(KXRC_UNEXPECTED_ERROR, loaded.text());
  return Status();
}

bool is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) ||
         (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The TLS context of the TCP listener (null when it speaks plaintext),
// once its exposure is allowed.
Status tcp_security(const RunOptions& o,
                    std::shared_ptr<const security::TlsContext>* tls) {
  Status s = check_exposure(o);
  if (!s.ok() || !o.tcp) return s;
  settings::Settings files;
  files.tls_cert = o.tls_cert;
  files.tls_key = o.tls_key;
  s = settings::tls_complete(files);
  if (!s.ok() || o.tls_cert.empty()) return s;
  std::unique_ptr<security::TlsContext> context;
  s = security::TlsContext::server(o.tls_cert, o.tls_key, &context);
  if (s.ok()) *tls = std::move(context);
  return s;
}

void log_start(Core& core, const RunOptions& options, int port,
               pid_t previous) {
  if (previous > 0) {
    core.log("the previous run (pid " + std::to_string(previous) +
             ") ended without stopping; recovered from the store");
  }
  core.log("queue manager " + options.name + " started, pid " +
           std::to_string(::getpid()) + ", port " + std::to_string(port));
  if (options.tcp) {
    core.log("TCP listener on " + options.host + " port " +
             std::to_string(port) +
             "; TCP clients authenticate as users of the queue manager");
    if (!options.tls_cert.empty()) {
      core.log("TCP listener speaks TLS (1.2 at least) with the certificate " +
               options.tls_cert);
    } else if (!is_loopback_host(options.host)) {
      core.log(
          "TCP listener on an address that is not loopback, without "
          "TLS (--insecure-plaintext): commands and messages cross the "
          "network in plaintext");
    }
  }
}

// Serves until a stop request, then quiesces (unless told to stop at once)
// and ends every connection. Calls `ready` once the queue manager's own
// threads all run: whoever sees it started sees it as it stays while idle
// (its thread count included).
void serve_until_stopped(Core& core, Server* server, const sigset_t& set,
                         const RunOptions& options,
                         const std::function<void()>& ready) {
  StopRequests requests;
  requests.grace_ms = options.grace_ms;
  std::atomic<bool> signalled{false};
  std::thread signals(
      [&] { wait_for_signals(set, &requests, server, &core, &signalled); });
  std::thread command_server([&core] { kx::command::serve(core); });
  ready();

  // Wait for a stop request (the interrupt flag wakes this wait).
  server->wait_for_flag(signalled);
  if (options.stopping) options.stopping();
  if (!requests.immediate) {
    core.log("quiescing, at most " + std::to_string(requests.grace_ms) + " ms");
    core.begin_quiesce();
    server->close_pooled();
    server->wait_for_no_connections(requests.grace_ms, &requests.immediate);
  }
  core.log(requests.immediate ? "stopping now" : "stopping");
  core.begin_quiesce();
  server->shutdown();
  core.stop();
  command_server.join();
  pthread_kill(signals.native_handle(), SIGUSR2);
  signals.join();
}

sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, users_changed_signal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

}  // namespace

bool port_in_use(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints,
                    &list) != 0) {
    return false;
  }
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, 0);
  bool in_use = false;
  if (fd >= 0) {
    // As the listener binds, so that a port left in TIME_WAIT is free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    in_use =
        ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 && errno == EADDRINUSE;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return in_use;
}

bool is_loopback_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool all = list != nullptr;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    all = all && is_loopback(a->ai_addr);
  }
  ::freeaddrinfo(list);
  return all;
}

Status check_exposure(const RunOptions& options) {
  if (!options.tcp || !options.tls_cert.empty() || options.insecure_plaintext ||
      is_loopback_host(options.host)) {
    return Status();
  }
  return Status::error(
      KXRC_UNEXPECTED_ERROR,
      "refusing to listen on " + options.host +
          " without TLS: it is not a loopback address, so commands and "
          "messages would cross the network in plaintext; give --tls-cert "
          "FILE and --tls-key FILE, or --insecure-plaintext to listen in "
          "plaintext all the same");
}

Status check_tls_files(const std::string& cert, const std::string& key) {
  RunOptions options;
  options.tls_cert = cert;
  options.tls_key = key;
  std::shared_ptr<const security::TlsContext> tls;
  return tcp_security(options, &tls);
}

Status find_queue_manager(const std::string& name, std::string* dir) {
  std::string path, qmgrs;
  Status s = paths::qmgr_dir(name, &path);
  if (!s.ok() || !(s = paths::qmgrs_dir(&qmgrs)).ok() ||
      !(s = paths::check_home_dirs(name, false)).ok()) {
    return s;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Status::error(KXRC_Q_MGR_NAME_ERROR,
                           "queue manager " + name + " does not exist");
    }
    return paths::file_error("cannot look at", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        path +
            (S_ISLNK(st.st_mode) ? " is a symbolic link"
                                 : " is not a directory") +
            ", not a queue manager's directory: kxqm acts only on "
            "directories in " +
            qmgrs);
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return paths::file_error("cannot enter", path, errno);
  }
  // The name rule and lstat keep it one directory below qmgrs; the
  // resolved path says so once more.
  std::string resolved = real_path(path);
  if (resolved.empty() || resolved != real_path(qmgrs) + "/" + name) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         path + " does not resolve to a directory in " + qmgrs);
  }
  *dir = path;
  return Status();
}

Status queue_manager_state(const std::string& dir, State* state, pid_t* pid) {
  std::string pid_path = dir + "/" + paths::kPidFile;
  std::string lock_path = dir + "/" + paths::kLockFile;
  struct stat st;
  bool has_pid = ::stat(pid_path.c_str(), &st) == 0;
  if (!has_pid && errno != ENOENT) {
    return paths::file_error("cannot look at", pid_path, errno);
  }
  *pid =
      has_pid ? static_cast<pid_t>(std::atol(first_line(pid_path).c_str())) : 0;
  bool held = false;
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) {
    return paths::file_error("cannot open", lock_path, errno);
  }
  if (fd >= 0) {
    held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
  }
  *state = held      ? State::running
           : has_pid ? State::ended_abnormally
                     : State::stopped;
  return Status();
}

namespace {

// Removes the settings file of the queue manager in `dir` when it is kept
// elsewhere (the service's, under its settings directory); the rest goes
// with the directory.
void remove_settings_file(const std::string& dir) {
  const std::string file = paths::settings_file(dir);
  if (file != dir + "/" + paths::kSettingsFile) ::unlink(file.c_str());
}

}  // namespace

Status create_queue_manager(const std::string& name,
                            const settings::Settings& settings) {
  std::string home, qmgrs, dir;
  Status s = paths::qmgr_dir(name, &dir);
  if (!s.ok() || !(s = paths::kx_home(&home)).ok() ||
      !(s = paths::qmgrs_dir(&qmgrs)).ok() ||
      !(s = paths::check_home_dirs(name, false)).ok() ||
      !(s = make_dir(home)).ok() || !(s = make_dir(qmgrs)).ok()) {
    return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return errno == EEXIST
               ? Status::error(KXRC_OBJECT_ALREADY_EXISTS,
                               "queue manager " + name + " already exists")
               : paths::file_error("cannot create", dir, errno);
  }
  {
    Store store;
    std::unique_ptr<Core> core;
    s = open_core(dir, name, &store, &core);
    if (s.ok() && !store.save_attribute("name", name).ok()) {
      s = Status::error(KXRC_UNEXPECTED_ERROR,
                        "cannot store the queue manager");
    }
    if (s.ok()) {
      s = settings::save(paths::settings_file(dir), settings,
                         "Settings of queue manager " + name);
    }
    if (s.ok()) core->log("queue manager " + name + " created");
  }
  if (!s.ok()) {
    // Leave nothing half made behind.
    remove_settings_file(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return s;
}

namespace {

// Finds queue manager `name` and takes its lock, which only a stopped one
// gives: for the work that must not race a start.
Status lock_stopped_queue_manager(const std::string& name, std::string* dir,
                                  int* lock_fd) {
  Status s = find_queue_manager(name, dir);
  if (!s.ok()) return s;
  s = take_lock(*dir, name, lock_fd);
  if (s.reason() == KXRC_OBJECT_IN_USE) {
    return Status::error(KXRC_OBJECT_IN_USE, "queue manager " + name +
                                                 " is running; stop it first");
  }
  return s;
}

}  // namespace

Status repair_system_queues(const std::string& name,
                            std::vector<std::string>* changes) {
  std::string dir;
  int lock_fd = -1;
  Status s = lock_stopped_queue_manager(name, &dir, &lock_fd);
  if (!s.ok()) return s;
  {
    Store store;
    s = store.open(dir + "/" + paths::kDatabaseFile)
            .context("cannot open the database");
    if (s.ok()) s = reset_system_queues(&store, changes);
  }
  ::close(lock_fd);
  return s;
}

Status delete_queue_manager(const std::string& name) {
  // Holding the lock while the files go keeps a start from racing in.
  std::string dir;
  int lock_fd = -1;
  Status s = lock_stopped_queue_manager(name, &dir, &lock_fd);
  if (!s.ok()) return s;
  // remove_all removes a symbolic link inside the directory, never what it
  // points to.
  remove_settings_file(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ::close(lock_fd);
  if (ec) return paths::file_error("cannot delete", dir, ec.value());
  return Status();
}

Status ping_queue_manager(const std::string& dir, const std::string& name,
                          int timeout_ms) {
  const std::string path = dir + "/" + paths::kSocketFile;
  const wire::UnixAddress address(dir, paths::kSocketFile);
  if (address.error() != 0) {
    return paths::file_error("cannot open", dir, address.error());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         std::string("socket: ") + std::strerror(errno));
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  wire::prepare_socket(fd, false);
  int rc;
  do {
    rc = ::connect(fd, address.get(), address.size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EACCES) return paths::file_error("cannot connect to", path, err);
    return Status::error(
        KXRC_Q_MGR_NOT_AVAILABLE,
        "nothing listening at " + path + " (" + std::strerror(err) + ")");
  }
  wire::ConnRequest request;
  names::to_field(name, request.qmgr_name, sizeof request.qmgr_name, ' ');
  request.program = "kxqm";
  request.pid = static_cast<int32_t>(::getpid());
  wire::FrameReader reader(fd);
  wire::Header header;
  std::string payload;
  wire::ConnReply reply;
  Status result = Status::error(
      KXRC_Q_MGR_NOT_AVAILABLE,
      "no answer to a connect within " + std::to_string(timeout_ms) + " ms");
  const bool answered =
      wire::send_frame(fd, wire::encode(1, request)).ok() &&
      reader.read(&header, &payload).frame() &&
      header.opcode ==
          (static_cast<uint16_t>(wire::Opcode::conn) | wire::kReplyBit);
  reply.version = header.version;
  if (answered && wire::decode(payload, &reply).ok()) {
    result = reply.cc == KXCC_OK
                 ? Status()
                 : Status::error(reply.rc, "a connect is refused with reason " +
                                               std::to_string(reply.rc));
    if (result.ok()) {
      // Disconnects as any application would, so nothing is logged as a
      // peer that went away.
      if (wire::send_frame(fd, wire::encode_empty(wire::Opcode::disc, 2))
              .ok()) {
        (void)reader.read(&header, &payload);
      }
    }
  }
  ::close(fd);
  return result;
}

namespace {

// The server's bounds, as the settings in `options` give them (the rest as
// the environment sets them, or their defaults).
Server::Limits limits_of(const RunOptions& options) {
  Server::Limits limits = Server::Limits::from_environment();
  limits.quotas.handles = static_cast<size_t>(options.max_handles);
  limits.spin_us = options.spin_us;
  limits.max_unauthenticated = static_cast<size_t>(options.max_unauthenticated);
  limits.max_unauthenticated_per_peer =
      static_cast<size_t>(options.max_unauthenticated_per_peer);
  limits.quotas.dynamic_queues =
      static_cast<size_t>(options.max_dynamic_queues);
  limits.max_connections = static_cast<size_t>(options.max_connections);
  limits.max_per_peer = static_cast<size_t>(options.max_connections_per_peer);
  limits.handshake_ms = options.handshake_timeout_ms;
  limits.stall_ms = options.frame_stall_timeout_ms;
  limits.dead_peer_ms = options.dead_peer_timeout_ms;
  limits.heartbeat_ms = options.heartbeat_ms;
  limits.frame_memory = static_cast<size_t>(options.max_frame_memory_mib) << 20;
  return Server::Limits::fitted(limits);
}

}  // namespace

namespace {

// The login guard's delays, as the settings in `options` give them.
security::LoginGuardSettings login_settings_of(const RunOptions& options) {
  security::LoginGuardSettings s = login_guard_settings_from_environment();
  s.throttle.base_delay = std::chrono::milliseconds(options.login_delay_ms);
  s.throttle.max_delay = std::chrono::milliseconds(
      std::max(options.login_max_delay_ms, options.login_delay_ms));
  return s;
}

}  // namespace

int run_queue_manager(const RunOptions& options,
                      const std::function<void(int port)>& ready,
                      const std::function<void(const std::string&)>& failed) {
  const std::string& name = options.name;
  std::string dir;
  int lock_fd = -1;
  State before = State::stopped;
  pid_t previous = 0;
  Status s = find_queue_manager(name, &dir);
  if (s.ok()) s = queue_manager_state(dir, &before, &previous);
  if (s.ok()) s = take_lock(dir, name, &lock_fd);
  std::shared_ptr<const security::TlsContext> tls;
  if (s.ok()) s = tcp_security(options, &tls);
  if (!s.ok()) {
    failed(s.text());
    return 1;
  }
  ::chmod(dir.c_str(), 0700);
  raise_fd_limit();
  // The users of the store: TCP clients authenticate as them, and local
  // accounts of the bindings group hold the roles they grant. Like the
  // server, it is never destroyed: connection threads use it to their last
  // step. It is opened once the store is brought to its version.
  static Authenticator* authenticator =
      new Authenticator(login_settings_of(options));
  const security::RoleLookup role_of = [](const std::string& user,
                                          security::Role* out) {
    return authenticator->role_of(user, out);
  };
  BindingsPolicy bindings;
  s = load_bindings_policy(dir, role_of, &bindings);
  if (s.ok()) s = prepare_directory(dir, bindings);
  if (!s.ok()) {
    failed(s.text());
    return 1;
  }
  sigset_t set = block_stop_signals();

  Store store;
  std::unique_ptr<Core> core;
  s = open_core(dir, name, &store, &core);
  if (s.ok()) {
    s = authenticator->open(dir + "/" + paths::kDatabaseFile,
                            dir + "/" + kUnknownUserKeyFile);
  }
  // The server outlives its detached connection threads' last steps, so it
  // is never destroyed.
  static Server* server = nullptr;
  int port = 0;
  if (s.ok()) {
    core->log_to_journal_if_connected();
    Server::Limits limits = limits_of(options);
    server = new Server(*core, limits);
    server->set_bindings_policy(std::move(bindings));
    server->check_rights_with(authenticator);
    if (tls) server->use_tls(tls);
    s = listen_all(server, authenticator, dir, options, &port);
  }
  if (s.ok()) s = start_serving(server, dir, port);
  if (!s.ok()) {
    failed(s.text());
    return 1;
  }
  core->set_tcp_port(port);
  log_start(*core, options, port,
            before == State::ended_abnormally ? previous : 0);
  serve_until_stopped(*core, server, set, options, [&] { ready(port); });
  remove_run_files(dir);
  core->log("queue manager " + name + " stopped");
  ::close(lock_fd);
  return 0;
}

}  // namespace kx::qmgr
