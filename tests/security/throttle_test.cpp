// The failed-login throttle, and the login guard over it, against a clock
// the test moves.
#include "security/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "security/login_guard.h"

namespace kx::security {
namespace {

using std::chrono::hours;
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

LoginGuardSettings guard_settings() {
  LoginGuardSettings s;
  s.throttle = settings(64);
  return s;
}

// A proof check that the guard may or may not run: it counts the runs.
struct Proof {
  bool right = false;
  int checked = 0;
  std::function<Status()> check() {
    return [this] {
      ++checked;
      return right ? Status() : Status::error(KXRC_NOT_AUTHORIZED, "wrong");
    };
  }
};

// The guard's answer for one attempt made now: true when its proof was
// checked.
bool attempt(LoginGuard& guard, const std::string& peer,
             const std::string& user, Proof& proof) {
  return guard.try_check(peer, user, proof.check()).done;
}

TEST(LoginGuard, FailuresCountPerPeerPairAndUser) {
  TestClock time;
  LoginGuard guard(guard_settings(), time.clock());
  Proof wrong;
  ASSERT_TRUE(attempt(guard, "uid 1001", "alice", wrong));
  EXPECT_EQ(guard.peer_failures("uid 1001"), 1);
  EXPECT_EQ(guard.pair_failures("uid 1001", "alice"), 1);
  EXPECT_EQ(guard.user_failures("alice"), 1);
  struct Case {
    const char* peer;
    const char* user;
    long wait_ms;  // after that one failure
  };
  const Case cases[] = {
      {"uid 1001", "alice", 250},  // the pair, the peer and the name
      {"uid 1001", "bob", 250},    // the same peer, another name
      {"uid 1002", "alice", 250},  // another peer, the same name
      {"uid 1002", "bob", 0},      // neither
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.user);
    EXPECT_EQ(guard.wait(c.peer, c.user), milliseconds(c.wait_ms));
    Proof any;
    EXPECT_EQ(attempt(guard, c.peer, c.user, any), c.wait_ms == 0);
    EXPECT_EQ(any.checked, c.wait_ms == 0 ? 1 : 0);
  }
}

// Guessing alice's password from a peer that also logs in as another user,
// one success between each two guesses: the successes clear only their own
// pair, so the guesses pay the full delays.
TEST(LoginGuard, ASuccessClearsOnlyItsOwnPair) {
  TestClock time;
  LoginGuard guard(guard_settings(), time.clock());
  Proof wrong, right;
  right.right = true;
  const long expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000};
  for (long want : expected) {
    ASSERT_TRUE(attempt(guard, "uid 1001", "app", right));
    LoginGuard::Checked c = guard.try_check("uid 1001", "alice", wrong.check());
    ASSERT_TRUE(c.done);
    EXPECT_EQ(c.delay, milliseconds(want));
    // The app user gets in at once; the next guess must wait.
    EXPECT_EQ(guard.wait("uid 1001", "app"), milliseconds(0));
    EXPECT_EQ(guard.wait("uid 1001", "alice"), milliseconds(want));
    EXPECT_FALSE(attempt(guard, "uid 1001", "alice", wrong));
    time.now += milliseconds(want);
  }
  EXPECT_EQ(wrong.checked, 8);
  EXPECT_EQ(right.checked, 8);
  EXPECT_EQ(guard.user_failures("alice"), 8);
  EXPECT_TRUE(guard.known_peer("uid 1001"));
  EXPECT_FALSE(guard.known_peer("uid 1002"));
}

// A pair that logged in keeps logging in while another peer guesses its
// password; its own failure ends that.
TEST(LoginGuard, ATrustedPairIsNotHeldByOthersGuesses) {
  TestClock time;
  LoginGuard guard(guard_settings(), time.clock());
  Proof wrong, right;
  right.right = true;
  ASSERT_TRUE(attempt(guard, "uid 0", "alice", right));
  for (int i = 0; i < 10; ++i) {
    time.now += guard.wait("uid 1001", "alice");
    ASSERT_TRUE(attempt(guard, "uid 1001", "alice", wrong));
  }
  EXPECT_EQ(guard.wait("uid 1002", "alice"), seconds(30)) << "a stranger";
  EXPECT_EQ(guard.wait("uid 0", "alice"), milliseconds(0));
  EXPECT_TRUE(attempt(guard, "uid 0", "alice", right));
  EXPECT_TRUE(attempt(guard, "uid 0", "alice", wrong));
  EXPECT_EQ(guard.wait("uid 0", "alice"), seconds(30));
  time.now += hours(25);  // everything forgotten, trust too
  EXPECT_EQ(guard.wait("uid 1002", "alice"), milliseconds(0));
  EXPECT_FALSE(guard.known_peer("uid 0"));
}

// However many threads wait to check at once, the proofs of one name are
// checked one at a time, each only once the delay before it is over: with
// the clock standing still, only the first of them is checked.
TEST(LoginGuard, ABurstChecksOneProof) {
  TestClock time;
  LoginGuard guard(guard_settings(), time.clock());
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&guard, &checked, t] {
      for (int i = 0; i < 50; ++i) {
        guard.try_check("tcp 192.0.2." + std::to_string(t), "alice", [&] {
          ++checked;
          return Status::error(KXRC_NOT_AUTHORIZED, "wrong");
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(checked.load(), 1);
  EXPECT_EQ(guard.user_failures("alice"), 1);
}

}  // namespace
}  // namespace kx::security
