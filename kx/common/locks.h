// Locks the compiler checks: clang's thread-safety attributes, and a mutex,
// a scoped lock and a condition variable that carry them.
//
// Built with clang, -Wthread-safety (an error in this project) rejects a
// read or write of a member marked GUARDED_BY(m) without m held, a call of a
// function marked REQUIRES(m) without m held, and a call of one marked
// EXCLUDES(m) with m held. Under other compilers the macros expand to
// nothing, and the wrappers are std::mutex, std::unique_lock and
// std::condition_variable with nothing added.
//
// Thread-safety: a Mutex and a CondVar are shared by the threads that use
// them; a MutexLock belongs to the thread that made it.
#ifndef KX_COMMON_LOCKS_H
#define KX_COMMON_LOCKS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KX_THREAD_ANNOTATION(x)
#endif

// A type whose objects are capabilities (a mutex, or a role that a lock
// grants).
#define CAPABILITY(x) KX_THREAD_ANNOTATION(capability(x))
// A type whose objects hold capabilities for their lifetime (a scoped lock).
#define SCOPED_CAPABILITY KX_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the capability held.
#define GUARDED_BY(x) KX_THREAD_ANNOTATION(guarded_by(x))
// What a pointer member points to is read or written only with it held.
#define PT_GUARDED_BY(x) KX_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called only with the capabilities held.
#define REQUIRES(...) KX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the capabilities held (it takes them).
#define EXCLUDES(...) KX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, or gives up, the capabilities.
#define ACQUIRE(...) KX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function after whose call the capabilities count as held: for code that
// runs under a lock the analysis cannot see taken (a callback).
#define ASSERT_CAPABILITY(...) \
  KX_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
// A function that returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) KX_THREAD_ANNOTATION(lock_returned(x))

namespace kx {

// How many times a lock is tried before the thread sleeps on it.
constexpr int kLockSpins = 100;

// Takes the mutex of `lock` (which must not hold it yet), trying it for a
// short while before the thread sleeps on it, as glibc's adaptive mutexes
// do. The locks here are held for microseconds, while a thread put to sleep
// on one pays a wake-up that costs far more (tens of microseconds on a
// virtual machine); under many connections at once, such sleeps otherwise
// queue up behind each other.
inline void lock_spinning_first(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  lock.lock();
}

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning_first(lock);
    lock.release();
  }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For a callback that its caller runs with this mutex held: from here on
  // the analysis counts it as held. Checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

  // The mutex itself, for a scoped lock.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, except between unlock()
// and lock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex)
      : lock_(mutex.native(), std::defer_lock) {
    lock_spinning_first(lock_);
  }
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_spinning_first(lock_); }

  // For CondVar.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a scoped lock held (a MutexLock, or
// any scoped lock with native()): the wait gives the lock up and has it
// again when it returns, so to the analysis it stays held throughout.
// Waits may wake without a notification; callers loop on their condition.
class CondVar {
 public:
  template <typename Lock>
  void wait(Lock& lock) {
    cv_.wait(lock.native());
  }
  // False when `deadline` passed before a notification.
  template <typename Lock, typename Clock, typename Duration>
  bool wait_until(Lock& lock,
                  const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.native(), deadline) ==
           std::cv_status::no_timeout;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kx

#endif  // KX_COMMON_LOCKS_H
