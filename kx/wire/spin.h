// A reader's look for bytes that are expected within microseconds, before
// it sleeps in recv. An answer a few microseconds away costs, if the reader
// sleeps, a wake-up of its processor out of an idle state and a switch back
// to it: tens of microseconds, several times a call. Looking without
// waiting (recv with MSG_DONTWAIT) for a short, bounded time instead keeps
// the processor awake for the answer.
//
// A Spinner adapts that time to what the waits needed: it looks for the
// full bound while the answers come within it, and after a look that found
// nothing it lets go by a number of waits without looking that doubles with
// each further miss in a row (up to kMaxSkippedWaits), so that a connection
// that waits for long (an idle kept transport, a get waiting for a message)
// soon costs nothing; an answer that comes within the bound while looks are
// let go by starts them again. It never looks when the machine has no idle
// processor (the threads ready to run fill every processor this process may
// use, or it may use one only since it was moved: both read at most every
// 50 ms): the look would keep the peer it waits for from a processor. A look
// that loses its processor (the clock jumps between two looks) counts as a
// miss. A process that may run on one processor only never looks: the answer
// cannot come while it does.
//
// Thread-safety: a Spinner belongs to one reader; spin_micros_from and
// may_use_several_processors are reentrant.
#ifndef KX_WIRE_SPIN_H
#define KX_WIRE_SPIN_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace kx::wire {

class Stream;

// The bound of a look when nothing else is said, and the largest allowed,
// in microseconds.
constexpr int kDefaultSpinMicros = 50;
constexpr int kMaxSpinMicros = 1000;
// The most waits a spinner lets go by without looking, after long waits.
constexpr int kMaxSkippedWaits = 1024;

// The bound given by `text` (a setting's or an environment variable's
// value): 0 to kMaxSpinMicros; nullptr or "" give kDefaultSpinMicros, and
// so does anything else, with *valid (when given) set to false.
int spin_micros_from(const char* text, bool* valid = nullptr);

// True when this process may be scheduled on more than one processor
// (sched_getaffinity; asked once per process).
bool may_use_several_processors();

// False when the threads ready to run fill every processor this process
// may use, or it may use one only (/proc/loadavg and sched_getaffinity, read
// at most every 50 ms per process).
bool machine_has_idle_processor();

class Spinner {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a processor is idle for the peer: machine_has_idle_processor,
  // unless a test says otherwise.
  using IdleProcessor = bool (*)();

  // Looks for at most `max_micros` (0: never; so too on one processor).
  explicit Spinner(int max_micros,
                   IdleProcessor idle_processor = machine_has_idle_processor);

  // Looks for bytes on `stream`, without waiting, for as long as recent
  // waits say is worth it. Returns what the last recv_now returned: > 0
  // bytes read into `data`, 0 the peer's close, or -1 with errno (EAGAIN:
  // nothing came, and the caller waits as it would have).
  ssize_t look(Stream& stream, void* data, size_t size);

  // After a look that found nothing (or was let go by): the caller's wait
  // that followed took `waited`.
  void slept(Clock::duration waited);

  // Whether the next look will look at all (for tests and benchmarks).
  bool looking() const { return bound_.count() > 0 && skip_ == 0; }

 private:
  void missed_by_far();

  Clock::duration bound_;
  IdleProcessor idle_processor_;
  int skip_ = 0;    // waits left to let go by without looking
  int misses_ = 0;  // long waits in a row
};

}  // namespace kx::wire

#endif  // KX_WIRE_SPIN_H
