// kxsc as its users meet it, against a real queue manager (kx_fixture.h):
// its options and exit codes, what it says when a connect fails, batch
// output, the console on a pseudo-terminal, long displays over a client
// connection, and the command server's refusal to break its own queues.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pcf.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kxsc_run.h"
#include "reachable.h"

namespace {

using kx::test::QueueManagerFixture;
using kx::testing::kNoNamespace;
using kx::testing::lines_of;
using kx::testing::RunOptions;
using kx::testing::ToolRun;

ToolRun kxsc(const QueueManagerFixture& qm,
             const std::vector<std::string>& args, const std::string& input,
             const RunOptions& options = {}) {
  if (options.user == 0) {
    return kx::testing::run_kxsc(KXSC_PATH, qm.home(), args, input, options);
  }
  // Another account runs kxsc, and the bindings library it opens, from
  // where it can reach them: the build may sit where only root may enter.
  kx::test::ReachableCopies reach;
  reach.library(KXBIND_PATH);
  RunOptions as_other = options;
  as_other.env.emplace_back("LD_LIBRARY_PATH", reach.library_directory());
  return kx::testing::run_kxsc(reach.program(KXSC_PATH), qm.home(), args, input,
                               as_other);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ------------------------------------------------------------ options

TEST(Kxsc, OptionsAndTheirExitCodes) {
  QueueManagerFixture qm;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a part of standard output ("" for none)
    const char* err;  // a part of standard error ("" for none)
  };
  const Case cases[] = {
      {{"--help"}, 0, "  -w, --wait=SECONDS", ""},
      {{"-h"}, 0, "Exit status:", ""},
      {{"--version"}, 0, "wire protocol versions 1 to 3", ""},
      {{"QM1", "--wait=5"}, 0, "KX0001I Queue manager QM1 is running.", ""},
      {{"--wait", "5", "--echo", "QM1"}, 0, "PING QMGR\nKX0001I", ""},
      {{"-e", "--", "QM1"}, 0, "PING QMGR\nKX0001I", ""},
      {{"--client", "QM1"}, 0, "1 command, 0 failed.", ""},
      {{"-x"}, 2, "", "kxsc: unknown option '-x'.\nusage: kxsc"},
      {{"--bogus=1"}, 2, "", "unknown option '--bogus=1'"},
      {{"--wait"}, 2, "", "option '--wait' needs a value."},
      {{"--wait=0", "QM1"}, 2, "", "kxsc: -w takes 1 to 86400 seconds."},
      {{"-w", "86401"}, 2, "", "kxsc: -w takes 1 to 86400 seconds."},
      {{"QM1", "QM2"}, 2, "", "'QM2' is one too many."},
      {{"--", "-c"}, 2, "", "'-c' is not a queue-manager name"},
      {{"NO.SUCH.QM"}, 2, "", "KXCONN to queue manager 'NO.SUCH.QM' failed"},
      {{"-q", "QM1"}, 0, "KX0001I Queue manager QM1 is running.\n", ""},
      {{"--quiet", "-f", "-", "QM1"}, 0, "KX0001I", ""},
      {{"-f"}, 2, "", "kxsc: option '-f' needs a value."},
      {{"--file="}, 2, "", "kxsc: -f takes a file name"},
      {{"-f", "/nonexistent/x", "QM1"},
       2,
       "",
       "kxsc: cannot read /nonexistent/x: No such file or directory.\n"},
      {{"-f", "/", "QM1"}, 2, "", "kxsc: cannot read /: Is a directory.\n"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const ToolRun run = kxsc(qm, c.args, "PING QMGR\n");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, c.out)) << run.out;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    }
  }
  const ToolRun quiet = kxsc(qm, {"-q", "QM1"}, "PING QMGR\n");
  EXPECT_EQ(quiet.out, "KX0001I Queue manager QM1 is running.\n");
}

// In batch kxsc's own messages name the input and the line where their
// command starts; the command server's response lines are as they come.
TEST(Kxsc, InBatchItsMessagesNameTheInputLine) {
  QueueManagerFixture qm;
  const std::string input =
      "* a comment\n"
      "PING QMGR\n"
      "\n"
      "DEFINE QLOCAL(LONG.Q) +\n"
      "  DESCR('" +
      std::string(33000, 'x') +
      "')\n"
      "DISPLAY QLOCAL(NO.SUCH.Q)\n"
      "HELP FROB\n"
      "PING QMGR +\n";
  const std::string file = qm.home() + "/setup.kxsc";
  std::ofstream(file) << input;
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string name;  // as the messages name the input
    bool counted;
  };
  const Case cases[] = {
      {{"QM1"}, input, "stdin", true},
      {{"-q", "QM1"}, input, "stdin", false},
      {{"-f", file, "QM1"}, "PING QMGR\n", file, true},
      {{"--file=-", "QM1"}, input, "stdin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ToolRun run = kxsc(qm, c.args, c.stdin_text);
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> out = {
        "KX0001I Queue manager QM1 is running.",
        "KX0201E QLOCAL(NO.SUCH.Q) not found.",
    };
    if (c.counted) out.push_back("4 commands, 3 failed.");
    EXPECT_EQ(lines_of(run.out), out);
    const std::string at = "kxsc: " + c.name + ":";
    EXPECT_EQ(lines_of(run.err),
              (std::vector<std::string>{
                  at + "4: command of 33033 bytes not sent: the longest is "
                       "32768 bytes.",
                  at + "7: no help for 'FROB': HELP alone lists every "
                       "command.",
                  at + "8: the input ends inside a continued command; it "
                       "was not sent.",
              }));
  }
}

TEST(Kxsc, BatchEchoesAndCountsCommands) {
  QueueManagerFixture qm;
  const ToolRun run = kxsc(qm, {"-e", "QM1"},
                           "* comments are not commands\n"
                           "DEFINE QLOCAL(ECHO.Q) +\n"
                           "  MAXDEPTH(3)\n"
                           "DEFINE QLOCAL(ECHO.Q)\n"
                           "ping qmgr\n"
                           "end\n"
                           "PING QMGR\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.out),
            (std::vector<std::string>{
                "DEFINE QLOCAL(ECHO.Q)   MAXDEPTH(3)",
                "KX0010I QLOCAL(ECHO.Q) created.",
                "DEFINE QLOCAL(ECHO.Q)",
                "KX0202E QLOCAL(ECHO.Q) already exists: give REPLACE to "
                "replace it.",
                "ping qmgr",
                "KX0001I Queue manager QM1 is running.",
                "3 commands, 1 failed.",
            }));
  EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------- diagnoses

// Accepts connections and closes each at once: something that listens but
// is no queue manager.
class Closer {
 public:
  Closer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      throw std::runtime_error("cannot listen on the loopback address");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~Closer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port that nothing listens on: bound and never listened on for
// the life of this object, so that no other process can take it meanwhile
// (a connect to it is refused).
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Kxsc, AFailedClientConnectNamesTheAddressAndWhy) {
  QueueManagerFixture qm;
  Closer closer;
  RefusingPort nobody;
  const std::string refused = "127.0.0.1:" + std::to_string(nobody.port());
  const std::string closing = "127.0.0.1:" + std::to_string(closer.port());
  struct Case {
    const char* trace;
    std::vector<std::string> args;
    RunOptions options;
    std::string err;
  };
  const Case cases[] = {
      {"KXSERVER not set, nothing at the default address (a network of its "
       "own)",
       {"-c"},
       {{{"KXSERVER", std::nullopt}}, true, true},
       "kxsc: nothing listening at 127.0.0.1:1960 (KXSERVER not set).\n"},
      {"no loopback at all",
       {"-c"},
       {{{"KXSERVER", std::nullopt}}, true, false},
       "kxsc: cannot reach 127.0.0.1:1960 (KXSERVER not set): "},
      {"nothing listening there",
       {"-c", "QM1"},
       {{{"KXSERVER", refused}}},
       "kxsc: nothing listening at " + refused + " (from KXSERVER).\n"},
      {"not a queue manager",
       {"-c", "QM1"},
       {{{"KXSERVER", closing}}},
       "kxsc: " + closing +
           " (from KXSERVER) accepts connections but did not answer as a "
           "queue manager.\n"},
      {"not host:port",
       {"-c"},
       {{{"KXSERVER", "nonsense"}}},
       "kxsc: KXSERVER 'nonsense' is not host:port (an IPv6 address as "
       "[address]:port).\n"},
      {"another queue manager there",
       {"-c", "QM2"},
       {},
       "kxsc: the queue manager at " + qm.server() +
           " (from KXSERVER) is not named 'QM2'.\n"},
      {"unknown (bindings)",
       {"QM2"},
       {},
       "kxsc: queue manager 'QM2' is unknown: no directory " + qm.home() +
           "/qmgrs/QM2.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const ToolRun run = kxsc(qm, c.args, "PING QMGR\n", c.options);
    if (run.status == kNoNamespace) {
      ADD_FAILURE() << "no network namespace could be made (not root?)";
      continue;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const auto lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind("kxsc: KXCONN ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.substr(lines[0].size() + 1, c.err.size()), c.err);
  }

  ASSERT_TRUE(qm.stop());
  const ToolRun stopped = kxsc(qm, {"QM1"}, "PING QMGR\n");
  EXPECT_EQ(stopped.status, 2);
  EXPECT_TRUE(contains(stopped.err,
                       "kxsc: queue manager 'QM1' is not "
                       "running (directory " +
                           qm.home() + "/qmgrs/QM1).\n"))
      << stopped.err;
}

// A queue manager this user may not reach is said to be so, with the
// path that refuses and its owner, never as an unknown name. `nobody`
// stands in for a second local user: it only needs to be someone else.
TEST(Kxsc, APermissionProblemIsNamedAsOne) {
  QueueManagerFixture qm;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  RunOptions as_nobody;
  as_nobody.user = nobody->pw_uid;
  as_nobody.group = nobody->pw_gid;
  const std::string paths[] = {qm.home(), qm.home() + "/qmgrs",
                               qm.home() + "/qmgrs/QM1"};
  struct Case {
    const char* trace;
    mode_t modes[3];  // of each of `paths`
    std::string blocker;
  };
  const Case cases[] = {
      {"KX_HOME closed", {0700, 0711, 0711}, paths[0]},
      {"qmgrs closed", {0711, 0700, 0711}, paths[1]},
      {"the queue manager's directory closed", {0711, 0711, 0700}, paths[2]},
  };
  mode_t kept[3];
  for (int i = 0; i < 3; ++i) {
    struct stat st;
    ASSERT_EQ(::stat(paths[i].c_str(), &st), 0);
    kept[i] = st.st_mode & 07777;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(::chmod(paths[i].c_str(), c.modes[i]), 0);
    }
    // Its output files lie in KX_HOME, opened before the user changes.
    const ToolRun run = kxsc(qm, {"QM1"}, "PING QMGR\n", as_nobody);
    ASSERT_NE(run.status, kNoNamespace) << "cannot run as nobody (not root?)";
    EXPECT_EQ(run.status, 2);
    const auto lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[1],
              "kxsc: permission denied: " + c.blocker + " (owned by root).");
  }
  for (int i = 0; i < 3; ++i) ::chmod(paths[i].c_str(), kept[i]);
}

// Sets an inhibit of `queue` as a program with KXSET can, which the
// command server's own checks do not stop.
void set_inhibit(const QueueManagerFixture& qm, const char* queue,
                 KXLONG selector, KXLONG value) {
  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(const_cast<char*>(qm.name_field()), &hconn, &cc, &rc);
  ASSERT_EQ(cc, KXCC_OK) << rc;
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, queue, std::strlen(queue));
  KXOPEN(hconn, &od, KXOO_SET, &hobj, &cc, &rc);
  ASSERT_EQ(cc, KXCC_OK) << rc << " " << queue;
  KXSET(hconn, hobj, 1, &selector, 1, &value, 0, nullptr, &cc, &rc);
  EXPECT_EQ(cc, KXCC_OK) << rc << " " << queue;
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
}

// A queue manager that is reached but whose command queue cannot be opened
// (its puts inhibited by a program, as KXSET can): nothing can be sent, and
// kxsc ends with status 2, naming the queue and the reason.
TEST(Kxsc, ACommandQueueThatCannotBeOpenedEndsItWithStatus2) {
  QueueManagerFixture qm;
  set_inhibit(qm, "SYSTEM.ADMIN.COMMAND.QUEUE", KXIA_INHIBIT_PUT, 1);
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "bindings");
    const ToolRun run = kxsc(qm,
                             client ? std::vector<std::string>{"-c", "QM1"}
                                    : std::vector<std::string>{"QM1"},
                             "PING QMGR\n");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(contains(run.err,
                         "kxsc: KXOPEN of SYSTEM.ADMIN.COMMAND.QUEUE failed: "
                         "completion code 2, reason 2051"))
        << run.err;
    EXPECT_FALSE(contains(run.out, "KX0001I")) << run.out;
  }
  set_inhibit(qm, "SYSTEM.ADMIN.COMMAND.QUEUE", KXIA_INHIBIT_PUT, 0);
  const ToolRun after = kxsc(qm, {"QM1"}, "PING QMGR\n");
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

// ------------------------------------------------------ long displays

// Relays one client connection to the queue manager on loopback and counts
// its round trips: the times the client sends after the queue manager
// last sent, however each side's bytes are split up on the way.
class Relay {
 public:
  explicit Relay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) !=
            0) {
      throw std::runtime_error("cannot listen on the loopback address");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { relay(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int round_trips() const { return round_trips_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  // Copies what `from` has to `to`; false when `from` ended.
  static bool pass(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }
  void relay() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_port_);
    if (server >= 0 &&
        ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      bool client_spoke_last = false;
      while (!stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        if (p[0].revents != 0) {
          if (!client_spoke_last) ++round_trips_;
          client_spoke_last = true;
          if (!pass(client, server)) break;
        }
        if (p[1].revents != 0) {
          client_spoke_last = false;
          if (!pass(server, client)) break;
        }
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> round_trips_{0};
  std::thread thread_;
};

TEST(Kxsc, ClientOutputOfALongDisplayIsTheBindingsOutput) {
  QueueManagerFixture qm;
  std::string defines;
  constexpr int kQueues = 400;
  for (int i = 0; i < kQueues; ++i) {
    defines += "DEFINE QLOCAL(LONG." + std::to_string(1000 + i) + ")\n";
  }
  ASSERT_EQ(kxsc(qm, {"QM1"}, defines).status, 0);
  const std::string display = "DISPLAY QUEUE(LONG.*) MAXDEPTH\nPING QMGR\n";
  const ToolRun bindings = kxsc(qm, {"QM1"}, display);
  Relay relay(qm.port());
  const ToolRun client =
      kxsc(qm, {"-c", "QM1"}, display,
           {{{"KXSERVER", "127.0.0.1:" + std::to_string(relay.port())}}});
  EXPECT_EQ(bindings.status, 0) << bindings.err;
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(client.out, bindings.out);
  const auto lines = lines_of(client.out);
  ASSERT_EQ(lines.size(), kQueues + 3u);
  EXPECT_EQ(lines.front(), "KX0020I Display of QUEUE(LONG.*): 400 objects.");
  EXPECT_EQ(lines[1], "QUEUE(LONG.1000) TYPE(QLOCAL) MAXDEPTH(5000)");
  EXPECT_EQ(lines[kQueues], "QUEUE(LONG.1399) TYPE(QLOCAL) MAXDEPTH(5000)");
  EXPECT_EQ(lines[kQueues + 1], "KX0001I Queue manager QM1 is running.");
  // The lines came sent ahead, many to a round trip: the connect, the
  // opens, two puts, the closes and a few gets, not one get per line.
  EXPECT_LT(relay.round_trips(), kQueues / 10) << relay.round_trips();
  EXPECT_GT(relay.round_trips(), 5);
}

// kxsc with pipes for standard input and output, read as it writes.
class Piped {
 public:
  // Standard error goes to the file `err`.
  Piped(const std::vector<std::string>& args, const std::string& err) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0) _exit(127);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(e, 2);
      std::vector<std::string> strings = {KXSC_PATH};
      strings.insert(strings.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& s : strings) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Piped() {
    if (in_ >= 0) ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void write(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // Reads until `part` has been seen (true) or 10 s passed (false).
  bool read_until(const std::string& part) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!contains(seen_, part)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return contains(seen_, part);
      seen_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Closes standard input; the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    read_until("\x01never");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  std::string seen_;
};

// A reply that comes after its command gave up waiting lands in front of
// the next command's replies. A message put to kxsc's reply queue with
// another CorrelId stands in for it: the real thing needs a command server
// slower than the wait, which cannot be arranged for.
TEST(Kxsc, RepliesOfAnEarlierRequestAreDroppedAndCounted) {
  QueueManagerFixture qm;
  const std::string err_path = qm.home() + "/piped.err";
  Piped console({"-c", "QM1"}, err_path);
  console.write("DISPLAY QUEUE(KXSC.*)\n");
  ASSERT_TRUE(console.read_until("TYPE(QLOCAL)")) << console.seen();
  const std::string seen = console.seen();
  const size_t at = seen.find("\nQUEUE(KXSC.");
  ASSERT_NE(at, std::string::npos) << seen;
  const std::string queue = seen.substr(at + 7, seen.find(')', at) - at - 7);

  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(const_cast<char*>(qm.name_field()), &hconn, &cc, &rc);
  ASSERT_EQ(cc, KXCC_OK) << rc;
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, queue.data(), queue.size());
  KXOPEN(hconn, &od, KXOO_OUTPUT, &hobj, &cc, &rc);
  ASSERT_EQ(cc, KXCC_OK) << rc << " " << queue;
  KXMD md = KXMD_DEFAULT;
  md.Persistence = KXPER_NOT_PERSISTENT;
  std::memset(md.CorrelId, 0x5a, KX_CORREL_ID_LENGTH);
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options = KXPMO_NO_SYNCPOINT;
  char late[] = "late";
  for (int i = 0; i < 2; ++i) {
    KXMD each = md;
    KXPUT(hconn, hobj, &each, &pmo, 4, late, &cc, &rc);
    ASSERT_EQ(cc, KXCC_OK) << rc;
  }
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);

  console.write("PING QMGR\n");
  EXPECT_EQ(console.finish(), 0);
  EXPECT_TRUE(contains(console.seen(),
                       "KX0001I Queue manager QM1 is running."
                       "\n2 commands, 0 failed.\n"))
      << console.seen();
  EXPECT_EQ(kx::testing::read_file(err_path),
            "kxsc: stdin:2: dropped 2 replies left over from an earlier "
            "request.\n");
}

// ----------------------------------------------------------- terminal

// kxsc on a pseudo-terminal, read as it writes.
class OnTerminal {
 public:
  OnTerminal(const std::string& home, const std::vector<std::string>& args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      ::setenv("TERM", "xterm", 1);
      ::setenv("HOME", home.c_str(), 1);  // no ~/.editrc of the tester's
      std::vector<std::string> strings = {KXSC_PATH};
      strings.insert(strings.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& s : strings) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    ::close(master_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Keys go in once the line editor reads them one by one: typed while the
  // terminal is still in canonical mode, a Ctrl-D would be taken by the
  // terminal itself (as the end of a line) and never reach kxsc as a key.
  void type(const std::string& keys) {
    ASSERT_TRUE(editing()) << "the terminal stays in canonical mode";
    ASSERT_EQ(::write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }
  // Ctrl-C, whatever mode the terminal is in: while no line is read the
  // terminal itself makes it the interrupt signal.
  void interrupt() { ASSERT_EQ(::write(master_, "\x03", 1), 1); }
  // Reads until `part` appears after what was read before (true) or 10 s
  // passed (false); what was read is kept.
  bool expect(const std::string& part) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t at = seen_.find(part, from_);
      if (at != std::string::npos) {
        from_ = at + part.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;  // EIO: the terminal's other side is gone
      seen_.append(buffer, static_cast<size_t>(n));
    }
  }
  // The exit status, waiting at most 10 s.
  int wait() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      char buffer[4096];
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && ::read(master_, buffer, sizeof buffer) > 0) {
        continue;
      }
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  // Waits at most 10 s for the terminal to leave canonical mode (the
  // terminal's settings are the same seen from either side).
  bool editing() const {
    for (int i = 0; i < 1000; ++i) {
      termios settings;
      if (::tcgetattr(master_, &settings) == 0 &&
          (settings.c_lflag & ICANON) == 0) {
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
  size_t from_ = 0;
};

TEST(Kxsc, OnATerminalPromptsEditsRemembersAndEnds) {
  QueueManagerFixture qm;
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "bindings");
    // Without QMNAME the prompt names the queue manager all the same:
    // the default (bindings) or the command server's (client).
    std::ofstream(qm.home() + "/default") << "QM1\n";
    OnTerminal console(qm.home(), client ? std::vector<std::string>{"-c"}
                                         : std::vector<std::string>{});
    ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
    if (client) {
      // The first session's history, kept in ~/.kxsc_history: up three
      // times, past its "end" and "PING QMGR", is its DISPLAY.
      console.type("\x1b[A\x1b[A\x1b[A\r");
      ASSERT_TRUE(console.expect("KX0022I Display of queue manager QM1."))
          << console.seen();
      ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
    }
    // Typed out of order and set right with Ctrl-A (start of line).
    console.type("QMGR\x01PING \r");
    ASSERT_TRUE(console.expect("KX0001I Queue manager QM1 is running."))
        << console.seen();
    ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
    // A continued command prompts for its next line.
    console.type("DISPLAY QMGR +\r");
    ASSERT_TRUE(console.expect("QM1+ ")) << console.seen();
    console.type("DESCR\r");
    ASSERT_TRUE(console.expect("KX0022I Display of queue manager QM1."))
        << console.seen();
    ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
    // Up twice: the PING again, from the history.
    console.type("\x1b[A\x1b[A\r");
    ASSERT_TRUE(console.expect("KX0001I Queue manager QM1 is running."))
        << console.seen();
    ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
    // END ends it, and so does the end of the input (Ctrl-D).
    console.type(client ? "\x04" : "end\r");
    EXPECT_EQ(console.wait(), 0) << console.seen();
    EXPECT_FALSE(contains(console.seen(), "commands,")) << console.seen();
    struct stat st;
    ASSERT_EQ(::stat((qm.home() + "/.kxsc_history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Puts `data` to `queue` with `correl_id` (KX_CORREL_ID_LENGTH bytes).
void put_with_correl_id(const QueueManagerFixture& qm, const std::string& queue,
                        const KXBYTE* correl_id, const std::string& data) {
  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(const_cast<char*>(qm.name_field()), &hconn, &cc, &rc);
  ASSERT_EQ(cc, KXCC_OK) << rc;
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, queue.data(), queue.size());
  KXOPEN(hconn, &od, KXOO_OUTPUT, &hobj, &cc, &rc);
  ASSERT_EQ(cc, KXCC_OK) << rc << " " << queue;
  KXMD md = KXMD_DEFAULT;
  md.Persistence = KXPER_NOT_PERSISTENT;
  md.MsgType = KXMT_REPLY;
  std::memcpy(md.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
  std::memcpy(md.CorrelId, correl_id, KX_CORREL_ID_LENGTH);
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options = KXPMO_NO_SYNCPOINT;
  KXPUT(hconn, hobj, &md, &pmo, static_cast<KXLONG>(data.size()),
        const_cast<char*>(data.data()), &cc, &rc);
  EXPECT_EQ(cc, KXCC_OK) << rc;
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
}

// Takes the first message of the dead-letter queue: its MsgId into
// *msg_id; false when there is none.
bool take_dead_letter(const QueueManagerFixture& qm, KXBYTE* msg_id) {
  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(const_cast<char*>(qm.name_field()), &hconn, &cc, &rc);
  if (cc != KXCC_OK) return false;
  KXOD od = KXOD_DEFAULT;
  const char* dlq = "SYSTEM.DEAD.LETTER.QUEUE";
  std::memcpy(od.ObjectName, dlq, std::strlen(dlq));
  KXOPEN(hconn, &od, KXOO_INPUT_SHARED, &hobj, &cc, &rc);
  KXMD md = KXMD_DEFAULT;
  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = KXGMO_WAIT | KXGMO_NO_SYNCPOINT | KXGMO_ACCEPT_TRUNCATED_MSG;
  gmo.WaitInterval = 10000;
  char buffer[256];
  KXLONG length = 0;
  KXGET(hconn, hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  const bool got = cc != KXCC_FAILED;
  if (got) std::memcpy(msg_id, md.MsgId, KX_MSG_ID_LENGTH);
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
  return got;
}

// Waits at most 10 s for `queue` to be empty: true when it is.
bool becomes_empty(const QueueManagerFixture& qm, const std::string& queue) {
  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(const_cast<char*>(qm.name_field()), &hconn, &cc, &rc);
  if (cc != KXCC_OK) return false;
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, queue.data(), queue.size());
  KXOPEN(hconn, &od, KXOO_INQUIRE, &hobj, &cc, &rc);
  KXLONG depth = -1;
  for (int i = 0; i < 1000 && cc == KXCC_OK && depth != 0; ++i) {
    if (i > 0) ::usleep(10000);
    KXLONG selector = KXIA_CURRENT_Q_DEPTH;
    KXINQ(hconn, hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
  }
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
  return depth == 0;
}

TEST(Kxsc, OnATerminalCtrlCCancelsTheLineBeingTyped) {
  QueueManagerFixture qm;
  OnTerminal console(qm.home(), {"QM1"});
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
  // A line, and a continued command with all its lines, given up.
  console.type("DEFINE QLOCAL(NOT.MADE)");
  ASSERT_TRUE(console.expect("NOT.MADE)")) << console.seen();
  console.type("\x03");
  ASSERT_TRUE(console.expect("^C\r\nQM1> ")) << console.seen();
  console.type("DEFINE QLOCAL(NOT.MADE.EITHER) +\r");
  ASSERT_TRUE(console.expect("QM1+ ")) << console.seen();
  console.type("DESCR('x')\x03");
  ASSERT_TRUE(console.expect("^C\r\nQM1> ")) << console.seen();
  // Each command is in the history file as soon as it is entered.
  console.type("DISPLAY QUEUE(NOT.*)\r");
  ASSERT_TRUE(console.expect("KX0020I Display of QUEUE(NOT.*): 0 objects."))
      << console.seen();
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
  const std::string history =
      kx::testing::read_file(qm.home() + "/.kxsc_history");
  EXPECT_TRUE(contains(history, "QUEUE(NOT.*)")) << history;
  EXPECT_FALSE(contains(history, "NOT.MADE")) << history;
  // HELP is kxsc's own: the syntax of a verb's commands.
  console.type("help def\r");
  ASSERT_TRUE(console.expect("DEFINE QLOCAL(name) [LIKE(name)]"))
      << console.seen();
  ASSERT_TRUE(console.expect("attributes of DEFINE and ALTER:"))
      << console.seen();
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
  console.type("end\r");
  EXPECT_EQ(console.wait(), 0) << console.seen();
}

// A command waiting for its reply is cancelled by Ctrl-C, and the reply
// that comes later is not taken for the next command's. The command
// server answers at once, so the wait is made by a full reply queue (its
// request is then dead-lettered, unanswered), and the late reply is put by
// the test, correlated with the dead-lettered request as the command
// server's would be. The reply model queue must hold 2 messages at most.
void cancel_a_wait(const QueueManagerFixture& qm, bool client) {
  OnTerminal console(qm.home(),
                     client ? std::vector<std::string>{"-c", "-w", "600", "QM1"}
                            : std::vector<std::string>{"-w", "600", "QM1"});
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
  console.type("DISPLAY QUEUE(KXSC.*) TYPE\r");
  ASSERT_TRUE(console.expect("KX0020I Display of QUEUE(KXSC.*): 1 object."))
      << console.seen();
  ASSERT_TRUE(console.expect("QUEUE(")) << console.seen();
  ASSERT_TRUE(console.expect(")")) << console.seen();
  const std::string seen = console.seen();
  const size_t at = seen.rfind("QUEUE(KXSC.");
  const std::string queue = seen.substr(at + 6, seen.find(')', at) - at - 6);
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
  // The display's second line was sent ahead, and stays on the queue until
  // the next request settles it.
  console.type("PING QMGR\r");
  ASSERT_TRUE(console.expect("KX0001I")) << console.seen();
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();

  KXBYTE filler_id[KX_CORREL_ID_LENGTH];
  std::memset(filler_id, 0x5a, sizeof filler_id);
  for (int i = 0; i < 2; ++i) {
    put_with_correl_id(qm, queue, filler_id, "filler");
  }
  console.type("PING QMGR\r");
  KXBYTE request_id[KX_MSG_ID_LENGTH];
  ASSERT_TRUE(take_dead_letter(qm, request_id));
  // kxsc has taken the two and waits.
  ASSERT_TRUE(becomes_empty(qm, queue));
  console.interrupt();
  ASSERT_TRUE(
      console.expect("^C\r\nkxsc: dropped 2 replies left over from an earlier "
                     "request."))
      << console.seen();
  ASSERT_TRUE(console.expect("kxsc: cancelled: ")) << console.seen();
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();

  put_with_correl_id(
      qm, queue, request_id,
      kx::pcf::escape_response(1, true, 0, 0, "KX0001I a late reply."));
  console.type("ALTER QMGR DESCR('after')\r");
  ASSERT_TRUE(
      console.expect("kxsc: dropped 1 reply left over from an earlier "
                     "request."))
      << console.seen();
  ASSERT_TRUE(console.expect("QM1> ")) << console.seen();
  EXPECT_TRUE(contains(console.seen(), "KX0015I Queue manager QM1 altered."))
      << console.seen();
  EXPECT_FALSE(contains(console.seen(), "a late reply")) << console.seen();
  console.type("end\r");
  // The cancelled command counts as one that failed.
  EXPECT_EQ(console.wait(), 1) << console.seen();
}

TEST(Kxsc, OnATerminalCtrlCCancelsAWaitAndItsLateReplyIsDropped) {
  QueueManagerFixture qm;
  ASSERT_EQ(
      kxsc(qm, {"QM1"}, "ALTER QMODEL(SYSTEM.KXSC.REPLY.QUEUE) MAXDEPTH(2)\n")
          .status,
      0);
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "bindings");
    cancel_a_wait(qm, client);
  }
}

// ------------------------------------------------- the system queues

TEST(Kxsc, TheCommandServerKeepsItsOwnQueuesWorking) {
  QueueManagerFixture qm;
  const char* kCommandQ = "SYSTEM.ADMIN.COMMAND.QUEUE";
  const char* kReplyQ = "SYSTEM.KXSC.REPLY.QUEUE";
  struct Case {
    std::string command;
    std::string line;  // the one response line
  };
  const std::string taking =
      " would stop the command server from taking "
      "requests";
  const std::string answering =
      " would stop the command server from "
      "answering requests";
  const Case refused[] = {
      {"ALTER QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) PUT(DISABLED)",
       "KX0212E QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) not changed: PUT(DISABLED)" +
           taking + "."},
      {"ALTER QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) GET(DISABLED) DESCR('x')",
       "KX0212E QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) not changed: GET(DISABLED)" +
           taking + "."},
      {"DEFINE QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) REPLACE MAXDEPTH(0)",
       "KX0212E QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) not defined: MAXDEPTH(0)" +
           taking + " (at least 1)."},
      {"ALTER QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) MAXMSGL(32839)",
       "KX0212E QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) not changed: "
       "MAXMSGL(32839)" +
           taking + " (at least 32840, the longest request)."},
      {"DEFINE QMODEL(SYSTEM.ADMIN.COMMAND.QUEUE) REPLACE",
       "KX0212E QMODEL(SYSTEM.ADMIN.COMMAND.QUEUE) not defined: the command "
       "server needs SYSTEM.ADMIN.COMMAND.QUEUE to be a local queue."},
      {"ALTER QMODEL(SYSTEM.KXSC.REPLY.QUEUE) PUT(DISABLED)",
       "KX0212E QMODEL(SYSTEM.KXSC.REPLY.QUEUE) not changed: PUT(DISABLED)" +
           answering + "."},
      {"ALTER QMODEL(SYSTEM.KXSC.REPLY.QUEUE) GET(DISABLED)",
       "KX0212E QMODEL(SYSTEM.KXSC.REPLY.QUEUE) not changed: GET(DISABLED)" +
           answering + "."},
      {"DEFINE QMODEL(SYSTEM.KXSC.REPLY.QUEUE) REPLACE MAXDEPTH(0)",
       "KX0212E QMODEL(SYSTEM.KXSC.REPLY.QUEUE) not defined: MAXDEPTH(0)" +
           answering + " (at least 1)."},
      {"ALTER QMODEL(SYSTEM.KXSC.REPLY.QUEUE) MAXMSGL(9999)",
       "KX0212E QMODEL(SYSTEM.KXSC.REPLY.QUEUE) not changed: MAXMSGL(9999)" +
           answering + " (at least 10000, the longest reply)."},
      {"DEFINE QLOCAL(SYSTEM.KXSC.REPLY.QUEUE) REPLACE",
       "KX0212E QLOCAL(SYSTEM.KXSC.REPLY.QUEUE) not defined: the command "
       "server needs SYSTEM.KXSC.REPLY.QUEUE to be a model queue."},
      {"DELETE QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) PURGE",
       "KX0206E QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) is a system object and "
       "cannot be deleted."},
      {"DELETE QMODEL(SYSTEM.KXSC.REPLY.QUEUE)",
       "KX0206E QMODEL(SYSTEM.KXSC.REPLY.QUEUE) is a system object and "
       "cannot be deleted."},
  };
  const std::string shown =
      std::string("DISPLAY QUEUE(SYSTEM.*) TYPE PUT GET ") +
      "MAXDEPTH MAXMSGL DESCR\n";
  const ToolRun before = kxsc(qm, {"QM1"}, shown);
  ASSERT_EQ(before.status, 0) << before.err;
  for (const bool client : {false, true}) {
    std::string input;
    std::vector<std::string> expected;
    for (const Case& c : refused) {
      input += c.command + "\n";
      expected.push_back(c.line);
    }
    input += "PING QMGR\n";
    expected.push_back("KX0001I Queue manager QM1 is running.");
    expected.push_back(std::to_string(std::size(refused) + 1) + " commands, " +
                       std::to_string(std::size(refused)) + " failed.");
    std::vector<std::string> args = {"QM1"};
    if (client) args.insert(args.begin(), "-c");
    const ToolRun run = kxsc(qm, args, input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(lines_of(run.out), expected);
  }
  // Nothing changed, also after a restart.
  qm.kill_hard();
  ASSERT_TRUE(qm.start());
  const ToolRun after = kxsc(qm, {"-c", "QM1"}, shown);
  EXPECT_EQ(after.out, before.out);

  // What keeps them working is allowed, down to the floors, and undone.
  const ToolRun allowed =
      kxsc(qm, {"QM1"},
           std::string("ALTER QLOCAL(") + kCommandQ +
               ") MAXDEPTH(1) MAXMSGL(32840) DESCR('tight')\n"
               "ALTER QMODEL(" +
               kReplyQ +
               ") MAXMSGL(10000) DEFPRTY(3)\n"
               "PING QMGR\n"
               "DEFINE QLOCAL(" +
               kCommandQ +
               ") REPLACE\n"
               "DEFINE QMODEL(" +
               kReplyQ + ") REPLACE MAXDEPTH(999999999)\n");
  EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  EXPECT_EQ(lines_of(allowed.out),
            (std::vector<std::string>{
                "KX0012I QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) altered.",
                "KX0012I QMODEL(SYSTEM.KXSC.REPLY.QUEUE) altered.",
                "KX0001I Queue manager QM1 is running.",
                "KX0011I QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) replaced.",
                "KX0011I QMODEL(SYSTEM.KXSC.REPLY.QUEUE) replaced.",
                "5 commands, 0 failed.",
            }));
}

}  // namespace
