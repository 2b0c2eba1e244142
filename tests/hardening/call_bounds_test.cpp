// How long a call lasts when the queue manager cannot answer: a peer that
// accepts and never answers, a connect that never completes, a queue
// manager that is stopped (SIGSTOP) during a call. Built once per library
// (KX_TEST_CLIENT: libkxclient over TCP, else libkxbind).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

#ifdef KX_TEST_CLIENT
// ------------------------------------------------------------ networks

// A network namespace with a queue manager's host in it, joined to this
// one by a veth pair: 10.231.N.1 here, 10.231.N.2 there (a /29, so that
// 10.231.N.5 is an address on the link that nobody has). Made and removed
// by the test; only root can.
struct NetworkPair {
  std::string ns, here, there, prefix;
  bool made = false;

  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  NetworkPair() {
    if (::geteuid() != 0) return;
    const std::string n = std::to_string(::getpid() % 250 + 1);
    ns = "kxcb" + std::to_string(::getpid());
    here = "kxa" + std::to_string(::getpid() % 100000);
    there = "kxb" + std::to_string(::getpid() % 100000);
    prefix = "10.231." + n + ".";
    if (!run("ip netns add " + ns)) return;
    made = true;
    if (!run("ip link add " + here + " type veth peer name " + there) ||
        !run("ip link set " + there + " netns " + ns) ||
        !run("ip addr add " + prefix + "1/29 dev " + here) ||
        !run("ip link set " + here + " up") ||
        !run("ip netns exec " + ns + " ip addr add " + prefix + "2/29 dev " +
             there) ||
        !run("ip netns exec " + ns + " ip link set " + there + " up") ||
        !run("ip netns exec " + ns + " ip link set lo up")) {
      cleanup();
    }
  }
  ~NetworkPair() { cleanup(); }
  void cleanup() {
    if (!made) return;
    run("ip route del blackhole " + prefix + "2/32");  // if partitioned
    run("ip link del " + here);                        // takes its peer with it
    run("ip netns del " + ns);
    made = false;
  }
  // Packets between the two are lost from now on, with no word to either
  // side: what a vanished host or a partition looks like.
  bool partition() {
    return run("ip netns exec " + ns + " ip route add blackhole " + prefix +
               "1/32") &&
           run("ip route add blackhole " + prefix + "2/32");
  }
};

class Network : public CallBounds {
 protected:
  void SetUp() override {
    CallBounds::SetUp();
    ::setenv("KX_DEAD_PEER_TIMEOUT", "3", 1);
  }
  void TearDown() override {
    ::unsetenv("KX_DEAD_PEER_TIMEOUT");
    CallBounds::TearDown();
  }
};

TEST_F(Network, AnUnreachableHostAndAPartitionEndCallsWithinTheirBounds) {
  NetworkPair net;
  if (!net.made) {
    GTEST_SKIP() << "network namespaces are not available here (they need "
                    "root and ip netns; running as uid "
                 << ::geteuid() << ")";
  }
  // The queue manager runs in the other namespace, listening on its
  // address there: not loopback, and in plaintext, which only this test's
  // own namespaces can reach.
  QueueManagerFixture qm;
  ASSERT_TRUE(qm.stop());
  const std::string start = "ip netns exec " + net.ns +
                            " env KX_HOME=" + qm.home() + " " + kxqm_path() +
                            " start " + qm.name() + " --listen " + net.prefix +
                            "2:0 --insecure-plaintext";
  ASSERT_TRUE(NetworkPair::run(start)) << start;
  std::string port;
  {
    std::ifstream f(qm.home() + "/qmgrs/" + qm.name() + "/port");
    std::getline(f, port);
  }
  const std::string server = net.prefix + "2:" + port;

  // A host that is not there: the connect ends within its timeout.
  ::setenv("KXSERVER", (net.prefix + "5:1960").c_str(), 1);
  KXLONG h = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_LT(seconds_since(t0), 1 + kSlack);

  // Three connections across: one waits without limit, one for 2 s, and
  // then the network between them goes.
  ::setenv("KXSERVER", server.c_str(), 1);
  KXLONG unlimited = 0, two = 0, uo = 0, to = 0;
  ASSERT_EQ(conn(qm.name_field(), &unlimited), ok());
  ASSERT_EQ(conn(qm.name_field(), &two), ok());
  KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
  ASSERT_EQ(open(unlimited, &od, KXOO_INPUT_SHARED, &uo), ok());
  ASSERT_EQ(open(two, &od, KXOO_INPUT_SHARED, &to), ok());
  Codes unlimited_got, two_got;
  double unlimited_took = 0, two_took = 0;
  std::thread waiter([&] {
    auto t = Clock::now();
    unlimited_got = get(unlimited, uo, nullptr, KXGMO_WAIT | KXGMO_NO_SYNCPOINT,
                        KX_WAIT_UNLIMITED);
    unlimited_took = seconds_since(t);
  });
  ::usleep(300 * 1000);  // the get is waiting at the queue manager
  const bool parted = net.partition();
  EXPECT_TRUE(parted);
  if (!parted) net.cleanup();  // the waiting get ends
  auto t1 = Clock::now();
  two_got = get(two, to, nullptr, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 2000);
  two_took = seconds_since(t1);
  waiter.join();
  if (!parted) return;
  // A 2 s wait ends by its wait plus the reply timeout; the unlimited one
  // by the dead-peer timeout (3 s) from the partition.
  EXPECT_EQ(two_got, failed(KXRC_CONNECTION_BROKEN));
  EXPECT_LT(two_took, 2 + 1 + kSlack);
  EXPECT_EQ(unlimited_got, failed(KXRC_CONNECTION_BROKEN));
  EXPECT_LT(unlimited_took, 0.3 + 3 + 2 * kSlack);
  // A connect across the partition ends within its timeout too.
  t0 = Clock::now();
  EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_LT(seconds_since(t0), 1 + kSlack);
  KXLONG cc, rc;
  KXDISC(&unlimited, &cc, &rc);
  KXDISC(&two, &cc, &rc);
}
#endif

}  // namespace
}  // namespace kx::test
