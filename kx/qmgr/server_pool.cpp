// The server's threads: each waits in accept on its listener and serves
// the connection it takes, and the pool keeps one waiting on every listener
// while it serves, lets go of threads idle too long, and counts them so
// that shutdown can wait for the last.
#include <system_error>
#include <thread>

#include "server.h"

namespace kx::qmgr {

bool Server::start_thread(size_t listener) {
  {
    MutexLock lock(pool_mutex_);
    ++workers_;
    ++accepting_;
    ++waiting_[listener];
  }
  try {
    std::thread([this, listener] { work(listener); }).detach();
    return true;
  } catch (const std::system_error&) {
    MutexLock lock(pool_mutex_);
    --workers_;
    --accepting_;
    --waiting_[listener];
    pool_changed_.notify_all();
    return false;
  }
}

bool Server::count_out_if_leaving(size_t listener, bool idle) {
  MutexLock lock(pool_mutex_);
  if (!stopping_ && !(idle && waiting_[listener] > 1)) return false;
  --waiting_[listener];
  --accepting_;
  --workers_;
  pool_changed_.notify_all();
  return true;
}

bool Server::count_out_of_waiting(size_t listener) {
  MutexLock lock(pool_mutex_);
  --waiting_[listener];
  --accepting_;
  return waiting_[listener] == 0 && !stopping_;
}

bool Server::count_back_as_waiting(size_t listener) {
  MutexLock lock(pool_mutex_);
  if (stopping_) {
    --workers_;
    pool_changed_.notify_all();
    return false;
  }
  ++waiting_[listener];
  ++accepting_;
  return true;
}

// Every thread waits for connections itself, in accept on its listener:
// the thread a connect wakes serves that connection, so its first request
// is read with no second thread to wake on the way, and no thread hands
// anything to another. Starting a thread costs more than a short
// connection's whole exchange, so threads stay for the next connection;
// one that has waited kIdleWorkerSeconds in vain leaves, unless it is the
// last on its listener. Threads are detached; shutdown() waits until the
// last has left.
void Server::work(size_t listener) {
  const Listener& l = listeners_[listener];
  for (;;) {
    bool idle = false;
    std::shared_ptr<Connection> c = accept_one(l, &idle);
    if (!c) {
      if (count_out_if_leaving(listener, idle)) return;
      continue;
    }
    // This thread serves the connection: another is to wait meanwhile.
    if (count_out_of_waiting(listener) && !start_thread(listener)) {
      // Nobody else would accept on the listener: the connection goes
      // and this thread goes on accepting.
      core_.log(admin::LogLevel::error, "cannot start a connection thread");
      finish(c);
      c.reset();
    }
    if (c) serve(std::move(c));
    if (!count_back_as_waiting(listener)) return;
  }
}
}  // namespace kx::qmgr
