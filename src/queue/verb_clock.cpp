#include "queue/verb_clock.h"

#include <ctime>

namespace zeph {
namespace {

// Constant-initialised (addresses of functions only), so it is in place
// before any code of the package runs and needs no initialiser.
VerbClocks clocks_in_use = {&real_milliseconds, &real_calendar_seconds};

}  // namespace

double real_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole ticks: a verb that starts and ends inside one millisecond adds 0.
  const long long ms =
      static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return static_cast<double>(ms);
}

double real_calendar_seconds() { return static_cast<double>(time(nullptr)); }

VerbClocks& verb_clocks() { return clocks_in_use; }

}  // namespace zeph
