#include "queue/verb_clock.h"

#include <ctime>

namespace zeph {

double real_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole ticks: a verb that starts and ends inside one millisecond adds 0.
  const long long ms =
      static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return static_cast<double>(ms);
}

double real_calendar_seconds() { return static_cast<double>(time(nullptr)); }

#ifdef ZEPH_TEST_SEAMS

namespace {
// Constant-initialised (addresses of functions only): no code runs at load.
VerbClocks clocks_in_use = {&real_milliseconds, &real_calendar_seconds};
}  // namespace

VerbClocks current_verb_clocks() { return clocks_in_use; }

ScopedVerbClocks::ScopedVerbClocks(VerbClocks replacement)
    : saved_(clocks_in_use) {
  clocks_in_use = replacement;
}

ScopedVerbClocks::~ScopedVerbClocks() { clocks_in_use = saved_; }

#else

VerbClocks current_verb_clocks() {
  return {&real_milliseconds, &real_calendar_seconds};
}

#endif

}  // namespace zeph
