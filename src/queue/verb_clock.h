// The two clocks QueueObject reads around every verb.
//
// Test seam, and the only way to change the clocks: the package itself
// never replaces them, and the shipped libraries export nothing but their
// three REXX functions, so in shipped code these are always the real
// clocks. Tests use ScopedVerbClocks to make a verb span a change of the
// calendar second (or of a millisecond tick) without waiting for one.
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

// The clocks in use. Constant-initialised to the real clocks: no code runs
// at load time.
VerbClocks& verb_clocks();

// Test seam: replaces the clocks for its lifetime, restoring the previous
// ones when destroyed. Not thread-safe; for single-threaded tests only.
class ScopedVerbClocks {
 public:
  explicit ScopedVerbClocks(VerbClocks replacement) : saved_(verb_clocks()) {
    verb_clocks() = replacement;
  }
  ~ScopedVerbClocks() { verb_clocks() = saved_; }
  ScopedVerbClocks(const ScopedVerbClocks&) = delete;
  ScopedVerbClocks& operator=(const ScopedVerbClocks&) = delete;

 private:
  VerbClocks saved_;
};

}  // namespace zeph

#endif  // ZEPH_QUEUE_VERB_CLOCK_H
