// Peers that try to hold a queue manager: silent connections, half-sent
// headers, oversized frames before the connect, a frame that stops half
// way, a large frame that leaves, and a flood of connections from a second
// local account. While each runs, the owner's PING over the bindings
// answers within a second; after it, the queue manager's threads,
// descriptors and memory (from /proc) are back at their level.
//
// Each attack runs in a child process (as the second account for the
// flood), checks what it can see from its side (when it was cut off), and
// reports through its exit status.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elapsed.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "local_account.h"
#include "loopback.h"
#include "qmgr_log.h"
#include "requests.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Under AddressSanitizer (the queue manager is built as this test is) freed
// memory waits in its quarantine by design, so resident size says nothing
// about what was given back; the other checks hold all the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// The queue manager's bounds, small so that the attacks are too.
constexpr int kPerPeer = 60;
constexpr int kTotal = 100;

struct ProcStats {
  long threads = 0, fds = 0, rss_kb = 0;
};

ProcStats stats(pid_t pid) {
  ProcStats s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// The owner's PING QMGR through the command server, on a new bindings
// connection: seconds until the reply, or a negative number on failure.
double owner_ping(const QueueManagerFixture& qm) {
  const auto start = Clock::now();
  KXLONG h = 0, reply = 0, admin = 0;
  if (!(conn(qm.name_field(), &h) == ok())) return -1;
  KXOD rod = make_od("SYSTEM.KXSC.REPLY.QUEUE", "PING.*");
  KXOD aod = make_od("SYSTEM.ADMIN.COMMAND.QUEUE");
  double took = -2;
  if (open(h, &rod, KXOO_INPUT_EXCLUSIVE, &reply) == ok() &&
      open(h, &aod, KXOO_OUTPUT, &admin) == ok()) {
    KXMD md = kx::testing::request_descriptor(field(rod.ObjectName, 48));
    std::string data;
    if (put(h, admin, pcf::escape_request("PING QMGR"), &md) == ok() &&
        get(h, reply, &data, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 5000) == ok() &&
        kx::testing::read_reply(data).line.rfind("KX0001I", 0) == 0) {
      took = seconds_since(start);
    }
  }
  disc(&h);
  return took;
}

int unix_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string header(uint16_t opcode, uint32_t length) {
  std::string h = "KXW1";
  uint16_t version = wire::kVersion;
  uint32_t seq = 1;
  h.append(reinterpret_cast<const char*>(&version), 2);
  h.append(reinterpret_cast<const char*>(&opcode), 2);
  h.append(reinterpret_cast<const char*>(&length), 4);
  h.append(reinterpret_cast<const char*>(&seq), 4);
  return h;
}

// Sends what it can of `bytes` within a moment; the peer may cut us off.
void send_some(int fd, const std::string& bytes) {
  size_t sent = 0;
  const auto start = Clock::now();
  while (sent < bytes.size() && seconds_since(start) < 5) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      return;
    }
  }
}

// Waits until every descriptor has been closed by the peer; false when
// one is still open after `seconds`.
bool all_cut_off(const std::vector<int>& fds, double seconds) {
  const auto start = Clock::now();
  for (int fd : fds) {
    for (;;) {
      char buf[4096];
      pollfd p{fd, POLLIN, 50};
      p.events = POLLIN;
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      }
      if (seconds_since(start) > seconds) return false;
    }
  }
  return true;
}

struct Target {
  int port;
  std::string socket_path;
  std::string qmgr;
  int ready_fd = -1;  // the child writes a byte here at the attack's peak
  int hold_fd = -1;   // and then waits until the parent closes this
};

// Tells the parent the attack is at its peak and waits until it has
// looked.
void hold_at_peak(const Target& t) {
  char c = 1;
  if (::write(t.ready_fd, &c, 1) != 1) return;
  while (::read(t.hold_fd, &c, 1) > 0) {
  }
}

struct Attack {
  const char* what;
  bool second_account;      // run as a local account other than the owner
  long most_rss_growth_mb;  // while it runs; 0: not checked
  // Runs in the child until it has done what it does and seen its
  // outcome; returns the child's exit status (0: as expected).
  std::function<int(const Target&)> run;
  // At its peak (hold_at_peak), the owner's own TCP connections still get
  // in: on loopback the per-peer limit counts the uid, not the address.
  bool owner_tcp_gets_in = false;
};

// The connect request as a client sends it.
std::string valid_conn(const std::string& qmgr) {
  wire::ConnRequest req;
  set_field(req.qmgr_name, 48, qmgr);
  req.program = "hostile_peer_test";
  return wire::encode(1, req);
}

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> list = {
      {"silent connections", false, 0,
       [](const Target& t) {
         std::vector<int> fds;
         for (int i = 0; i < kPerPeer; ++i) fds.push_back(tcp_connect(t.port));
         return all_cut_off(fds, 4) ? 0 : 1;  // handshake bound 1 s
       }},
      {"partial headers", false, 0,
       [](const Target& t) {
         std::vector<int> fds;
         for (int i = 0; i < kPerPeer; ++i) {
           int fd = tcp_connect(t.port);
           send_some(fd, header(1, 100).substr(0, 5));
           fds.push_back(fd);
         }
         return all_cut_off(fds, 4) ? 0 : 1;
       }},
      {"oversized frames before the connect", false, 16,
       [](const Target& t) {
         std::vector<int> fds;
         const std::string bulk(8 * 1024 * 1024, 'x');
         for (int i = 0; i < 4; ++i) {
           int fd = tcp_connect(t.port);
           send_some(fd, header(1, 100 * 1024 * 1024) + bulk);
           fds.push_back(fd);
         }
         return all_cut_off(fds, 4) ? 0 : 1;
       }},
      {"a frame that stops half way after the connect", false, 0,
       [](const Target& t) {
         // As the owner, who is never refused, but is held to the bounds.
         int fd = unix_connect(t.socket_path);
         send_some(fd, valid_conn(t.qmgr));
         send_some(fd, header(5, 1000) + "only ten b");
         return all_cut_off({fd}, 4) ? 0 : 1;  // stall bound 1 s
       }},
      {"a large frame, then gone", false, 0,
       [](const Target& t) {
         int fd = unix_connect(t.socket_path);
         send_some(fd, valid_conn(t.qmgr));
         const uint32_t size = 24 * 1024 * 1024;
         send_some(fd, header(5, size) + std::string(size - 1, 'y'));
         ::usleep(300 * 1000);
         ::close(fd);
         return 0;
       }},
      {"large frames on many connections at once", false, 96,
       [](const Target& t) {
         // Together far more than the memory frames may take (32 MiB
         // here): the readers wait for it, and are cut off when none comes
         // within the stall bound.
         std::vector<int> fds;
         std::vector<std::thread> senders;
         const uint32_t size = 40 * 1024 * 1024;
         for (int i = 0; i < 4; ++i) {
           int fd = unix_connect(t.socket_path);
           send_some(fd, valid_conn(t.qmgr));
           fds.push_back(fd);
         }
         const std::string frame = header(5, size) + std::string(size - 1, 'z');
         for (int fd : fds) {
           senders.emplace_back([fd, &frame] { send_some(fd, frame); });
         }
         for (std::thread& s : senders) s.join();
         return all_cut_off(fds, 6) ? 0 : 1;
       }},
      {"a flood of connections", true, 0,
       [](const Target& t) {
         // A burst of connections, faster than any bound lets them go:
         // all beyond the per-peer limit are refused at once.
         std::vector<int> fds;
         for (int i = 0; i < 3 * kPerPeer; ++i) {
           int fd = tcp_connect(t.port);
           if (fd >= 0) fds.push_back(fd);
         }
         ::usleep(300 * 1000);
         int refused = 0;
         for (int fd : fds) {
           char c;
           ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
           if (n == 0 || (n < 0 && errno != EAGAIN)) ++refused;
         }
         if (refused < 2 * kPerPeer - 5) return 2;
         hold_at_peak(t);
         return all_cut_off(fds, 4) ? 0 : 1;
       },
       true},
  };
  return list;
}

// A local account other than the owner's, made for these tests and
// removed after them (only root can).
struct SecondAccount : LocalAccount {
  SecondAccount()
      : LocalAccount("kxhp" + std::to_string(::getpid() % 100000)) {}
};

class HostilePeers : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() { account_ = new SecondAccount(); }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
  }
  static SecondAccount* account_;
};
SecondAccount* HostilePeers::account_ = nullptr;

// Forks the attack; returns its pid. The child exits with its result.
// `parent_ends` are the parent's ends of the two pipes, closed in the child
// so that each side sees the other's close.
pid_t start_attack(const Attack& a, const Target& t, const SecondAccount* as,
                   const int parent_ends[2]) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(parent_ends[0]);
  ::close(parent_ends[1]);
  if (as != nullptr) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 ||
        ::setuid(as->uid) != 0) {
      ::_exit(3);
    }
  }
  int rc = a.run(t);
  ::_exit(rc);
}

long count_lines(const std::string& path, const std::string& text) {
  std::ifstream log(path);
  std::string line;
  long n = 0;
  while (std::getline(log, line)) n += line.find(text) != std::string::npos;
  return n;
}

TEST_P(HostilePeers, OwnerPingAnswersAndEverythingIsGivenBack) {
  const Attack& attack = attacks()[GetParam()];
  if (attack.second_account && !account_->made) {
    GTEST_SKIP() << "needs a second local account, which only root can "
                    "create here (running as uid "
                 << ::geteuid() << ")";
  }
  ::setenv("KX_MAX_CONNECTIONS", std::to_string(kTotal).c_str(), 1);
  ::setenv("KX_MAX_CONNECTIONS_PER_PEER", std::to_string(kPerPeer).c_str(), 1);
  ::setenv("KX_HANDSHAKE_TIMEOUT", "1", 1);
  ::setenv("KX_FRAME_STALL_TIMEOUT", "1", 1);
  ::setenv("KX_MAX_FRAME_MEMORY", "32", 1);
  QueueManagerFixture qm;
  for (const char* v : {"KX_MAX_CONNECTIONS", "KX_MAX_CONNECTIONS_PER_PEER",
                        "KX_HANDSHAKE_TIMEOUT", "KX_FRAME_STALL_TIMEOUT",
                        "KX_MAX_FRAME_MEMORY"}) {
    ::unsetenv(v);
  }
  const pid_t pid = qm.pid();
  ASSERT_GT(owner_ping(qm), 0);
  const ProcStats before = stats(pid);
  const std::string dir = qm.home() + "/qmgrs/" + qm.name();
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const Target target{qm.port(), dir + "/qmgr.sock", qm.name(), ready[1],
                      hold[0]};
  const int parent_ends[2] = {ready[0], hold[1]};
  pid_t child = start_attack(
      attack, target, attack.second_account ? account_ : nullptr, parent_ends);
  ::close(ready[1]);
  ::close(hold[0]);
  ASSERT_GT(child, 0);
  if (attack.owner_tcp_gets_in) {
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << attack.what << ": no peak";
    int fd = tcp_connect(qm.port());
    ASSERT_GE(fd, 0);
    pollfd q{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 300), 0)
        << attack.what << ": the owner's TCP connection was refused";
    ::close(fd);
  }
  ::close(hold[1]);  // the child may go on
  ::close(ready[0]);
  // While it runs: the owner is served within a second, and what the
  // queue manager holds stays within its bounds.
  int status = 0;
  long most_threads = 0, most_rss_kb = 0;
  const auto start = Clock::now();
  int pings = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    double took = owner_ping(qm);
    ++pings;
    EXPECT_GT(took, 0) << attack.what;
    EXPECT_LT(took, 1.0) << attack.what;
    ProcStats now = stats(pid);
    most_threads = std::max(most_threads, now.threads);
    most_rss_kb = std::max(most_rss_kb, now.rss_kb);
    if (seconds_since(start) > 30) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << attack.what << ": did not end within 30 s";
      break;
    }
    ::usleep(100 * 1000);
  }
  EXPECT_GT(pings, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << attack.what;
  EXPECT_LE(most_threads, before.threads + kTotal + 8) << attack.what;
  if (kMemoryMeasurable && attack.most_rss_growth_mb > 0) {
    EXPECT_LE(most_rss_kb, before.rss_kb + attack.most_rss_growth_mb * 1024)
        << attack.what;
  }

  // After it: back to the level of before (idle server threads leave
  // within ten seconds), memory included.
  ProcStats after = stats(pid);
  const auto settle = Clock::now();
  while ((after.threads > before.threads + 2 || after.fds > before.fds ||
          (kMemoryMeasurable && after.rss_kb > before.rss_kb + 16 * 1024)) &&
         seconds_since(settle) < 20) {
    ::usleep(200 * 1000);
    after = stats(pid);
  }
  EXPECT_LE(after.threads, before.threads + 2) << attack.what;
  EXPECT_LE(after.fds, before.fds) << attack.what;
  if (kMemoryMeasurable) {
    EXPECT_LE(after.rss_kb, before.rss_kb + 16 * 1024) << attack.what;
  }
  EXPECT_GT(owner_ping(qm), 0);

  // Refusals and drops are logged once per peer and kind in an interval,
  // not once per connection.
  const std::string log = qmgr_log_path(qm.home(), qm.name());
  for (const char* kind :
       {"refused", "connect not completed", "no byte of its frame",
        "before its connect", "no memory for its frame"}) {
    EXPECT_LE(count_lines(log, kind), 1) << attack.what << ": " << kind;
  }
  if (attack.second_account) {
    EXPECT_EQ(count_lines(log, "refused"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostilePeers, ::testing::Range<size_t>(0, attacks().size()),
    [](const ::testing::TestParamInfo<size_t>& row) {
      std::string name;
      for (char c : std::string(attacks()[row.param].what)) {
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

}  // namespace
}  // namespace kx::test
