// The two clocks QueueObject reads around every verb.
//
// In the shipped libraries these are always the real clocks: nothing can
// replace them. Only test builds (compiled with ZEPH_TEST_SEAMS, the
// package's test-only static library) have the seam below, through which a
// test makes a verb span a change of the calendar second, or of a
// millisecond tick, without waiting for one.
#ifndef ZEPH_QUEUE_VERB_CLOCK_H
#define ZEPH_QUEUE_VERB_CLOCK_H

namespace zeph {

struct VerbClocks {
  // Elapsed time in whole milliseconds on a clock that never goes back
  // (CLOCK_MONOTONIC; only differences of two readings are used).
  double (*milliseconds)();
  // Calendar time in whole seconds (time()).
  double (*calendar_seconds)();
};

// The real clocks.
double real_milliseconds();
double real_calendar_seconds();

// The clocks the verbs read: the real ones, or in test builds those a
// ScopedVerbClocks put in place.
VerbClocks current_verb_clocks();

#ifdef ZEPH_TEST_SEAMS
// Test seam: replaces the clocks for its lifetime, restoring the previous
// ones when destroyed. Not thread-safe; for single-threaded tests only.
class ScopedVerbClocks {
 public:
  explicit ScopedVerbClocks(VerbClocks replacement);
  ~ScopedVerbClocks();
  ScopedVerbClocks(const ScopedVerbClocks&) = delete;
  ScopedVerbClocks& operator=(const ScopedVerbClocks&) = delete;

 private:
  VerbClocks saved_;
};
#endif

}  // namespace zeph

#endif  // ZEPH_QUEUE_VERB_CLOCK_H
