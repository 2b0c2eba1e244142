// Authentication of TCP connections against a real queue manager, over
// loopback TCP: what a peer of each protocol version gets without
// authenticating, that libkxclient authenticates with the credentials it
// finds and that users added, changed or removed by kxqm take effect at the
// next connection, that UserIdentifier is the authenticated user, and that
// failures are logged with the peer and slowed down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr_log.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

// A raw socket to the queue manager: TCP on loopback, or its bindings.
int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A queue manager that does not answer fails the test, never hangs it.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int connect_bindings(const QueueManagerFixture& qm) {
  int fd = qm.connect_bindings();
  if (fd < 0) return -1;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string conn_frame(const std::string& qmgr, uint16_t version) {
  wire::ConnRequest req;
  set_field(req.qmgr_name, 48, qmgr);
  req.user = "mallory";  // a claim the queue manager must not believe
  req.program = "auth_test";
  req.version = version;  // the layout of its version, in a frame of it
  return wire::encode(1, req);
}

// What the queue manager sent back to `bytes`: the frames, then whether
// it closed the connection.
struct Answer {
  std::vector<std::pair<wire::Header, std::string>> frames;
  bool closed = false;
};

Answer exchange(int fd, const std::string& bytes) {
  Answer a;
  if (!wire::send_frame(fd, bytes).ok()) {
    a.closed = true;
    return a;
  }
  wire::FrameReader reader(fd);
  for (;;) {
    wire::Header h;
    std::string payload;
    wire::Received got = reader.read(&h, &payload);
    if (!got.frame()) {
      a.closed = got.closed;
      return a;
    }
    a.frames.emplace_back(h, payload);
  }
}

TEST(Authentication, PeersThatDoNotAuthenticateAreRefusedCleanly) {
  QueueManagerFixture qm;
  struct Case {
    const char* what;
    bool tcp;
    std::string bytes;
    // The one reply expected (0: none), its version and reason.
    uint16_t reply_opcode;
    uint16_t version;
    int32_t rc;
    bool closed;
  };
  const uint16_t conn_reply =
      static_cast<uint16_t>(wire::Opcode::conn) | wire::kReplyBit;
  const uint16_t first_reply =
      static_cast<uint16_t>(wire::Opcode::auth_first) | wire::kReplyBit;
  wire::OpenRequest open;
  open.od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
  const std::vector<Case> cases = {
      {"version-1 CONN over TCP", true, conn_frame(qm.name(), 1), conn_reply, 1,
       KXRC_NOT_AUTHORIZED, true},
      {"version-2 CONN over TCP", true, conn_frame(qm.name(), 2), conn_reply, 2,
       KXRC_NOT_AUTHORIZED, true},
      {"version-3 CONN over TCP", true, conn_frame(qm.name(), 3), conn_reply, 3,
       KXRC_NOT_AUTHORIZED, true},
      {"OPEN before anything", true, wire::encode(1, open), 0, 0, 0, true},
      {"AUTH_FINAL before AUTH_FIRST", true,
       wire::encode(1, wire::AuthClientFinal{"c=biws,r=abc,p=abc"}), 0, 0, 0,
       true},
      {"AUTH_FIRST that is not SCRAM", true,
       wire::encode(1, wire::AuthClientFirst{"hello"}), first_reply, 3,
       KXRC_NOT_AUTHORIZED, true},
      {"AUTH over the bindings", false,
       wire::encode(1, wire::AuthClientFirst{"n,,n=kxtest,r=abcdefgh"}), 0, 0,
       0, true},
      {"version-2 CONN over the bindings", false, conn_frame(qm.name(), 2),
       conn_reply, 2, KXRC_NONE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = c.tcp ? connect_tcp(qm.port()) : connect_bindings(qm);
    ASSERT_GE(fd, 0);
    // Over the bindings a connected peer stays connected: shut down our
    // side, so that the queue manager ends it after its reply.
    if (!c.closed) {
      ASSERT_TRUE(wire::send_frame(fd, c.bytes).ok());
      ::shutdown(fd, SHUT_WR);
    }
    Answer a = c.closed ? exchange(fd, c.bytes) : exchange(fd, "");
    ::close(fd);
    EXPECT_TRUE(a.closed);
    if (c.reply_opcode == 0) {
      EXPECT_TRUE(a.frames.empty());
      continue;
    }
    ASSERT_EQ(a.frames.size(), 1u);
    const auto& [h, payload] = a.frames[0];
    EXPECT_EQ(h.opcode, c.reply_opcode);
    EXPECT_EQ(h.version, c.version);
    if (c.reply_opcode == conn_reply) {
      wire::ConnReply reply;
      reply.version = h.version;
      ASSERT_TRUE(wire::decode(payload, &reply).ok());
      EXPECT_EQ(reply.rc, c.rc);
    } else {
      wire::AuthServerFirst reply;
      ASSERT_TRUE(wire::decode(payload, &reply).ok());
      EXPECT_EQ(reply.cc, KXCC_FAILED);
      EXPECT_EQ(reply.rc, c.rc);
      EXPECT_EQ(reply.message.substr(0, 2), "e=");
    }
  }
  const std::string log = read_file(qmgr_log_path(qm.home(), qm.name()));
  EXPECT_NE(log.find("(tcp 127.0.0.1 port "), std::string::npos) << log;
  EXPECT_NE(log.find("connect without authentication refused"),
            std::string::npos)
      << log;
}

// Sets KXUSER and KXPASSWORD for the calls of this process.
void credentials(const std::string& user, const std::string& password) {
  ::setenv("KXUSER", user.c_str(), 1);
  ::setenv("KXPASSWORD", password.c_str(), 1);
}

// KXCONN and KXDISC through libkxclient; the reason of KXCONN.
KXLONG connect_reason(const QueueManagerFixture& qm) {
  KXLONG hconn = 0;
  Codes c = conn(qm.name_field(), &hconn);
  if (c.cc != KXCC_FAILED) disc(&hconn);
  return c.rc;
}

int add_user(const QueueManagerFixture& qm,
             const std::vector<std::string>& args,
             const std::string& password) {
  std::string output;
  const std::string line = password + "\n";
  int status = qm.kxqm(args, &output, &line);
  EXPECT_EQ(status, 0) << output;
  return status;
}

TEST(Authentication, UsersTakeEffectAtTheNextConnection) {
  QueueManagerFixture qm;
  EXPECT_EQ(connect_reason(qm), KXRC_NONE) << "the fixture's own user";
  credentials("bob", "bob's first");
  EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED) << "no such user yet";
  add_user(qm, {"user", "add", qm.name(), "bob", "--role", "app"},
           "bob's first");
  EXPECT_EQ(connect_reason(qm), KXRC_NONE) << "added";
  add_user(qm, {"user", "passwd", qm.name(), "bob"}, "bob's second");
  EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED) << "the old password";
  credentials("bob", "bob's second");
  // A new password comes with a new salt, which the client refuses until
  // told to take it once: it cannot tell the queue manager from a program
  // on its port that chose a salt of its own.
  EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED) << "another salt";
  ::setenv("KX_SCRAM_SALT_CHANGE", "accept", 1);
  EXPECT_EQ(connect_reason(qm), KXRC_NONE) << "the new password, accepted";
  ::unsetenv("KX_SCRAM_SALT_CHANGE");
  EXPECT_EQ(connect_reason(qm), KXRC_NONE) << "the new salt, remembered";
  std::string output;
  ASSERT_EQ(qm.kxqm({"user", "remove", qm.name(), "bob"}, &output), 0);
  EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED) << "removed";
  credentials(kTestUser, qm.password());
}

TEST(Authentication, UserIdentifierIsTheAuthenticatedUser) {
  QueueManagerFixture qm;
  KXLONG hconn = 0;
  ASSERT_EQ(conn(qm.name_field(), &hconn), ok());
  KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
  KXLONG hobj = 0;
  Codes c;
  KXOPEN(hconn, &od, KXOO_OUTPUT | KXOO_INPUT_SHARED, &hobj, &c.cc, &c.rc);
  ASSERT_EQ(c, ok());
  KXMD md = make_md();
  set_field(md.UserIdentifier, sizeof md.UserIdentifier, "mallory");
  KXPMO pmo = make_pmo();
  char data[] = "who put me";
  KXPUT(hconn, hobj, &md, &pmo, sizeof data - 1, data, &c.cc, &c.rc);
  ASSERT_EQ(c, ok());
  KXMD got = make_md();
  KXGMO gmo = make_gmo();
  char buffer[64];
  KXLONG length = 0;
  KXGET(hconn, hobj, &got, &gmo, sizeof buffer, buffer, &length, &c.cc, &c.rc);
  ASSERT_EQ(c, ok());
  EXPECT_EQ(field(got.UserIdentifier, sizeof got.UserIdentifier), kTestUser);
  KXCLOSE(hconn, &hobj, 0, &c.cc, &c.rc);
  disc(&hconn);
}

TEST(Authentication, FailuresAreLoggedAndSlowedDownPerPeer) {
  QueueManagerFixture qm;
  const std::string wrong = "not the password";
  credentials(kTestUser, wrong);
  using Clock = std::chrono::steady_clock;
  // The first failure in a row is answered after 250 ms, the second after
  // 500 ms: lower bounds only, so a slow machine cannot fail this.
  const std::chrono::milliseconds at_least[] = {std::chrono::milliseconds(250),
                                                std::chrono::milliseconds(500)};
  for (auto bound : at_least) {
    const auto start = Clock::now();
    EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED);
    EXPECT_GE(Clock::now() - start, bound);
  }
  credentials("nobody", wrong);
  EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED);
  // The right password still gets in, and the peer is forgotten.
  credentials(kTestUser, qm.password());
  EXPECT_EQ(connect_reason(qm), KXRC_NONE);
  const auto start = Clock::now();
  EXPECT_EQ(connect_reason(qm), KXRC_NONE);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

  const std::string log = read_file(qmgr_log_path(qm.home(), qm.name()));
  EXPECT_NE(log.find("Audit: authentication failed: user " +
                     std::string(kTestUser) + ", peer tcp 127.0.0.1 port "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": SCRAM client-final: wrong password for user " +
                     std::string(kTestUser) + "; answered after 250 ms"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Audit: authentication failed: user nobody, peer tcp "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find(qm.password()), std::string::npos);
}

// Connections that one peer opens at the same moment do not each get a
// guess when its delay ends: once it has failed, its exchanges are made
// one at a time, each held for the delay the one before it earned.
TEST(Authentication, AFailingPeersConnectionsGuessOneAtATime) {
  QueueManagerFixture qm;
  credentials(kTestUser, "not the password");
  EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED);  // held 250 ms
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::thread> guesses;
  std::atomic<int> refused{0};
  for (int i = 0; i < 3; ++i) {
    guesses.emplace_back([&] {
      if (connect_reason(qm) == KXRC_NOT_AUTHORIZED) ++refused;
    });
  }
  for (std::thread& t : guesses) t.join();
  EXPECT_EQ(refused.load(), 3);
  // One after another they are held 500, 1000 and 2000 ms; side by side
  // they would all have been answered within the longest of these. A lower
  // bound only, so that a slow machine cannot fail this.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3500));
  credentials(kTestUser, qm.password());
}

// On every local form of the loopback address the peer's uid is found (so
// local accounts are told apart, as the guard and the connection limits
// count them): a listener on 127.0.0.1, on ::1, and on ::ffff:127.0.0.1
// (which IPv4 peers reach as themselves, and IPv6 peers through the mapped
// address). Each failed login's audit line names the uid.
TEST(Authentication, EveryLoopbackFormFindsThePeersUid) {
  QueueManagerFixture qm;
  struct Case {
    const char* listen;  // --address of kxqm start
    const char* server;  // KXSERVER, without the port
    const char* peer;    // how the audit line names the peer
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "peer tcp 127.0.0.1 port "},
      {"::1", "[::1]", "peer tcp ::1 port "},
      {"::ffff:127.0.0.1", "127.0.0.1", "peer tcp ::ffff:127.0.0.1 port "},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]",
       "peer tcp ::ffff:127.0.0.1 port "},
  };
  const std::string dir = qm.home() + "/qmgrs/" + qm.name();
  const std::string uid = " uid " + std::to_string(::geteuid()) + ": ";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " from " + c.server);
    ASSERT_TRUE(qm.stop());
    std::string output;
    if (qm.kxqm({"start", qm.name(), "--address", c.listen, "--port", "0"},
                &output) != 0) {
      // A machine without IPv6 on loopback cannot listen there.
      if (std::string(c.listen) != "127.0.0.1" &&
          output.find("cannot listen") != std::string::npos) {
        GTEST_SKIP() << "no IPv6 loopback here: " << output;
      }
      FAIL() << output;
    }
    const std::string port = read_file(dir + "/port");
    ::setenv("KXSERVER",
             (c.server + (":" + port.substr(0, port.find('\n')))).c_str(), 1);
    credentials(kTestUser, "not the password");
    EXPECT_EQ(connect_reason(qm), KXRC_NOT_AUTHORIZED);
    credentials(kTestUser, qm.password());
    EXPECT_EQ(connect_reason(qm), KXRC_NONE);
    const std::string log = read_file(qmgr_log_path(qm.home(), qm.name()));
    const size_t at = log.rfind(c.peer);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(uid), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kx::test
