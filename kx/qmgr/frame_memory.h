// The memory that large frames being received may take together, shared by
// every connection of the queue manager: what its connections' readers
// (wire::FrameReader) take a frame's payload beyond its first MiB from.
//
// Thread-safety: may be used from any thread.
#ifndef KX_QMGR_FRAME_MEMORY_H
#define KX_QMGR_FRAME_MEMORY_H

#include <chrono>
#include <cstddef>

#include "common/locks.h"
#include "wire/wire.h"

namespace kx::qmgr {

using Clock = std::chrono::steady_clock;

// A frame's payload beyond its first MiB is taken from it as its bytes
// arrive, and given back once the frame has been handled. A reader that
// finds none waits (the peer's bytes stay in its socket) for as long as a
// frame may stall.
class FrameMemory final : public wire::PayloadAllowance {
 public:
  explicit FrameMemory(size_t limit) : limit_(limit) {}
  // Takes n bytes; false when they were not free by `until`.
  bool take(size_t n, Clock::time_point until) override EXCLUDES(mutex_);
  void give_back(size_t n) override EXCLUDES(mutex_);

 private:
  // Whether n more bytes may be taken now: they fit, or nothing is taken
  // (a frame larger than the whole allowance is let through alone).
  bool fits(size_t n) const REQUIRES(mutex_) {
    return used_ + n <= limit_ || used_ == 0;
  }

  Mutex mutex_;
  CondVar freed_;
  size_t used_ GUARDED_BY(mutex_) = 0;
  const size_t limit_;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_FRAME_MEMORY_H
