// Password guessing and held doors, as an attacker with local accounts of
// its own would try them over loopback TCP against a real queue manager:
// guesses at an administrator's password between successful logins of
// another user, bursts of connections that each carry a guess, from two
// accounts at once, and connections that never log in, held until the
// queue manager refuses more. The proofs actually checked are counted
// from the audit lines (one for each refused proof), and bound by what the
// delays allow in the time the attack took; counts, never speeds.
//
// The accounts are made by the test and removed after it (only root can:
// skipped, saying why, otherwise); each attack runs in a child process of
// one of them. The queue manager's delays are shortened (KX_LOGIN_DELAY,
// KX_LOGIN_MAX_DELAY) so that each attack takes seconds.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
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
#include "raw_auth.h"
#include "requests.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// The queue manager's delays here: 10 ms for the first failure, doubling
// to at most 400 ms.
constexpr const char* kFirstDelay = "0.01";
constexpr double kMaxDelaySeconds = 0.4;
constexpr const char* kMaxDelay = "0.4";

// The most proofs of one user name that can be checked (and fail) within
// `seconds`: 8 within the first 1.03 s (10 + 20 + ... + 400 ms of delays
// between them), then one per 400 ms, and two more for the time the
// counting around the attack took.
long most_guesses(double seconds) {
  return 10 + static_cast<long>(seconds / kMaxDelaySeconds);
}

const char* const kAlicePassword = "alice's long passphrase";
const char* const kAppPassword = "the app's own password";

// A local account other than the owner's, made for these tests and removed
// after them.
struct Account : LocalAccount {
  explicit Account(const std::string& tag)
      : LocalAccount("kxla" + tag + std::to_string(::getpid() % 10000)) {}
};

// Runs `body` in a child process as `account`; the child's pid. The child
// exits with what `body` returns (3 when it could not become the account).
pid_t start_as(const Account& account, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
      ::setuid(account.uid) != 0) {
    ::_exit(3);
  }
  ::_exit(body());
}

// The exit status of child `pid`, once it has ended; -1 when it did not
// end normally, or within 60 s (then it is killed).
int wait_for(pid_t pid) {
  const auto start = Clock::now();
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (seconds_since(start) > 60) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(20 * 1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Logs in as `user` on a new connection; true when it got in.
bool login(int port, const std::string& user, const std::string& password) {
  const int fd = tcp_connect(port);
  if (fd < 0) return false;
  const bool in = authenticate_raw(fd, user, password);
  ::close(fd);
  return in;
}

// One wrong proof for `user` on a new connection; true when it was checked
// and refused.
bool guess(int port, const std::string& user, int timeout_ms) {
  const int fd = tcp_connect(port);
  if (fd < 0) return false;
  const bool refused = guess_raw(fd, user, timeout_ms) == Guess::refused;
  ::close(fd);
  return refused;
}

long count_lines(const std::string& path, const std::string& text) {
  std::ifstream log(path);
  std::string line;
  long n = 0;
  while (std::getline(log, line)) n += line.find(text) != std::string::npos;
  return n;
}

// The proofs of `user` that the queue manager checked and refused: its
// audit lines for that user.
long proofs_refused(const QueueManagerFixture& qm, const std::string& user) {
  return count_lines(qmgr_log_path(qm.home(), qm.name()),
                     "Audit: authentication failed: user " + user + ", ");
}

void add_user(const QueueManagerFixture& qm, const std::string& user,
              const std::string& role, const std::string& password) {
  std::string output;
  const std::string line = password + "\n";
  ASSERT_EQ(
      qm.kxqm({"user", "add", qm.name(), user, "--role", role}, &output, &line),
      0)
      << output;
}

// Sets the queue manager's environment for the next fixture, and clears it
// when the test is done with it.
class Settings {
 public:
  explicit Settings(std::vector<std::pair<const char*, std::string>> values)
      : values_(std::move(values)) {
    for (const auto& [name, value] : values_) ::setenv(name, value.c_str(), 1);
  }
  ~Settings() {
    for (const auto& entry : values_) ::unsetenv(entry.first);
  }

 private:
  std::vector<std::pair<const char*, std::string>> values_;
};

class LoginAttacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tag : {"a", "b", "k"}) {
      accounts_.push_back(std::make_unique<Account>(tag));
    }
  }
  static void TearDownTestSuite() { accounts_.clear(); }
  void SetUp() override {
    for (const auto& a : accounts_) {
      if (!a->made) {
        GTEST_SKIP() << "needs local accounts, which only root can create "
                        "here (running as uid "
                     << ::geteuid() << ")";
      }
    }
  }
  static const Account& account(size_t i) { return *accounts_[i]; }
  static std::vector<std::unique_ptr<Account>> accounts_;
};
std::vector<std::unique_ptr<Account>> LoginAttacks::accounts_;

// A peer that holds a valid login of its own (an app user) and puts one
// between each two guesses at the administrator's password: its successes
// clear its app user's failures only, so its guesses pay every delay, and
// the administrator still logs in afterwards.
TEST_F(LoginAttacks, SuccessesBetweenGuessesDoNotResetThem) {
  Settings settings(
      {{"KX_LOGIN_DELAY", kFirstDelay}, {"KX_LOGIN_MAX_DELAY", kMaxDelay}});
  QueueManagerFixture qm;
  add_user(qm, "alice", "admin", kAlicePassword);
  add_user(qm, "app1", "app", kAppPassword);
  const int port = qm.port();
  const auto start = Clock::now();
  const pid_t child = start_as(account(0), [port] {
    int logins = 0;
    const auto begin = Clock::now();
    while (seconds_since(begin) < 6) {
      if (!login(port, "app1", kAppPassword)) return 1;
      ++logins;
      guess(port, "alice", 5000);
    }
    return logins >= 3 ? 0 : 2;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_for(child), 0) << "the app user's logins all got in";
  const double took = seconds_since(start);
  const long checked = proofs_refused(qm, "alice");
  EXPECT_GE(checked, 3) << "the attack ran";
  EXPECT_LE(checked, most_guesses(took)) << "in " << took << " s";
  // The administrator, from its own uid, is not held by them.
  EXPECT_TRUE(login(port, "alice", kAlicePassword));
}

// Two accounts each open a burst of connections at once, each with a guess
// at the same administrator's password: the proofs are checked one after
// another, each after the delay the one before earned, so the burst gains
// nothing over guessing on one connection.
TEST_F(LoginAttacks, ABurstOfConnectionsGainsNothing) {
  // The caps on connections that have not logged in would refuse most of
  // the burst; here it is the delays alone that bound it.
  Settings settings({{"KX_LOGIN_DELAY", kFirstDelay},
                     {"KX_LOGIN_MAX_DELAY", kMaxDelay},
                     {"KX_MAX_UNAUTHENTICATED", "500"},
                     {"KX_MAX_UNAUTHENTICATED_PER_PEER", "250"}});
  QueueManagerFixture qm;
  add_user(qm, "bob", "admin", kAlicePassword);
  const int port = qm.port();
  auto burst = [port] {
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int i = 0; i < 100; ++i) {
      threads.emplace_back([port, &connected] {
        const int fd = tcp_connect(port);
        if (fd < 0) return;
        ++connected;
        (void)guess_raw(fd, "bob", 3000);
        ::close(fd);
      });
    }
    for (std::thread& t : threads) t.join();
    return connected.load() == 100 ? 0 : 1;
  };
  const auto start = Clock::now();
  const pid_t first = start_as(account(0), burst);
  const pid_t second = start_as(account(1), burst);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_for(first), 0);
  EXPECT_EQ(wait_for(second), 0);
  const double took = seconds_since(start);
  const long checked = proofs_refused(qm, "bob");
  EXPECT_GE(checked, 1) << "the attack ran";
  EXPECT_LE(checked, most_guesses(took)) << "of 200, in " << took << " s";
}

// The owner's PING QMGR through the command server over TCP (libkxclient,
// as the fixture's user): true when it was answered.
bool owner_ping(const QueueManagerFixture& qm) {
  KXLONG h = 0, reply = 0, admin = 0;
  if (!(conn(qm.name_field(), &h) == ok())) return false;
  KXOD rod = make_od("SYSTEM.KXSC.REPLY.QUEUE", "PING.*");
  KXOD aod = make_od("SYSTEM.ADMIN.COMMAND.QUEUE");
  bool answered = false;
  if (open(h, &rod, KXOO_INPUT_EXCLUSIVE, &reply) == ok() &&
      open(h, &aod, KXOO_OUTPUT, &admin) == ok()) {
    KXMD md = kx::testing::request_descriptor(field(rod.ObjectName, 48));
    std::string data;
    answered =
        put(h, admin, pcf::escape_request("PING QMGR"), &md) == ok() &&
        get(h, reply, &data, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 5000) == ok() &&
        kx::testing::read_reply(data).line.rfind("KX0001I", 0) == 0;
  }
  disc(&h);
  return answered;
}

// How many of `fds` the peer has not closed.
int count_open(const std::vector<int>& fds) {
  int open = 0;
  for (int fd : fds) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  return open;
}

// Opens `count` connections that never log in and tells the parent, on
// `report`, how many the queue manager kept open; holds them until the
// parent closes `hold`.
int hold_connections(int port, int count, int report, int hold) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = tcp_connect(port);
    if (fd >= 0) fds.push_back(fd);
  }
  // The refused ones are closed as soon as they are accepted: the count is
  // taken once it has stood still for a second (a loaded machine accepts
  // slowly), or after 20 s.
  char kept = 0;
  int still = 0;
  const auto start = Clock::now();
  while (still < 5 && seconds_since(start) < 20) {
    ::usleep(200 * 1000);
    const char before = kept;
    kept = static_cast<char>(count_open(fds));
    still = kept == before ? still + 1 : 0;
  }
  if (::write(report, &kept, 1) != 1) return 1;
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  return 0;
}

// The byte a child reported on `fd`, within 30 s; -1 when none came.
int read_report(int fd) {
  pollfd p{fd, POLLIN, 0};
  char n = 0;
  if (::poll(&p, 1, 30000) != 1 || ::read(fd, &n, 1) != 1) return -1;
  return n;
}

// A user who logged in before: a new connection logs in and connects.
int log_in_and_connect(int port, const std::string& qmgr) {
  const int fd = tcp_connect(port);
  if (fd < 0) return 1;
  wire::ConnRequest req;
  set_field(req.qmgr_name, 48, qmgr);
  req.program = "login_attack_test";
  wire::FrameReader reader(fd);
  wire::Header h;
  std::string payload;
  wire::ConnReply reply;
  const bool connected = authenticate_raw(fd, "app1", kAppPassword) &&
                         wire::send_frame(fd, wire::encode(3, req)).ok() &&
                         reader.read(&h, &payload).frame() &&
                         wire::decode(payload, &reply).ok() &&
                         reply.cc == KXCC_OK;
  ::close(fd);
  return connected ? 0 : 2;
}

// Two strangers hold every connection that may wait for its login: each
// is held to its own share, and together to the total, far below the
// connection limit; meanwhile the owner logs in and runs a command, and a
// user who logged in before gets in too.
TEST_F(LoginAttacks, StrangersCannotHoldTheDoor) {
  Settings settings({{"KX_MAX_CONNECTIONS", "200"},
                     {"KX_MAX_UNAUTHENTICATED", "40"},
                     {"KX_MAX_UNAUTHENTICATED_PER_PEER", "25"},
                     {"KX_HANDSHAKE_TIMEOUT", "60"}});
  QueueManagerFixture qm;
  add_user(qm, "app1", "app", kAppPassword);
  const int port = qm.port();
  const std::string name = qm.name();
  // Every child is forked before this process makes a connection of its
  // own (libkxclient's threads could hold a lock at the fork): the one
  // that logged in before logs in at once, then waits for its turn.
  int report[2], go[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t known = start_as(account(2), [&] {
    ::close(go[1]);
    const char in = login(port, "app1", kAppPassword) ? 1 : 0;
    char c = 0;
    if (::write(report[1], &in, 1) != 1 || ::read(go[0], &c, 1) != 1) return 1;
    return log_in_and_connect(port, name);
  });
  ASSERT_GT(known, 0);
  ASSERT_EQ(read_report(report[0]), 1) << "its first login";
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  std::vector<pid_t> strangers;
  std::vector<int> kept;
  for (size_t i = 0; i < 2; ++i) {
    strangers.push_back(start_as(account(i), [&] {
      ::close(hold[1]);
      return hold_connections(port, 40, report[1], hold[0]);
    }));
    ASSERT_GT(strangers.back(), 0);
    kept.push_back(read_report(report[0]));
  }
  EXPECT_EQ(kept[0], 25) << "one peer's share";
  EXPECT_EQ(kept[1], 15) << "what the total left";
  EXPECT_TRUE(owner_ping(qm)) << "the owner's TCP login and command";
  const char turn = 1;
  ASSERT_EQ(::write(go[1], &turn, 1), 1);
  EXPECT_EQ(wait_for(known), 0) << "a user who logged in before";
  for (int fd : {hold[0], hold[1], go[0], go[1], report[0], report[1]}) {
    ::close(fd);
  }
  for (pid_t pid : strangers) EXPECT_EQ(wait_for(pid), 0);
  const std::string log = qmgr_log_path(qm.home(), qm.name());
  EXPECT_EQ(count_lines(log, "(KX_MAX_UNAUTHENTICATED_PER_PEER)"), 1);
  EXPECT_EQ(count_lines(log, "the most allowed (KX_MAX_UNAUTHENTICATED)"), 1);
}

}  // namespace
}  // namespace kx::test
