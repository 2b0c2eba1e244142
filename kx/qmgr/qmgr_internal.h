// What the source files of qmgr.h share and nothing outside them uses: the
// lock of a queue manager's directory, opening its core, the TCP listener's
// security, its listeners, and the wait for a stop.
#ifndef KX_QMGR_QMGR_INTERNAL_H
#define KX_QMGR_QMGR_INTERNAL_H

#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "authenticator.h"
#include "common/status.h"
#include "core.h"
#include "qmgr.h"
#include "security/stream.h"
#include "server.h"
#include "store.h"

namespace kx::qmgr {

// The first line of the file at `path`; "" when it cannot be read.
std::string first_line(const std::string& path);

// Takes the lock of the queue manager `name` in `dir` into *fd (held while
// it runs, or is repaired or deleted). Fails with KXRC_OBJECT_IN_USE
// ("queue manager NAME is already running") when another process holds it,
// and as paths::file_error says when the lock file cannot be opened; *fd
// is -1 after a failure.
Status take_lock(const std::string& dir, const std::string& name, int* fd);

// Finds queue manager `name` (into *dir) and takes its lock (into
// *lock_fd), which only a stopped one gives: for the work that must not
// race a start. Fails as find_queue_manager does, or with
// KXRC_OBJECT_IN_USE ("queue manager NAME is running; stop it first").
Status lock_stopped_queue_manager(const std::string& name, std::string* dir,
                                  int* lock_fd);

// Opens the database in `dir` into *store and loads the queue manager
// `name` from it into *core, logging to its log file. Fails with
// KXRC_UNEXPECTED_ERROR and the store's or the core's text.
Status open_core(const std::string& dir, const std::string& name, Store* store,
                 std::unique_ptr<Core>* core);

// The TLS context of the TCP listener of `o` into *tls (null when it speaks
// plaintext), once check_exposure allows the listener. Fails as
// check_exposure does, when only one of the files is given, or when they
// do not make a TLS server.
Status tcp_security(const RunOptions& o,
                    std::shared_ptr<const security::TlsContext>* tls);

// Makes the listeners of `server`: the socket in `dir`, and the TCP one
// when `options` asks for it (its clients authenticate with
// `authenticator`), with its port in *port (0 without TCP). Fails as the
// server does for the socket; for the TCP listener with
// KXRC_UNEXPECTED_ERROR, saying, when its port is in use, which queue
// manager listens there and how to give this one another port.
Status listen_all(Server* server, Authenticator* authenticator,
                  const std::string& dir, const RunOptions& options, int* port);

// Blocks, for this thread and every thread it creates later, the signals
// serve_until_stopped takes (SIGTERM, SIGINT, SIGUSR2, SIGHUP and
// users_changed_signal()), ignores SIGPIPE, and returns the blocked set.
sigset_t block_stop_signals();

// Serves until a stop request, then quiesces (unless told to stop at once)
// and ends every connection. Calls `ready` once the queue manager's own
// threads all run: whoever sees it started sees it as it stays while idle
// (its thread count included).
void serve_until_stopped(Core& core, Server* server, const sigset_t& set,
                         const RunOptions& options,
                         const std::function<void()>& ready);

}  // namespace kx::qmgr

#endif  // KX_QMGR_QMGR_INTERNAL_H
