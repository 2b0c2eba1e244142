// The look before a wait, over a real socket pair: it takes what has come,
// gives EAGAIN when nothing has, stops looking after misses and starts
// again when answers come soon, never looks on one processor or with a
// bound of 0, and reads its setting strictly. No timing is asserted: only
// what the spinner decides.
#include "wire/spin.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "wire/wire.h"

namespace kx::wire {
namespace {

// How busy the machine is cannot be made to happen on demand: these tests
// say a processor is idle, and the one that follows, busy.
bool idle() { return true; }
bool busy() { return false; }

class Pair {
 public:
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    reader_.reset(fds_[0]);
  }
  ~Pair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SocketStream& reader() { return reader_; }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() { ::shutdown(fds_[1], SHUT_WR); }

 private:
  int fds_[2] = {-1, -1};
  SocketStream reader_{-1};
};

TEST(Spinner, TakesWhatHasComeAndSaysWhenNothingHas) {
  if (!may_use_several_processors()) GTEST_SKIP() << "one processor";
  Pair pair;
  Spinner spinner(kDefaultSpinMicros, idle);
  pair.send("abc");
  char buffer[16];
  ASSERT_EQ(spinner.look(pair.reader(), buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(spinner.look(pair.reader(), buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The caller's wait after that miss ended at once: look again.
  spinner.slept(std::chrono::nanoseconds(1));
  pair.close_writer();
  EXPECT_EQ(spinner.look(pair.reader(), buffer, sizeof buffer), 0);
}

TEST(Spinner, StopsLookingAfterMissesAndStartsAgainWhenAnswersComeSoon) {
  Pair pair;
  Spinner spinner(1, idle);
  char buffer[16];
  if (!spinner.looking()) GTEST_SKIP() << "one processor";
  // Each miss in a row lets go by twice as many waits as the one before.
  for (int misses = 1; misses <= 5; ++misses) {
    EXPECT_EQ(spinner.look(pair.reader(), buffer, sizeof buffer), -1);
    spinner.slept(std::chrono::seconds(1));
    int let_go = 0;
    while (!spinner.looking()) {
      (void)spinner.look(pair.reader(), buffer, sizeof buffer);
      spinner.slept(std::chrono::seconds(1));
      ++let_go;
    }
    EXPECT_EQ(let_go, 1 << (misses - 1)) << "after miss " << misses;
  }
  // An answer that comes at once while looks are let go by: look again.
  EXPECT_EQ(spinner.look(pair.reader(), buffer, sizeof buffer), -1);
  EXPECT_FALSE(spinner.looking());
  spinner.slept(std::chrono::nanoseconds(1));
  EXPECT_TRUE(spinner.looking());
}

TEST(Spinner, NeverLooksWhileNoProcessorIsIdle) {
  Pair pair;
  Spinner spinner(kDefaultSpinMicros, busy);
  pair.send("x");
  char buffer[4];
  EXPECT_EQ(spinner.look(pair.reader(), buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pair.reader().recv(buffer, sizeof buffer), 1);
}

TEST(Spinner, ABoundOfZeroNeverLooks) {
  Pair pair;
  Spinner spinner(0);
  EXPECT_FALSE(spinner.looking());
  pair.send("x");
  char buffer[4];
  // The byte stays for the caller's own read.
  EXPECT_EQ(spinner.look(pair.reader(), buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pair.reader().recv(buffer, sizeof buffer), 1);
}

// Run in a process of its own on one processor (the next test starts it):
// whether it may use several is read once per process.
TEST(SpinnerOnOneProcessor, NeverLooks) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) != 1) GTEST_SKIP() << "run by the next test";
  EXPECT_FALSE(may_use_several_processors());
  EXPECT_FALSE(Spinner(kMaxSpinMicros, idle).looking());
}

TEST(Spinner, AProcessOnOneProcessorNeverLooks) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
    ::execl("/proc/self/exe", "test_wire_spin",
            "--gtest_filter=SpinnerOnOneProcessor.NeverLooks",
            static_cast<char*>(nullptr));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SpinSetting, IsANumberOfMicrosecondsInItsRange) {
  struct Row {
    const char* text;
    int micros;
    bool valid;
  };
  const Row rows[] = {{nullptr, kDefaultSpinMicros, true},
                      {"", kDefaultSpinMicros, true},
                      {"0", 0, true},
                      {"20", 20, true},
                      {"1000", 1000, true},
                      {"1001", kDefaultSpinMicros, false},
                      {"-1", kDefaultSpinMicros, false},
                      {"20us", kDefaultSpinMicros, false},
                      {"x", kDefaultSpinMicros, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text == nullptr ? "(unset)" : row.text);
    bool valid = false;
    EXPECT_EQ(spin_micros_from(row.text, &valid), row.micros);
    EXPECT_EQ(valid, row.valid);
  }
}

}  // namespace
}  // namespace kx::wire
