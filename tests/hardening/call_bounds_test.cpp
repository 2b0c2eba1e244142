// How long a call lasts when the queue manager cannot answer: a peer that
// accepts and never answers, a connect that never completes, a queue
// manager that is stopped (SIGSTOP) during a call, a waiting get whose
// heartbeats stop. Built once per library (KX_TEST_CLIENT: libkxclient over
// TCP, else libkxbind); over TCP also across network namespaces.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elapsed.h"
#include "file_text.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "network_pair.h"
#include "qmgr_log.h"
#include "qmgr_setting.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// The bounds under test, short so that the test is too; the slack allows
// for a loaded machine.
constexpr const char* kConnectTimeout = "1";
constexpr const char* kReplyTimeout = "1";
constexpr double kSlack = 1.5;

class CallBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KX_CONNECT_TIMEOUT", kConnectTimeout, 1);
    ::setenv("KX_REPLY_TIMEOUT", kReplyTimeout, 1);
  }
  void TearDown() override {
    ::unsetenv("KX_CONNECT_TIMEOUT");
    ::unsetenv("KX_REPLY_TIMEOUT");
  }
};

// A listener that never calls accept: the kernel completes connections
// into its queue (they are accepted, and never answered) until the queue
// is full, after which a connect waits (the peer drops the SYN on TCP; the
// connect blocks on a Unix socket).
struct SilentListener {
  int fd = -1;
  std::string address;  // KXSERVER for TCP
  std::string home;     // KX_HOME for the bindings
  std::vector<int> fillers;

  explicit SilentListener(int backlog) {
#ifdef KX_TEST_CLIENT
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ::setenv("KXSERVER", address.c_str(), 1);
#else
    char dir[] = "/tmp/kx-silent-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    home = dir;
    std::filesystem::create_directories(home + "/qmgrs/SILENT");
    std::string path = home + "/qmgrs/SILENT/qmgr.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, backlog) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    ::setenv("KX_HOME", home.c_str(), 1);
#endif
  }
  ~SilentListener() {
    for (int f : fillers) ::close(f);
    ::close(fd);
    if (!home.empty()) std::filesystem::remove_all(home);
    ::unsetenv("KXSERVER");
    ::unsetenv("KX_HOME");
  }
  // Fills the listener's queue with connections made here.
  void fill(int count) {
    for (int i = 0; i < count; ++i) {
      KXLONG h = 0;
      (void)h;
#ifdef KX_TEST_CLIENT
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), len);
#else
      int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      std::string path = home + "/qmgrs/SILENT/qmgr.sock";
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
#endif
      fillers.push_back(f);
    }
    ::usleep(100 * 1000);  // the handshakes complete
  }
};

std::string silent_name() {
  std::string f(KX_NAME_LENGTH, ' ');
#ifndef KX_TEST_CLIENT
  f.replace(0, 6, "SILENT");
#endif
  return f;
}

TEST_F(CallBounds, ConnectToAPeerThatNeverAnswersFailsWithinTheConnectTimeout) {
  struct Row {
    const char* what;
    int fill;  // connections queued before ours
  };
  // Accepted and never answered; and a queue so full that the connect
  // itself never completes.
  const Row rows[] = {{"accepted, never answered", 0},
                      {"connect never completes", 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SilentListener listener(row.fill == 0 ? 16 : 0);
    listener.fill(row.fill);
    std::string name = silent_name();
    KXLONG h = 0;
    const auto start = Clock::now();
    EXPECT_EQ(conn(name.c_str(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1 + kSlack);
  }
}

// Reads the queue manager's process state from /proc ('T' when stopped).
char process_state(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return '?';
  int ignored_pid = 0;
  char comm[256] = {};
  char state = '?';
  if (std::fscanf(f, "%d %255s %c", &ignored_pid, comm, &state) != 3) {
    state = '?';
  }
  std::fclose(f);
  return state;
}

// Stops the queue manager for the life of this object.
struct Stopped {
  pid_t pid;
  explicit Stopped(pid_t p) : pid(p) {
    ::kill(pid, SIGSTOP);
    for (int i = 0; i < 200 && process_state(pid) != 'T'; ++i) ::usleep(5000);
  }
  ~Stopped() { ::kill(pid, SIGCONT); }
};

TEST_F(CallBounds, AStoppedQueueManagerBreaksEachCallWithinItsBound) {
  QueueManagerFixture qm;
  struct Row {
    const char* what;
    KXLONG wait_ms;  // -2: a put; else a get with this wait (0: no wait)
  };
  const Row rows[] = {
      {"put", -2}, {"get without wait", 0}, {"get waiting 1.5 s", 1500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KXLONG h = 0, o = 0;
    ASSERT_EQ(conn(qm.name_field(), &h), ok());
    KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
    ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED | KXOO_OUTPUT, &o), ok());
    Codes got;
    double took = 0;
    {
      Stopped stopped(qm.pid());
      ASSERT_EQ(process_state(qm.pid()), 'T');
      const auto start = Clock::now();
      if (row.wait_ms == -2) {
        got = put(h, o, "never answered");
      } else {
        got = get(h, o, nullptr,
                  KXGMO_NO_SYNCPOINT | (row.wait_ms > 0 ? KXGMO_WAIT : 0),
                  row.wait_ms);
      }
      took = seconds_since(start);
    }
    EXPECT_EQ(got, failed(KXRC_CONNECTION_BROKEN));
    const double bound = 1 + (row.wait_ms > 0 ? row.wait_ms / 1000.0 : 0);
    EXPECT_GE(took, bound - 0.1);
    EXPECT_LT(took, bound + kSlack);
    // Broken for good: the next verb says so at once.
    const auto again = Clock::now();
    EXPECT_EQ(put(h, o, "x"), failed(KXRC_CONNECTION_BROKEN));
    EXPECT_LT(seconds_since(again), 0.5);
    KXDISC(&h, &got.cc, &got.rc);
  }
  // The queue manager, running again, serves new connections.
  KXLONG h = 0;
  EXPECT_EQ(conn(qm.name_field(), &h), ok());
  EXPECT_EQ(disc(&h), ok());
}

// Heartbeats every second, asked by the library and set in the queue
// manager's qmgr.conf.
constexpr const char* kHeartbeatInterval = "1";
constexpr double kHeartbeatBound = 2;  // two intervals

class HeartbeatBounds : public CallBounds {
 protected:
  void SetUp() override {
    CallBounds::SetUp();
    ::setenv("KX_HEARTBEAT_INTERVAL", kHeartbeatInterval, 1);
  }
  void TearDown() override {
    ::unsetenv("KX_HEARTBEAT_INTERVAL");
    CallBounds::TearDown();
  }
};

// A get in a thread of its own, timed.
struct WaitingGet {
  std::atomic<bool> done{false};
  Codes got;
  Clock::time_point ended;
  std::thread thread;
  WaitingGet(KXLONG h, KXLONG o, KXLONG wait_ms) {
    thread = std::thread([this, h, o, wait_ms] {
      got = get(h, o, nullptr, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, wait_ms);
      ended = Clock::now();
      done = true;
    });
  }
  ~WaitingGet() {
    if (thread.joinable()) thread.join();
  }
  double seconds_after(Clock::time_point t) {
    thread.join();
    return std::chrono::duration<double>(ended - t).count();
  }
};

TEST_F(HeartbeatBounds, AStoppedQueueManagerEndsAWaitingGetWithinTwoIntervals) {
  QueueManagerFixture qm;
  restart_with_setting(qm, "heartbeat_interval", kHeartbeatInterval);
  struct Row {
    const char* what;
    KXLONG wait_ms;
    double stopped_after;  // seconds into the get; 0: before it
  };
  // The heartbeats keep a get waiting past their bound until the queue
  // manager stops; then it ends two intervals after the last one.
  const Row rows[] = {{"without limit, stopped before", KX_WAIT_UNLIMITED, 0},
                      {"without limit, stopped 3 s in", KX_WAIT_UNLIMITED, 3},
                      {"waiting 60 s, stopped 3 s in", 60000, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KXLONG h = 0, o = 0;
    ASSERT_EQ(conn(qm.name_field(), &h), ok());
    KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
    ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED, &o), ok());
    std::unique_ptr<Stopped> stopped;
    if (row.stopped_after == 0) stopped = std::make_unique<Stopped>(qm.pid());
    Clock::time_point stop = Clock::now();
    double took = 0;
    Codes got;
    {
      WaitingGet waiting(h, o, row.wait_ms);
      if (row.stopped_after > 0) {
        ::usleep(static_cast<useconds_t>(row.stopped_after * 1e6));
        EXPECT_FALSE(waiting.done) << "the heartbeats keep it waiting";
        stop = Clock::now();
        stopped = std::make_unique<Stopped>(qm.pid());
      }
      took = waiting.seconds_after(stop);
      got = waiting.got;
    }
    stopped.reset();
    EXPECT_EQ(got, failed(KXRC_CONNECTION_BROKEN));
    EXPECT_GE(took, row.stopped_after == 0 ? kHeartbeatBound - 0.1
                                           : kHeartbeatBound / 2 - 0.1);
    EXPECT_LT(took, kHeartbeatBound + kSlack);
    KXLONG cc, rc;
    KXDISC(&h, &cc, &rc);
  }
}

#ifdef KX_TEST_CLIENT
// ------------------------------------------------------------ TLS

// Over TLS the heartbeats travel inside the session: a get waiting past
// their bound keeps waiting until its interval ends, and a stopped queue
// manager ends a get waiting without limit within two intervals.
TEST_F(HeartbeatBounds, OverTlsHeartbeatsKeepAGetAndAStopEndsIt) {
  TestCertificates certificates;
  ASSERT_TRUE(certificates.made)
      << "openssl failed, see " << certificates.dir << "/openssl.log";
  QueueManagerFixture qm;
  ASSERT_TRUE(qm.stop());
  write_setting(qm, "tls_cert", certificates.dir + "/qm.pem");
  write_setting(qm, "tls_key", certificates.dir + "/qm.key");
  write_setting(qm, "heartbeat_interval", kHeartbeatInterval);
  std::string output;
  ASSERT_TRUE(qm.start(&output)) << output;
  KXLONG h = 0, o = 0;
  // The listener speaks TLS only: a plaintext connect is refused.
  EXPECT_EQ(conn(qm.name_field(), &h).cc, KXCC_FAILED);
  ::setenv("KX_TLS_CA", (certificates.dir + "/ca.pem").c_str(), 1);
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
  ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED, &o), ok());
  const auto start = Clock::now();
  EXPECT_EQ(get(h, o, nullptr, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 3500),
            failed(KXRC_NO_MSG_AVAILABLE));
  EXPECT_GE(seconds_since(start), 3.4);
  double took = 0;
  Codes got;
  {
    Stopped stopped(qm.pid());
    const auto stop = Clock::now();
    got =
        get(h, o, nullptr, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, KX_WAIT_UNLIMITED);
    took = seconds_since(stop);
  }
  ::unsetenv("KX_TLS_CA");
  EXPECT_EQ(got, failed(KXRC_CONNECTION_BROKEN));
  EXPECT_LT(took, kHeartbeatBound + kSlack);
  KXLONG cc, rc;
  KXDISC(&h, &cc, &rc);
}

// ------------------------------------------------------------ networks

class Network : public HeartbeatBounds {
 protected:
  void SetUp() override {
    HeartbeatBounds::SetUp();
    ::setenv("KX_DEAD_PEER_TIMEOUT", "3", 1);
  }
  void TearDown() override {
    ::unsetenv("KX_DEAD_PEER_TIMEOUT");
    ::unsetenv("KXSERVER");
    HeartbeatBounds::TearDown();
  }
};

// Every bound of a call across a network: a host that is not there, a
// peer that accepts and never answers, a partition during a waiting get
// (both sides end the connection), and a host that vanishes during calls.
TEST_F(Network, EveryCallEndsWithinItsBoundAcrossALostNetwork) {
  NetworkPair net;
  if (!net.made) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << net.why_not;
  }
  QueueManagerFixture qm;  // sets KXSERVER to itself, changed below
  // A host that is not there: the connect ends within its timeout.
  ::setenv("KXSERVER", (net.prefix + "5:1960").c_str(), 1);
  KXLONG h = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_LT(seconds_since(t0), 1 + kSlack);

  // A peer that accepts the connection and never answers.
  {
    int port = 0;
    const int silent = net.silent_listener(&port);
    ASSERT_GE(silent, 0);
    ::setenv("KXSERVER", (net.prefix + "2:" + std::to_string(port)).c_str(), 1);
    t0 = Clock::now();
    EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
    const double took = seconds_since(t0);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1 + kSlack);
    ::close(silent);
  }

  // The queue manager runs in the other namespace, listening on its
  // address there (not loopback, and in plaintext, which only this test's
  // own namespaces can reach), with heartbeats every second.
  ASSERT_TRUE(qm.stop());
  write_setting(qm, "heartbeat_interval", kHeartbeatInterval);
  const std::string start = "ip netns exec " + net.ns +
                            " env KX_HOME=" + qm.home() + " " + kxqm_path() +
                            " start " + qm.name() + " --listen " + net.prefix +
                            "2:0 --insecure-plaintext";
  ASSERT_TRUE(run(start)) << start;
  std::string port;
  {
    std::ifstream f(qm.home() + "/qmgrs/" + qm.name() + "/port");
    std::getline(f, port);
  }
  ::setenv("KXSERVER", (net.prefix + "2:" + port).c_str(), 1);
  KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");

  // A partition while a get waits without limit, and one waiting 2 s: the
  // heartbeats stop, and each ends within their bound (not the wait, nor
  // the dead-peer timeout). The queue manager, which hears no answers,
  // ends its side too.
  {
    KXLONG unlimited = 0, two = 0, uo = 0, to = 0;
    ASSERT_EQ(conn(qm.name_field(), &unlimited), ok());
    ASSERT_EQ(conn(qm.name_field(), &two), ok());
    ASSERT_EQ(open(unlimited, &od, KXOO_INPUT_SHARED, &uo), ok());
    ASSERT_EQ(open(two, &od, KXOO_INPUT_SHARED, &to), ok());
    WaitingGet long_wait(unlimited, uo, KX_WAIT_UNLIMITED);
    WaitingGet short_wait(two, to, 2000);
    ::usleep(300 * 1000);  // both wait at the queue manager
    const auto parted = Clock::now();
    const bool partitioned = net.partition();
    EXPECT_TRUE(partitioned);
    if (!partitioned) net.cleanup();  // the waiting gets end
    const double long_took = long_wait.seconds_after(parted);
    const double short_took = short_wait.seconds_after(parted);
    ASSERT_TRUE(partitioned);
    EXPECT_EQ(long_wait.got, failed(KXRC_CONNECTION_BROKEN));
    EXPECT_LT(long_took, kHeartbeatBound + kSlack);
    EXPECT_EQ(short_wait.got, failed(KXRC_CONNECTION_BROKEN));
    EXPECT_LT(short_took, kHeartbeatBound + kSlack);
    // A new connect across the partition ends within its timeout.
    t0 = Clock::now();
    EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
    EXPECT_LT(seconds_since(t0), 1 + kSlack);
    const std::string log_path = qmgr_log_path(qm.home(), qm.name());
    std::string log = read_file(log_path);
    for (int i = 0;
         i < 60 && log.find("no answer to its heartbeats") == std::string::npos;
         ++i) {
      ::usleep(50 * 1000);
      log = read_file(log_path);
    }
    EXPECT_NE(log.find("no answer to its heartbeats"), std::string::npos)
        << log;
    KXLONG cc, rc;
    KXDISC(&unlimited, &cc, &rc);
    KXDISC(&two, &cc, &rc);
    ASSERT_TRUE(net.heal());
  }

  // The host vanishes (its link goes silent, then its queue manager dies
  // without a word reaching us) while one get waits without limit and one
  // put is yet to come: the get ends within the heartbeat bound, the put
  // within the reply timeout.
  {
    KXLONG waiting = 0, putting = 0, wo = 0, po = 0;
    ASSERT_EQ(conn(qm.name_field(), &waiting), ok());
    ASSERT_EQ(conn(qm.name_field(), &putting), ok());
    ASSERT_EQ(open(waiting, &od, KXOO_INPUT_SHARED, &wo), ok());
    ASSERT_EQ(open(putting, &od, KXOO_OUTPUT, &po), ok());
    WaitingGet get_call(waiting, wo, KX_WAIT_UNLIMITED);
    ::usleep(300 * 1000);
    const auto vanished = Clock::now();
    const bool silent = net.partition();
    EXPECT_TRUE(silent);
    if (silent) {
      const pid_t pid = qm.pid();
      if (pid > 0) ::kill(pid, SIGKILL);
    } else {
      net.cleanup();
    }
    const auto put_start = Clock::now();
    const Codes put_got = put(putting, po, "to a host that is gone");
    const double put_took = seconds_since(put_start);
    const double get_took = get_call.seconds_after(vanished);
    ASSERT_TRUE(silent);
    EXPECT_EQ(put_got, failed(KXRC_CONNECTION_BROKEN));
    EXPECT_LT(put_took, 1 + kSlack);
    EXPECT_EQ(get_call.got, failed(KXRC_CONNECTION_BROKEN));
    EXPECT_LT(get_took, kHeartbeatBound + kSlack);
    KXLONG cc, rc;
    KXDISC(&waiting, &cc, &rc);
    KXDISC(&putting, &cc, &rc);
  }
}
#endif

}  // namespace
}  // namespace kx::test
