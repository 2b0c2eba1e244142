// Time gone by, in seconds, for tests that bound how long a call may last.
#ifndef TESTS_HARNESS_ELAPSED_H
#define TESTS_HARNESS_ELAPSED_H

#include <chrono>

namespace kx::test {

// Seconds from `start` (taken from the steady clock) to now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace kx::test

#endif  // TESTS_HARNESS_ELAPSED_H
