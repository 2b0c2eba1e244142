#include "frame_memory.h"

namespace kx::qmgr {

bool FrameMemory::take(size_t n, Clock::time_point until) {
  MutexLock lock(mutex_);
  while (!fits(n)) {
    if (!freed_.wait_until(lock, until) && !fits(n)) return false;
  }
  used_ += n;
  return true;
}

void FrameMemory::give_back(size_t n) {
  if (n == 0) return;
  {
    MutexLock lock(mutex_);
    used_ -= n;
  }
  freed_.notify_all();
}

}  // namespace kx::qmgr
