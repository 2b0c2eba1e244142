// Creating, running and repairing a queue manager: what `kxqm create`,
// `kxqm start` and `kxqm repair` do, usable from any program.
//
// Thread-safety: the functions may be called from any thread, except
// run_queue_manager (see there).
#ifndef KX_QMGR_QMGR_H
#define KX_QMGR_QMGR_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/status.h"

namespace kx::qmgr {

struct RunOptions {
  std::string name;
  bool tcp = true;                   // listen on TCP as well as the socket
  std::string host = "127.0.0.1";    // TCP listener address
  int port = address::kDefaultPort;  // 0 picks a free port
  // The TCP listener's certificate chain and private key (PEM files); both
  // empty: it speaks plaintext. See security::TlsContext::server.
  std::string tls_cert;
  std::string tls_key;
  // Listen in plaintext on an address that is not loopback. Without it,
  // such a listener needs TLS (see check_exposure).
  bool insecure_plaintext = false;
  // The bounds it runs within (settings::Bounds has their meanings and
  // defaults; Server::Limits takes them, the rest as the environment sets
  // them). An orderly stop (SIGTERM) waits at most bounds.quiesce_grace_ms
  // for connections to end; a SIGTERM sent with sigqueue carries its own
  // wait in sival_int (milliseconds, what `kxqm stop --wait` asks for).
  settings::Bounds bounds;
  // Called once, from the thread that called run_queue_manager, when the
  // queue manager begins to stop (kxqm tells systemd). May be empty.
  std::function<void()> stopping;
};

// Stores in *dir the directory of the existing queue manager `name`:
// KX_HOME/qmgrs/NAME, a directory (not a symbolic link) directly under
// KX_HOME/qmgrs that this user may enter. Fails with
// KXRC_Q_MGR_NAME_ERROR when the name is not valid, there is no usable
// home, or no such queue manager exists ("queue manager NAME does not
// exist"); KXRC_NOT_AUTHORIZED when this user may not look ("permission
// denied: DIR (owned by USER, mode 0700)"), or when KX_HOME, its qmgrs or
// the queue manager's directory belongs to another account or may be
// written by group or others (paths::check_home_dirs); KXRC_UNEXPECTED_ERROR
// when the name is taken by something that is not a queue manager's
// directory.
Status find_queue_manager(const std::string& name, std::string* dir);

enum class State {
  stopped,           // not running; it stopped cleanly (or never ran)
  running,           // a process holds its lock
  ended_abnormally,  // not running, and its last run did not stop cleanly
};

// The state of the queue manager in `dir` (from find_queue_manager), and
// in *pid the process id its pid file names (0 when there is none). A
// running queue manager holds KX_HOME/qmgrs/NAME/qmgr.lock and removes its
// pid file as it stops; a pid file left without the lock held means the
// process ended without stopping (killed, crashed, machine lost power).
// Fails when the files cannot be read (KXRC_NOT_AUTHORIZED for a
// permission problem).
Status queue_manager_state(const std::string& dir, State* state, pid_t* pid);

// Creates KX_HOME/qmgrs/NAME (mode 0700) with its database, the queue
// manager's attributes, the system queues and its settings file. Fails
// (leaving nothing behind) when the name is invalid (KXRC_Q_MGR_NAME_ERROR),
// the queue manager exists (KXRC_OBJECT_ALREADY_EXISTS), this user may not
// create it or KX_HOME or qmgrs could be changed by another account
// (KXRC_NOT_AUTHORIZED, paths::check_home_dirs), or the files cannot be
// made.
Status create_queue_manager(const std::string& name,
                            const settings::Settings& settings);

// Resets the system queues of the stopped queue manager `name` to their
// defaults (every attribute: type, description, depth and length limits,
// default priority and persistence, put and get) and re-creates those that
// are missing; their messages are kept. One line per queue that changed is
// appended to *changes ("SYSTEM.ADMIN.COMMAND.QUEUE: PUT(DISABLED) ->
// PUT(ENABLED)", "SYSTEM.KXSC.REPLY.QUEUE: missing, re-created"); none
// when all had their defaults. Holds the queue manager's lock meanwhile,
// so it cannot be started. Fails with KXRC_OBJECT_IN_USE when it is
// running, and as find_queue_manager does.
Status repair_system_queues(const std::string& name,
                            std::vector<std::string>* changes);

// Deletes the stopped queue manager `name`: its directory and everything in
// it, nothing outside (find_queue_manager says where). Holds its lock
// meanwhile, so it cannot be started. Fails with KXRC_OBJECT_IN_USE when it
// is running ("queue manager NAME is running; stop it first"), and as
// find_queue_manager does.
Status delete_queue_manager(const std::string& name);

// True when binding host:port fails because something listens there now
// (bound as the listener binds, with SO_REUSEADDR, so that a port left in
// TIME_WAIT counts as free).
bool port_in_use(const std::string& host, int port);

// Connects to the queue manager `name` in `dir` over its socket and
// disconnects again, waiting at most `timeout_ms` for each answer: ok when
// it accepts a connect. Fails with KXRC_Q_MGR_NOT_AVAILABLE (nothing
// listening, no answer in time), the reason it refused the connect with
// (KXRC_Q_MGR_QUIESCING while it stops), or KXRC_NOT_AUTHORIZED.
Status ping_queue_manager(const std::string& dir, const std::string& name,
                          int timeout_ms);

// True when every address `host` stands for is a loopback address
// (127.0.0.0/8, ::1, or an IPv4-mapped one of those), so that only this
// machine can reach a listener there. False when it cannot be resolved.
bool is_loopback_host(const std::string& host);

// Ok when the TCP listener of `options` may be made as it is: it is off,
// it speaks TLS, it is on loopback, or options.insecure_plaintext says to
// listen in plaintext anyway. Otherwise KXRC_UNEXPECTED_ERROR with a text
// that says what to give instead.
Status check_exposure(const RunOptions& options);

// Checks that `cert` and `key` make a TLS server (both or neither given;
// readable files; the key closed to others and matching the certificate),
// as the queue manager will when it starts. Ok when both are empty.
Status check_tls_files(const std::string& cert, const std::string& key);

// Runs the queue manager `options.name` until it is stopped: SIGTERM
// quiesces (new connects and fail-if-quiescing verbs get 2161; after
// the grace period, or when no connection is left, the rest are broken);
// SIGINT stops at once (connections broken, units of work backed out).
// `ready` is called once with the TCP port (0 without TCP) when the queue
// manager accepts connections and all of its own threads run; `failed` with a
// message when it cannot start (unknown name, already running, a listener that
// check_exposure refuses, TLS files that cannot be used, storage or listener
// failure). Returns the process exit status: 0 after a clean stop, 1 when it
// could not start. The calling thread must be the process's only thread (it
// blocks SIGTERM and SIGINT for every thread it creates).
int run_queue_manager(const RunOptions& options,
                      const std::function<void(int port)>& ready,
                      const std::function<void(const std::string&)>& failed);

}  // namespace kx::qmgr

#endif  // KX_QMGR_QMGR_H
