#include "pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "common/locks.h"
#include "process_id.h"

namespace kx::lib {
namespace {

using Clock = std::chrono::steady_clock;

// A program that walks a fleet keeps one transport per queue manager (a
// connection table of dozens of entries); more than this would hold the
// queue managers' connections (and this process's descriptors) for little.
constexpr size_t kMostKept = 64;

class Pool {
 public:
  Pool() {
    // The handlers run in the thread that forks: the pool is locked across
    // the fork so that the child's copy is whole, and the child drops what
    // it inherited.
    pthread_atfork([] { pool().before_fork(); }, [] { pool().after_fork(); },
                   [] { pool().in_child(); });
    std::atexit([] { pool().close_all_at_exit(); });
  }

  static Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: the watcher may run late
    return *p;
  }

  void keep(KeptTransport t, int64_t idle_ms) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (idle_ms <= 0 || exiting_ || !watched()) {
      lock.unlock();
      close_transport(&t);
      return;
    }
    t.pid = this_process();
    t.idle_until = Clock::now() + std::chrono::milliseconds(idle_ms);
    if (kept_.size() >= kMostKept) {
      close_transport(&kept_.front());
      kept_.erase(kept_.begin());
    }
    kept_.push_back(std::move(t));
  }

  bool take(const std::string& key, KeptTransport* out) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const pid_t self = this_process();
    for (size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].key != key || kept_[i].pid != self) continue;
      *out = std::move(kept_[i]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
    return false;
  }

 private:
  // True when the watcher runs, starting it if need be.
  bool watched() REQUIRES(mutex_) {
    if (watching_) return true;
    // The watcher takes no signal meant for the program's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { watch(); }).detach();
      watching_ = true;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return watching_;
  }

  // Closes what has been idle for its time; ends when nothing is kept.
  void watch() EXCLUDES(mutex_) {
    for (;;) {
      std::this_thread::sleep_for(kTick);
      MutexLock lock(mutex_);
      const Clock::time_point now = Clock::now();
      for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].idle_until > now) continue;
        close_transport(&kept_[i]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (kept_.empty()) {
        watching_ = false;
        return;
      }
    }
  }

  // The lock is held from before_fork to after_fork or in_child, across
  // the fork: a span the analysis cannot follow, so these take the mutex
  // underneath, and in_child says that it holds it.
  void before_fork() { mutex_.native().lock(); }
  void after_fork() { mutex_.native().unlock(); }
  // The child has one thread: no watcher, and only copies of the parent's
  // transports, which are the parent's to use. Closing a copy leaves the
  // connection open (a TLS session is freed without a word on the wire).
  void in_child() {
    mutex_.assert_held();
    for (KeptTransport& t : kept_) close_transport(&t);
    kept_.clear();
    watching_ = false;
    mutex_.native().unlock();
  }

  void close_all_at_exit() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    exiting_ = true;
    for (KeptTransport& t : kept_) close_transport(&t);
    kept_.clear();
  }

  static constexpr std::chrono::milliseconds kTick{250};

  Mutex mutex_;
  std::vector<KeptTransport> kept_ GUARDED_BY(mutex_);
  bool watching_ GUARDED_BY(mutex_) = false;
  bool exiting_ GUARDED_BY(mutex_) = false;
};

}  // namespace

int64_t pool_idle_ms() {
  const char* text = std::getenv("KX_POOL_IDLE_TIMEOUT");
  if (text == nullptr || *text == '\0') return kDefaultIdleMs;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0) || v > 1e6) {
    return kDefaultIdleMs;
  }
  return static_cast<int64_t>(v * 1000);
}

void keep_transport(KeptTransport t, int64_t idle_ms) {
  Pool::pool().keep(std::move(t), idle_ms);
}

bool take_transport(const std::string& key, KeptTransport* out) {
  return Pool::pool().take(key, out);
}

void close_transport(KeptTransport* t) {
  t->tls.reset();
  if (t->fd >= 0) ::close(t->fd);
  t->fd = -1;
  t->login.reset();
}

}  // namespace kx::lib
