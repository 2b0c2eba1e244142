// The library keeps a transport after KXDISC for the next KXCONN of the
// process (kx/lib/pool.h), against a real queue manager through either
// library (built once per transport). Which transport a call used is seen
// from the queue manager's side: the sockets its process holds beyond its
// listeners (/proc/PID/fd), each known by its inode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "process_sockets.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// The queue manager's connections: its sockets that are not among
// `listeners` (taken before any connection).
class Connections {
 public:
  explicit Connections(const QueueManagerFixture& qm)
      : qm_(qm), listeners_(sockets_of(qm.pid())) {}
  std::set<std::string> now() const {
    std::set<std::string> open;
    for (const std::string& s : sockets_of(qm_.pid())) {
      if (listeners_.count(s) == 0) open.insert(s);
    }
    return open;
  }
  // Waits (a bounded while) until the queue manager holds `n` connections.
  bool become(size_t n) const {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (now().size() != n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  const QueueManagerFixture& qm_;
  std::set<std::string> listeners_;
};

constexpr char kQueue[] = "SYSTEM.DEFAULT.LOCAL.QUEUE";

KXLONG depth(KXLONG h, const std::string& queue) {
  KXLONG o = 0, value = -1, cc = 0, rc = 0;
  KXOD od = make_od(queue);
  if (!(open(h, &od, KXOO_INQUIRE, &o) == ok())) return -1;
  KXLONG selector = KXIA_CURRENT_Q_DEPTH;
  KXINQ(h, o, 1, &selector, 1, &value, 0, nullptr, &cc, &rc);
  close(h, &o);
  return cc == KXCC_OK ? value : -1;
}

class KeptByLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KX_POOL_IDLE_TIMEOUT"); }
  void TearDown() override { ::unsetenv("KX_POOL_IDLE_TIMEOUT"); }
};

TEST_F(KeptByLibrary, ConnectsInARowUseOneTransportUnlessTurnedOff) {
  QueueManagerFixture qm;
  Connections connections(qm);
  KXLONG h = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  const std::set<std::string> first = connections.now();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(disc(&h), ok());
  EXPECT_EQ(connections.now(), first);  // kept, and still open
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(conn(qm.name_field(), &h), ok());
    EXPECT_EQ(connections.now(), first) << "call " << i;
    ASSERT_EQ(disc(&h), ok());
  }
  // Two at once: the second has a transport of its own.
  KXLONG other = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  ASSERT_EQ(conn(qm.name_field(), &other), ok());
  EXPECT_EQ(connections.now().size(), 2u);
  disc(&other);
  disc(&h);

  // With KX_POOL_IDLE_TIMEOUT=0 a KXDISC closes its transport as before.
  ::setenv("KX_POOL_IDLE_TIMEOUT", "0", 1);
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  ASSERT_EQ(disc(&h), ok());
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  ASSERT_EQ(disc(&h), ok());
  EXPECT_TRUE(connections.become(0));
}

// The connection on a kept transport has nothing of the one before: its
// handles are unknown (a temporary dynamic queue it made is gone), and its
// unit of work is over (committed by KXDISC, as always: a KXBACK of the
// next connection does not reach it).
TEST_F(KeptByLibrary, HandlesAndUnitOfWorkOfTheConnectionBeforeAreGone) {
  QueueManagerFixture qm;
  Connections connections(qm);
  KXLONG h = 0, out = 0, dynamic = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  const std::set<std::string> transport = connections.now();
  KXOD od = make_od(kQueue);
  ASSERT_EQ(open(h, &od, KXOO_OUTPUT, &out), ok());
  KXOD model = make_od("SYSTEM.DEFAULT.MODEL.QUEUE", "KEPT.*");
  ASSERT_EQ(open(h, &model, KXOO_INPUT_EXCLUSIVE, &dynamic), ok());
  const std::string dynamic_name = field(model.ObjectName, KX_NAME_LENGTH);
  const KXLONG before = depth(h, kQueue);
  KXMD md = make_md();
  ASSERT_EQ(put(h, out, "in a unit of work", &md, KXPMO_SYNCPOINT), ok());
  ASSERT_EQ(disc(&h), ok());

  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  ASSERT_EQ(connections.now(), transport);
  EXPECT_EQ(put(h, out, "on a handle of the connection before", &md),
            failed(KXRC_HOBJ_ERROR));
  Codes backed;
  KXBACK(h, &backed.cc, &backed.rc);
  EXPECT_EQ(backed, ok());
  EXPECT_EQ(depth(h, kQueue), before + 1);
  KXOD gone = make_od(dynamic_name);
  KXLONG o = 0;
  EXPECT_EQ(open(h, &gone, KXOO_INQUIRE, &o), failed(KXRC_UNKNOWN_OBJECT_NAME));
  disc(&h);
}

// A child made by fork() opens a transport of its own; the parent's kept
// one serves the parent's next connect afterwards.
TEST_F(KeptByLibrary, AChildAfterForkDoesNotUseTheParentsTransport) {
  QueueManagerFixture qm;
  Connections connections(qm);
  KXLONG h = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  const std::set<std::string> parents = connections.now();
  ASSERT_EQ(disc(&h), ok());

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connected, it tells the parent, which looks, and waits to be told
    // to go on.
    KXLONG mine = 0;
    if (!(conn(qm.name_field(), &mine) == ok())) _exit(1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(2);
    _exit(disc(&mine) == ok() ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::set<std::string> both = connections.now();
  EXPECT_EQ(both.size(), 2u);
  for (const std::string& s : parents) EXPECT_EQ(both.count(s), 1u);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_TRUE(connections.become(1));
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  EXPECT_EQ(connections.now(), parents);
  EXPECT_EQ(depth(h, kQueue), 0);
  disc(&h);
}

TEST_F(KeptByLibrary, AnIdleKeptTransportIsClosed) {
  ::setenv("KX_POOL_IDLE_TIMEOUT", "0.5", 1);
  QueueManagerFixture qm;
  Connections connections(qm);
  KXLONG h = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  ASSERT_EQ(disc(&h), ok());
  ASSERT_EQ(connections.now().size(), 1u);
  EXPECT_TRUE(connections.become(0));
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  EXPECT_EQ(depth(h, kQueue), 0);
  disc(&h);
}

// The queue manager stopped and started again (on the same port) between
// two calls: the kept transport is dead, and the next KXCONN opens a new
// one without a word of it.
TEST_F(KeptByLibrary, AQueueManagerRestartBetweenCallsIsNotSeen) {
  QueueManagerFixture qm;
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    KXLONG h = 0;
    ASSERT_EQ(conn(qm.name_field(), &h), ok());
    ASSERT_EQ(disc(&h), ok());
    if (kill) {
      qm.kill_hard();
    } else {
      ASSERT_TRUE(qm.stop(false));
    }
    std::string output;
    ASSERT_EQ(qm.kxqm({"start", qm.name(), "--port", std::to_string(qm.port())},
                      &output),
              0)
        << output;
    ASSERT_EQ(conn(qm.name_field(), &h), ok());
    EXPECT_EQ(depth(h, kQueue), 0);
    EXPECT_EQ(disc(&h), ok());
  }
}

// Stops the process with SIGSTOP and waits until each of its threads is
// stopped (a thread that is running stops only as it next would run on).
bool stop_every_thread(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::ifstream stat(it->path() / "stat");
      std::string text;
      std::getline(stat, text);
      const size_t paren = text.rfind(')');
      if (paren == std::string::npos || paren + 2 >= text.size() ||
          text[paren + 2] != 'T') {
        all = false;
      }
    }
    if (all) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A kept transport whose queue manager has stopped answering (SIGSTOP)
// fails KXCONN with 2059 within KX_CONNECT_TIMEOUT, as a new one does: the
// connect's answer has that time in all, kept transport or not.
TEST_F(KeptByLibrary, ASilentQueueManagerFailsTheConnectWithinItsTimeout) {
  QueueManagerFixture qm;
  ::setenv("KX_CONNECT_TIMEOUT", "3", 1);
  KXLONG h = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  ASSERT_EQ(disc(&h), ok());
  ASSERT_TRUE(stop_every_thread(qm.pid()));
  const auto start = Clock::now();
  const Codes stopped = conn(qm.name_field(), &h);
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(qm.pid(), SIGCONT);
  ::unsetenv("KX_CONNECT_TIMEOUT");
  EXPECT_EQ(stopped, failed(KXRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_LT(took, 3 + 1.5);
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  disc(&h);
}

}  // namespace
}  // namespace kx::test
