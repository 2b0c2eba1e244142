// The wait for a stop: the thread that takes the queue manager's signals
// (a quiesced or immediate stop, the log reopened, the sessions of users
// whose rights ended), and the orderly stop that follows a request.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "command/server.h"
#include "qmgr.h"
#include "qmgr_internal.h"
#include "users_admin.h"

namespace kx::qmgr {
namespace {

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

}  // namespace

void serve_until_stopped(Core& core, Server* server, const sigset_t& set,
                         const RunOptions& options,
                         const std::function<void()>& ready) {
  StopRequests requests;
  requests.grace_ms = options.bounds.quiesce_grace_ms;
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

}  // namespace kx::qmgr
