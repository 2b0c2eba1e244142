// Creating and running a queue manager: what `kxqm create` and `kxqm start`
// do, usable from any program.
#ifndef KX_QMGR_QMGR_H
#define KX_QMGR_QMGR_H

#include <functional>
#include <string>

namespace kx::qmgr {

struct RunOptions {
  std::string name;
  bool tcp = true;                 // listen on TCP as well as the socket
  std::string host = "127.0.0.1";  // TCP listener address
  int port = 1960;                 // 0 picks a free port
  int grace_ms = 10000;            // quiescing lasts at most this long
};

// Creates KX_HOME/qmgrs/NAME (mode 0700) with its database, the queue
// manager's attributes and the system queues. False with *error when the
// name is invalid, the queue manager exists, or the files cannot be made.
bool create_queue_manager(const std::string& name, std::string* error);

// Runs the queue manager `options.name` until it is stopped: SIGTERM
// quiesces (new connects and fail-if-quiescing verbs get 2161; after
// options.grace_ms, or when no connection is left, the rest are broken);
// SIGINT stops at once (connections broken, units of work backed out).
// `ready` is called once with the TCP port (0 without TCP) when the queue
// manager accepts connections; `failed` with a message when it cannot start
// (unknown name, already running, storage or listener failure). Returns the
// process exit status: 0 after a clean stop, 1 when it could not start.
// The calling thread must be the process's only thread (it blocks SIGTERM
// and SIGINT for every thread it creates).
int run_queue_manager(const RunOptions& options,
                      const std::function<void(int port)>& ready,
                      const std::function<void(const std::string&)>& failed);

}  // namespace kx::qmgr

#endif  // KX_QMGR_QMGR_H
