// The failed-login throttle against a clock the test moves.
#include "security/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kx::security {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A test double for time: the delays run to seconds and the forgetting to
// minutes, which a test cannot wait for, so the throttle reads this clock,
// and the test moves it.
struct TestClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  FailedLoginThrottle::Clock clock() {
    return [this] { return now; };
  }
};

ThrottleSettings settings(size_t max_peers = 16) {
  ThrottleSettings s;
  s.base_delay = milliseconds(250);
  s.max_delay = seconds(30);
  s.forget_after = minutes(15);
  s.max_peers = max_peers;
  return s;
}

TEST(Throttle, DelayDoublesPerFailureUpToTheBound) {
  TestClock time;
  FailedLoginThrottle throttle(settings(), time.clock());
  const long expected[] = {250,   500,   1000,  2000,  4000,  8000,
                           16000, 30000, 30000, 30000, 30000, 30000};
  EXPECT_EQ(throttle.wait("192.0.2.7"), milliseconds(0));
  for (long want : expected) {
    EXPECT_EQ(throttle.failed("192.0.2.7"), milliseconds(want));
    EXPECT_EQ(throttle.wait("192.0.2.7"), milliseconds(want));
  }
  EXPECT_EQ(throttle.failures("192.0.2.7"), 12);
  // Another peer pays nothing for this one's failures.
  EXPECT_EQ(throttle.wait("192.0.2.8"), milliseconds(0));
  for (int i = 0; i < 5000; ++i) throttle.failed("192.0.2.7");
  EXPECT_EQ(throttle.wait("192.0.2.7"), seconds(30));
}

TEST(Throttle, WaitRunsDownWithTheClock) {
  TestClock time;
  FailedLoginThrottle throttle(settings(), time.clock());
  throttle.failed("peer");
  throttle.failed("peer");  // 500 ms
  time.now += milliseconds(200);
  EXPECT_EQ(throttle.wait("peer"), milliseconds(300));
  time.now += std::chrono::microseconds(299500);
  EXPECT_EQ(throttle.wait("peer"), milliseconds(1));  // never early
  time.now += milliseconds(1);
  EXPECT_EQ(throttle.wait("peer"), milliseconds(0));
  // Waiting out a delay does not forgive the failures: the next costs more.
  EXPECT_EQ(throttle.failed("peer"), milliseconds(1000));
}

TEST(Throttle, SuccessAndTimeForget) {
  TestClock time;
  FailedLoginThrottle throttle(settings(), time.clock());
  throttle.failed("a");
  throttle.failed("a");
  throttle.failed("b");
  throttle.succeeded("a");
  EXPECT_EQ(throttle.failures("a"), 0);
  EXPECT_EQ(throttle.failed("a"), milliseconds(250));
  EXPECT_EQ(throttle.size(), 2u);

  time.now += minutes(14);
  throttle.failed("a");  // a's last failure is now; b's is 14 minutes old
  time.now += minutes(1);
  EXPECT_EQ(throttle.failures("b"), 0);
  EXPECT_EQ(throttle.failures("a"), 2);
  EXPECT_EQ(throttle.size(), 1u);
  time.now += minutes(15);
  EXPECT_EQ(throttle.size(), 0u);
  EXPECT_EQ(throttle.failed("a"), milliseconds(250));
  throttle.succeeded("never seen");
}

TEST(Throttle, MemoryIsBoundedOldestFirst) {
  TestClock time;
  FailedLoginThrottle throttle(settings(4), time.clock());
  for (int i = 0; i < 4; ++i) {
    throttle.failed("peer" + std::to_string(i));
    throttle.failed("peer" + std::to_string(i));
    time.now += seconds(1);
  }
  throttle.failed("peer0");  // peer0 is now the newest
  for (int i = 4; i < 1000; ++i) {
    throttle.failed("peer" + std::to_string(i));
    EXPECT_LE(throttle.size(), 4u);
  }
  EXPECT_EQ(throttle.size(), 4u);
  EXPECT_EQ(throttle.failures("peer999"), 1);
  EXPECT_EQ(throttle.failures("peer0"), 0);
}

TEST(Throttle, ManyThreadsCountEveryFailure) {
  TestClock time;
  FailedLoginThrottle throttle(settings(64), time.clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&throttle, t] {
      for (int i = 0; i < 100; ++i) {
        throttle.failed("shared");
        throttle.failed("own" + std::to_string(t));
        throttle.wait("shared");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(throttle.failures("shared"), 800);
  EXPECT_EQ(throttle.failures("own3"), 100);
  EXPECT_EQ(throttle.size(), 9u);
}

}  // namespace
}  // namespace kx::security
