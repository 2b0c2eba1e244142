// Running a queue manager: the steps of run_queue_manager, from claiming
// its directory (its lock) through opening its store and users, making its
// listeners and writing its pid and port files, to serving until it is
// stopped and leaving the directory as a clean stop does.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "authenticator.h"
#include "bindings.h"
#include "common/paths.h"
#include "core.h"
#include "qmgr.h"
#include "qmgr_internal.h"
#include "server.h"
#include "store.h"

namespace kx::qmgr {
namespace {

// Writes `text` to `path` through a temporary file renamed over it, so that
// a reader sees the old text or all of the new. False when it cannot.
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

// Removes the pid and port files: the directory as a clean stop leaves it.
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

// The server's bounds, as the settings in `bounds` give them (the rest as
// the environment sets them, or their defaults).
Server::Limits limits_of(const settings::Bounds& bounds) {
  Server::Limits limits = Server::Limits::from_environment();
  limits.quotas.handles = static_cast<size_t>(bounds.max_handles);
  limits.spin_us = bounds.spin_us;
  limits.max_unauthenticated = static_cast<size_t>(bounds.max_unauthenticated);
  limits.max_unauthenticated_per_peer =
      static_cast<size_t>(bounds.max_unauthenticated_per_peer);
  limits.quotas.dynamic_queues = static_cast<size_t>(bounds.max_dynamic_queues);
  limits.max_connections = static_cast<size_t>(bounds.max_connections);
  limits.max_per_peer = static_cast<size_t>(bounds.max_connections_per_peer);
  limits.handshake_ms = bounds.handshake_timeout_ms;
  limits.stall_ms = bounds.frame_stall_timeout_ms;
  limits.dead_peer_ms = bounds.dead_peer_timeout_ms;
  limits.heartbeat_ms = int64_t{bounds.heartbeat_interval} * 1000;
  limits.frame_memory = static_cast<size_t>(bounds.max_frame_memory_mib) << 20;
  return Server::Limits::fitted(limits);
}

// The login guard's delays, as the settings in `bounds` give them.
security::LoginGuardSettings login_settings_of(const settings::Bounds& bounds) {
  security::LoginGuardSettings s = login_guard_settings_from_environment();
  s.throttle.base_delay = std::chrono::milliseconds(bounds.login_delay_ms);
  s.throttle.max_delay = std::chrono::milliseconds(
      std::max(bounds.login_max_delay_ms, bounds.login_delay_ms));
  return s;
}

// Logs the start: how the previous run ended when it did not stop
// (`previous`, its pid; 0 for none), this run's pid and port, and what the
// TCP listener speaks to whom.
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

// What a run holds from its first step to its last. (Destroyed in reverse:
// the core before the store it uses.)
struct Run {
  std::string dir;
  int lock_fd = -1;
  State before = State::stopped;
  pid_t previous = 0;  // the pid of a run that ended without stopping
  std::shared_ptr<const security::TlsContext> tls;
  Authenticator* authenticator = nullptr;
  BindingsPolicy bindings;
  sigset_t signals;
  Store store;
  std::unique_ptr<Core> core;
  Server* server = nullptr;
  int port = 0;
};

// Finds the queue manager, notes how its last run ended, takes its lock and
// makes the TCP listener's security: nothing yet that another process sees.
Status claim_queue_manager(const RunOptions& options, Run* run) {
  Status s = find_queue_manager(options.name, &run->dir);
  if (s.ok()) s = queue_manager_state(run->dir, &run->before, &run->previous);
  if (s.ok()) s = take_lock(run->dir, options.name, &run->lock_fd);
  if (s.ok()) s = tcp_security(options, &run->tls);
  return s;
}

// The users of the store: TCP clients authenticate as them, and local
// accounts of the bindings group hold the roles they grant. Like the
// server, it is never destroyed: connection threads use it to their last
// step. It is opened once the store is brought to its version.
Authenticator* store_users(const RunOptions& options) {
  static Authenticator* authenticator =
      new Authenticator(login_settings_of(options.bounds));
  return authenticator;
}

// Closes the directory to others, allows this process many connections,
// and gives the directory the access the bindings policy grants.
Status prepare_process_and_directory(const RunOptions& options, Run* run) {
  ::chmod(run->dir.c_str(), 0700);
  raise_fd_limit();
  Authenticator* authenticator = run->authenticator = store_users(options);
  const security::RoleLookup role_of = [authenticator](const std::string& user,
                                                       security::Role* out) {
    return authenticator->role_of(user, out);
  };
  Status s = load_bindings_policy(run->dir, role_of, &run->bindings);
  if (s.ok()) s = prepare_directory(run->dir, run->bindings);
  return s;
}

// A new server on `core`, with the bounds, bindings, rights and TLS of this
// run. The server outlives its detached connection threads' last steps, so
// it is never destroyed (the last one made stays reachable from here).
Server* make_server(const RunOptions& options, Run* run) {
  static Server* server = nullptr;
  server = new Server(*run->core, limits_of(options.bounds));
  server->set_bindings_policy(std::move(run->bindings));
  server->check_rights_with(run->authenticator);
  if (run->tls) server->use_tls(run->tls);
  return server;
}

// Opens the store and its users, makes the server and its listeners, and
// starts serving with the pid and port files written.
Status open_and_listen(const RunOptions& options, Run* run) {
  Status s = open_core(run->dir, options.name, &run->store, &run->core);
  if (s.ok()) {
    s = run->authenticator->open(run->dir + "/" + paths::kDatabaseFile,
                                 run->dir + "/" + kUnknownUserKeyFile);
  }
  if (!s.ok()) return s;
  run->core->log_to_journal_if_connected();
  run->server = make_server(options, run);
  s = listen_all(run->server, run->authenticator, run->dir, options,
                 &run->port);
  if (s.ok()) s = start_serving(run->server, run->dir, run->port);
  return s;
}

// Serves until stopped, then leaves the directory as a clean stop does: no
// pid or port file, the lock given back.
void serve_and_stop(const RunOptions& options, Run* run,
                    const std::function<void(int port)>& ready) {
  Core& core = *run->core;
  core.set_tcp_port(run->port);
  log_start(core, options, run->port,
            run->before == State::ended_abnormally ? run->previous : 0);
  const int port = run->port;
  serve_until_stopped(core, run->server, run->signals, options,
                      [&] { ready(port); });
  remove_run_files(run->dir);
  core.log("queue manager " + options.name + " stopped");
  ::close(run->lock_fd);
}

}  // namespace

int run_queue_manager(const RunOptions& options,
                      const std::function<void(int port)>& ready,
                      const std::function<void(const std::string&)>& failed) {
  Run run;
  Status s = claim_queue_manager(options, &run);
  if (s.ok()) s = prepare_process_and_directory(options, &run);
  if (s.ok()) {
    run.signals = block_stop_signals();
    s = open_and_listen(options, &run);
  }
  if (!s.ok()) {
    failed(s.text());
    return 1;
  }
  serve_and_stop(options, &run, ready);
  return 0;
}

}  // namespace kx::qmgr
