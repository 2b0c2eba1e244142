// The state lock of the queue manager (a Core's mutex) as clang's
// thread-safety analysis sees it, for everything it guards: the Core, its
// queues and its connections' state. The lock order is in core.h.
#ifndef KX_QMGR_STATE_LOCK_H
#define KX_QMGR_STATE_LOCK_H

#include <mutex>

#include "common/locks.h"

namespace kx::qmgr {

// The state lock as the analysis sees it. The mutex is a Core's (taken
// only with a StateLock), but what it guards lives also in its queues and
// its connections' Sessions, where an annotation cannot name a member of
// the Core; so one capability stands for the state lock of every Core. (A
// queue manager runs one Core.)
class CAPABILITY("mutex") StateCapability {};
extern StateCapability state_lock;

// For code that its caller runs with the state lock held, where the
// analysis cannot see it taken (a callback): from here on it counts as
// held. Checks nothing at run time.
inline void state_lock_is_held() ASSERT_CAPABILITY(state_lock) {}

// Holds a Core's mutex, and with it state_lock, from construction to
// destruction except between unlock() and lock(); a CondVar waits with it.
class SCOPED_CAPABILITY StateLock {
 public:
  explicit StateLock(Mutex& mutex) ACQUIRE(state_lock)
      : lock_(mutex.native(), std::defer_lock) {
    lock_spinning_first(lock_);
  }
  ~StateLock() RELEASE() {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_spinning_first(lock_); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_STATE_LOCK_H
