// A transport the client keeps after DISC, as the queue manager sees it,
// driven frame by frame over real sockets: a version-3 DISC leaves it open
// for a next CONN that finds nothing of the connection before, an older one
// closes it as before; kept, it is held to the bounds of a connection that
// has not connected yet, counts against the per-peer limit, and a
// quiescing stop closes it at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr/users_store.h"
#include "qmgr_log.h"
#include "raw_auth.h"
#include "security/users_table.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

// A raw peer that speaks the protocol in frames of `version`.
class RawPeer {
 public:
  RawPeer(int fd, uint16_t version) : fd_(fd), version_(version) {
    // A queue manager that fails to hang up makes the test fail, not hang.
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_.reset(fd_);
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  static int bindings(const QueueManagerFixture& qm) {
    return qm.connect_bindings();
  }
  // Over TCP the peer authenticates as the fixture's user first, unless
  // told not to (a connection the queue manager is to refuse at once).
  static int tcp(const QueueManagerFixture& qm, bool authenticated = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(qm.port()));
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (authenticated && !authenticate_raw(fd, kTestUser, qm.password()))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends one request and reads its reply's payload; false when the
  // queue manager closed instead.
  bool call(std::string frame, std::string* payload) {
    if (version_ != wire::kVersion) wire::set_frame_version(&frame, version_);
    if (!wire::send_frame(fd_, frame).ok()) return false;
    wire::Header h;
    return reader_.read(&h, payload).frame() && h.version == version_;
  }
  Codes connect(const std::string& qmgr) {
    wire::ConnRequest req;
    req.version = version_;  // CONN's layout is the version's
    set_field(req.qmgr_name, KX_NAME_LENGTH, qmgr);
    req.program = "kept_transport_test";
    wire::ConnReply reply;
    reply.version = version_;
    std::string payload;
    if (!call(wire::encode(++seq_, req), &payload) ||
        !wire::decode(payload, &reply).ok()) {
      return failed(-1);
    }
    return {reply.cc, reply.rc};
  }
  Codes status(wire::Opcode op) {
    wire::StatusReply reply;
    std::string payload;
    if (!call(wire::encode_empty(op, ++seq_), &payload) ||
        !wire::decode(payload, &reply).ok()) {
      return failed(-1);
    }
    return {reply.cc, reply.rc};
  }
  Codes open(const std::string& queue, KXLONG options, KXLONG* hobj) {
    wire::OpenRequest req;
    req.od = make_od(queue);
    req.options = options;
    wire::OpenReply reply;
    std::string payload;
    if (!call(wire::encode(++seq_, req), &payload) ||
        !wire::decode(payload, &reply).ok()) {
      return failed(-1);
    }
    *hobj = reply.hobj;
    return {reply.cc, reply.rc};
  }
  Codes put(KXLONG hobj, const std::string& data, KXLONG options) {
    wire::PutRequest req;
    req.hobj = hobj;
    req.md = make_md();
    req.pmo = make_pmo(options);
    req.data = data;
    wire::PutReply reply;
    std::string payload;
    if (!call(wire::encode(++seq_, req), &payload) ||
        !wire::decode(payload, &reply).ok()) {
      return failed(-1);
    }
    return {reply.cc, reply.rc};
  }
  // True when the queue manager has closed the transport (waits for it
  // up to the receive timeout).
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  uint16_t version_;
  uint32_t seq_ = 0;
  wire::FrameReader reader_;
};

std::string read_log(const QueueManagerFixture& qm) {
  std::ifstream in(qmgr_log_path(qm.home(), qm.name()));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives kTestUser `password` ("passwd") or removes it ("remove") in the
// running queue manager's store directly, as kxqm does, but without telling
// the queue manager.
bool change_behind_its_back(const QueueManagerFixture& qm,
                            const std::string& change,
                            const std::string& password) {
  qmgr::UsersStore users;
  if (!users.open(qm.home() + "/qmgrs/" + qm.name() + "/qmgr.db").ok()) {
    return false;
  }
  bool found = false;
  if (change == "remove") return users.remove(kTestUser, &found).ok() && found;
  security::UserRecord record;
  return security::make_user(kTestUser, security::Role::admin,
                             security::Secret(password),
                             security::scram::kDefaultIterations, &record)
             .ok() &&
         users.set_verifier(kTestUser, record.verifier, &found).ok() && found;
}

// Messages on a queue, through a connection of the library.
KXLONG depth(const QueueManagerFixture& qm, const std::string& queue) {
  KXLONG h = 0, o = 0;
  KXLONG value = -1;
  KXOD od = make_od(queue);
  if (conn(qm.name_field(), &h) == ok() &&
      open(h, &od, KXOO_INQUIRE, &o) == ok()) {
    KXLONG selector = KXIA_CURRENT_Q_DEPTH;
    KXLONG cc = 0, rc = 0;
    KXINQ(h, o, 1, &selector, 1, &value, 0, nullptr, &cc, &rc);
    if (cc != KXCC_OK) value = -1;
  }
  disc(&h);
  return value;
}

constexpr char kQueue[] = "SYSTEM.DEFAULT.LOCAL.QUEUE";

TEST(KeptTransport, ADiscKeepsItForTheNextConnectInVersion3Only) {
  QueueManagerFixture qm;
  struct Row {
    uint16_t version;
    bool kept;
  };
  const Row rows[] = {{2, false}, {wire::kFirstReusableVersion, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE("version " + std::to_string(row.version));
    RawPeer peer(RawPeer::bindings(qm), row.version);
    ASSERT_EQ(peer.connect(qm.name()), ok());
    KXLONG hobj = 0;
    ASSERT_EQ(peer.open(kQueue, KXOO_OUTPUT, &hobj), ok());
    const KXLONG before = depth(qm, kQueue);
    ASSERT_EQ(peer.put(hobj, "in a unit of work", KXPMO_SYNCPOINT), ok());
    ASSERT_EQ(peer.status(wire::Opcode::disc), ok());
    // The DISC committed the unit of work, as it always has.
    EXPECT_EQ(depth(qm, kQueue), before + 1);
    if (!row.kept) {
      EXPECT_TRUE(peer.closed_by_peer());
      continue;
    }
    // The next CONN on the same transport is a connection of its own:
    // the handle of the one before is unknown, its unit of work is over.
    ASSERT_EQ(peer.connect(qm.name()), ok());
    EXPECT_EQ(peer.put(hobj, "on a closed handle", KXPMO_NO_SYNCPOINT),
              failed(KXRC_HOBJ_ERROR));
    EXPECT_EQ(peer.status(wire::Opcode::back), ok());
    EXPECT_EQ(depth(qm, kQueue), before + 1);
    // A connect refused on a kept transport closes it, as on a new one.
    ASSERT_EQ(peer.status(wire::Opcode::disc), ok());
    EXPECT_EQ(peer.connect("NOSUCHQM"), failed(KXRC_Q_MGR_NAME_ERROR));
    EXPECT_TRUE(peer.closed_by_peer());
  }
}

TEST(KeptTransport, OnlyAConnectIsServedOnIt) {
  QueueManagerFixture qm;
  RawPeer peer(RawPeer::bindings(qm), wire::kVersion);
  ASSERT_EQ(peer.connect(qm.name()), ok());
  ASSERT_EQ(peer.status(wire::Opcode::disc), ok());
  KXLONG hobj = 0;
  EXPECT_EQ(peer.open(kQueue, KXOO_OUTPUT, &hobj), failed(-1));
  EXPECT_TRUE(peer.closed_by_peer());
  EXPECT_NE(read_log(qm).find("malformed request (opcode 3"),
            std::string::npos);
}

// Between its DISC and its next CONN a kept transport is before its connect
// again: it has the handshake bound from its DISC, and when that passes it
// is closed without a line in the log (its client merely kept it longer
// than the queue manager does), unlike a connection that never connected.
TEST(KeptTransport, IdleBeyondTheHandshakeBoundIsClosedQuietly) {
  ::setenv("KX_HANDSHAKE_TIMEOUT", "1", 1);
  QueueManagerFixture qm;
  ::unsetenv("KX_HANDSHAKE_TIMEOUT");
  RawPeer kept(RawPeer::bindings(qm), wire::kVersion);
  ASSERT_EQ(kept.connect(qm.name()), ok());
  ASSERT_EQ(kept.status(wire::Opcode::disc), ok());
  EXPECT_TRUE(kept.closed_by_peer());
  RawPeer silent(RawPeer::bindings(qm), wire::kVersion);
  EXPECT_TRUE(silent.closed_by_peer());
  const std::string log = read_log(qm);
  const auto first = log.find("connect not completed within 1000 ms");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("connect not completed", first + 1), std::string::npos)
      << log;
}

// A kept transport holds a connection of its peer: with two allowed per
// peer, two kept ones leave no room for a third.
TEST(KeptTransport, CountsAgainstThePerPeerLimit) {
  ::setenv("KX_MAX_CONNECTIONS_PER_PEER", "2", 1);
  QueueManagerFixture qm;
  ::unsetenv("KX_MAX_CONNECTIONS_PER_PEER");
  RawPeer first(RawPeer::tcp(qm), wire::kVersion);
  RawPeer second(RawPeer::tcp(qm), wire::kVersion);
  for (RawPeer* p : {&first, &second}) {
    ASSERT_EQ(p->connect(qm.name()), ok());
    ASSERT_EQ(p->status(wire::Opcode::disc), ok());
  }
  RawPeer third(RawPeer::tcp(qm, false), wire::kVersion);
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_EQ(first.connect(qm.name()), ok());
}

// The user a kept transport authenticated as is read again at each CONN on
// it: a second CONN finds it as it was, and one after the user was given
// another password, or removed, behind the queue manager's back (the store
// changed directly, as when kxqm cannot tell it) is refused with the reason
// in the log. Through kxqm, which tells the queue manager, the transport
// is closed at once, and the audit says so.
TEST(KeptTransport, EachConnectReadsItsUserAgain) {
  struct Row {
    const char* change;
    bool told;  // through kxqm; else in the store directly
    const char* why;
  };
  const Row rows[] = {
      {"passwd", false,
       "connect refused: the password of user kxtest has "
       "changed"},
      {"remove", false, "connect refused: user kxtest has been removed"},
      {"passwd", true,
       "Audit: sessions ended: user kxtest: its password "
       "changed; 1 session ended"},
      {"remove", true,
       "Audit: sessions ended: user kxtest: removed; 1 "
       "session ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.change) + (row.told ? " told" : ""));
    QueueManagerFixture qm;
    RawPeer peer(RawPeer::tcp(qm), wire::kVersion);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(peer.connect(qm.name()), ok());
      ASSERT_EQ(peer.status(wire::Opcode::disc), ok());
    }
    const std::string password = "another password of kxtest";
    if (row.told) {
      std::string out;
      const std::string input = password + "\n";
      ASSERT_EQ(
          qm.kxqm({"user", row.change, qm.name(), kTestUser}, &out, &input), 0)
          << out;
    } else {
      ASSERT_TRUE(change_behind_its_back(qm, row.change, password));
      EXPECT_EQ(peer.connect(qm.name()), failed(KXRC_NOT_AUTHORIZED));
    }
    EXPECT_TRUE(peer.closed_by_peer());
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (read_log(qm).find(row.why) == std::string::npos &&
           Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(read_log(qm).find(row.why), std::string::npos) << read_log(qm);
  }
}

// A quiescing stop waits for connections, not for transports kept for a
// next call: those are closed at once (the grace period is 10 s).
TEST(KeptTransport, AQuiescingStopClosesItAtOnce) {
  QueueManagerFixture qm;
  RawPeer kept(RawPeer::bindings(qm), wire::kVersion);
  ASSERT_EQ(kept.connect(qm.name()), ok());
  ASSERT_EQ(kept.status(wire::Opcode::disc), ok());
  const auto start = Clock::now();
  ASSERT_TRUE(qm.stop(false));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 8.0);
  EXPECT_TRUE(kept.closed_by_peer());
}

}  // namespace
}  // namespace kx::test
