#include "wire/spin.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "wire/wire.h"

namespace kx::wire {
namespace {

// Between two looks the clock moves by a system call's time; more than
// this means the look lost its processor.
constexpr std::chrono::microseconds kPreempted{50};

// How often the machine's load is read again, per process.
constexpr std::chrono::milliseconds kLoadInterval{50};

// The number of processors the calling thread may run on now
// (sched_getaffinity), 1 when it cannot be told.
int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// The threads running or ready to run on the machine now: the fourth field
// of /proc/loadavg, "running/total"; -1 when it cannot be read.
int runnable_threads() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  int running = -1;
  if (std::sscanf(text, "%*s %*s %*s %d/", &running) != 1) return -1;
  return running;
}

}  // namespace

bool machine_has_idle_processor() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> read_at{0};
  static std::atomic<bool> idle{true};
  const int64_t now = Clock::now().time_since_epoch().count();
  int64_t last = read_at.load(std::memory_order_relaxed);
  const int64_t interval =
      std::chrono::duration_cast<Clock::duration>(kLoadInterval).count();
  if (now - last >= interval &&
      read_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    // Threads ready to run fill every processor (or the process was moved
    // to one since it started): a look would keep its peer from one.
    const int processors = usable_processors();
    const int running = runnable_threads();
    idle.store(processors > 1 && (running < 0 || running < processors),
               std::memory_order_relaxed);
  }
  return idle.load(std::memory_order_relaxed);
}

int spin_micros_from(const char* text, bool* valid) {
  if (valid != nullptr) *valid = true;
  if (text == nullptr || *text == '\0') return kDefaultSpinMicros;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > kMaxSpinMicros) {
    if (valid != nullptr) *valid = false;
    return kDefaultSpinMicros;
  }
  return static_cast<int>(v);
}

bool may_use_several_processors() {
  static const bool several = usable_processors() > 1;
  return several;
}

Spinner::Spinner(int max_micros, IdleProcessor idle_processor)
    : bound_(max_micros > 0 && may_use_several_processors()
                 ? std::chrono::microseconds(max_micros)
                 : Clock::duration::zero()),
      idle_processor_(idle_processor) {}

ssize_t Spinner::look(Stream& stream, void* data, size_t size) {
  if (!looking() || !idle_processor_()) {
    if (skip_ > 0) --skip_;
    errno = EAGAIN;
    return -1;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (;;) {
    const ssize_t got = stream.recv_now(data, size);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      misses_ = 0;
      return got;
    }
    const Clock::time_point now = Clock::now();
    if (now - last > kPreempted) {
      missed_by_far();  // a busy machine: looking takes from others
      break;
    }
    if (now - start >= bound_) {
      // Nothing within the bound: whatever the wait that follows, the
      // look cost a processor for nothing (it may even be what kept the
      // answer from coming: its sender waiting for this processor).
      missed_by_far();
      break;
    }
    last = now;
  }
  errno = EAGAIN;
  return -1;
}

void Spinner::slept(Clock::duration waited) {
  // An answer that came soon while looks were let go by: looking is worth
  // it again.
  if (skip_ > 0 && waited <= bound_) {
    misses_ = 0;
    skip_ = 0;
  }
}

void Spinner::missed_by_far() {
  ++misses_;
  const int shift = misses_ < 11 ? misses_ - 1 : 10;
  skip_ = (1 << shift) < kMaxSkippedWaits ? (1 << shift) : kMaxSkippedWaits;
}

}  // namespace kx::wire
