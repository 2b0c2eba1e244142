/*
 * Caches getpid() in an atomic, filled on first use and refreshed in forked children.
 */
#include "process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kx::lib {
namespace {

std::atomic<pid_t> remembered{0};

void remember() { remembered.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t this_process() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    remember();
    ::pthread_atfork(nullptr, nullptr, remember);
  });
  // Relaxed is enough: call_once makes the first store visible to every caller, so the initial 0
  // is never returned.
  return remembered.load(std::memory_order_relaxed);
}

}  // namespace kx::lib
