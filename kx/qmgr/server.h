// The queue manager's listeners and connections: a Unix-domain socket for
// the server bindings and a TCP listener for clients, one thread per
// connection, and a watcher that notices a peer that goes away while its
// connection waits in a get.
//
// Thread-safety: start, shutdown and the wait functions are called by the
// queue manager's main thread; everything else runs on the server's threads.
#ifndef KX_QMGR_SERVER_H
#define KX_QMGR_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core.h"

namespace kx::qmgr {

class Server {
 public:
  explicit Server(Core& core);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the Unix-domain socket at `path` (mode 0600). False with
  // *error on failure.
  bool listen_unix(const std::string& path, std::string* error);
  // Listens on host:port (port 0 picks a free one); *bound_port receives
  // the port. False with *error on failure.
  bool listen_tcp(const std::string& host, int port, int* bound_port,
                  std::string* error);
  // Starts accepting on every listener. False with *error on failure.
  bool start(std::string* error);

  // Waits until no connection is left or `deadline_ms` (steady clock,
  // milliseconds from now; -1 forever) has passed, or `interrupt` is set
  // (checked whenever notify() is called). True when none is left.
  bool wait_for_no_connections(int64_t deadline_ms,
                               const std::atomic<bool>* interrupt);
  // Waits until `flag` is set (checked whenever notify() is called).
  void wait_for_flag(const std::atomic<bool>& flag);
  // Wakes the waits above to re-check their flags.
  void notify();
  // Breaks every connection: its socket is shut down, a get it waits in is
  // woken, and its unit of work is backed out by its own thread.
  void break_all();
  // Stops the listeners and the watcher; waits for connections to end.
  void shutdown();

 private:
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    bool tcp = false;
    std::string peer;  // for the log
    Session session;
  };

  // What a server thread does next: serve a connection, or accept on a
  // listener.
  struct Task {
    std::shared_ptr<Connection> connection;
    int listen_fd = -1;
    bool tcp = false;
    static Task serving(std::shared_ptr<Connection> c) {
      return Task{std::move(c), -1, false};
    }
    static Task accepting(int fd, bool on_tcp) {
      return Task{nullptr, fd, on_tcp};
    }
  };
  std::shared_ptr<Connection> accept_until_handed(int listen_fd, bool tcp);
  std::shared_ptr<Connection> accept_one(int listen_fd, bool tcp);
  // Starts a detached server thread with `task`; false when none could be.
  bool start_thread(const Task& task);
  // A server thread: carries out its task, then waits a while for another
  // before it ends.
  void work(Task task);
  void watch_loop();
  void serve(std::shared_ptr<Connection> c);
  bool handle_frame(Connection& c, const wire::Header& h,
                    const std::string& payload, bool* end);
  void finish(const std::shared_ptr<Connection>& c);

  Core& core_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<int, bool>> listeners_;  // fd, tcp
  std::thread watcher_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  // Server threads: how many there are, how many wait for a task, how many
  // accept (or are handed a listener to accept on), and the tasks handed
  // to idle threads and not yet taken.
  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  size_t workers_ = 0;
  size_t idle_workers_ = 0;
  size_t accepting_ = 0;
  std::deque<Task> handed_;
  std::string unix_path_;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_SERVER_H
