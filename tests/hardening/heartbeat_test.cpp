// Heartbeats as a peer sees them on the wire, against a real queue manager
// set to beat every second: a version-3 peer whose get waits is sent one
// each interval and cut off when it answers none; one that answers keeps
// its get; an idle one is sent one and no more until it speaks; neither a
// transport kept after DISC nor a peer of version 2 ever sees one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "elapsed.h"
#include "file_text.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr_log.h"
#include "qmgr_setting.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIntervalSeconds = 1;
constexpr double kSlack = 1.5;

// One connection over the bindings, spoken frame by frame.
class RawPeer {
 public:
  RawPeer(const QueueManagerFixture& qm, uint16_t version) : version_(version) {
    fd_ = qm.connect_bindings();
    if (fd_ < 0) {
      throw std::runtime_error("cannot connect to the bindings of " +
                               qm.name());
    }
    reader_.reset(fd_);
    wire::ConnRequest conn;
    conn.version = version;
    set_field(conn.qmgr_name, 48, qm.name());
    conn.program = "heartbeat_test";
    conn.heartbeat_ms = 1000;
    send(wire::encode(1, conn));
    wire::Header h;
    std::string payload;
    if (!next(5, &h, &payload)) throw std::runtime_error("no CONN reply");
    wire::ConnReply reply;
    reply.version = h.version;
    if (h.version != version || !wire::decode(payload, &reply).ok() ||
        reply.cc != KXCC_OK) {
      throw std::runtime_error("CONN failed");
    }
    heartbeat_ms_ = reply.heartbeat_ms;
  }
  ~RawPeer() { ::close(fd_); }

  int32_t heartbeat_ms() const { return heartbeat_ms_; }

  // Sends a frame, in this peer's version.
  void send(std::string frame) {
    wire::set_frame_version(&frame, version_);
    ASSERT_TRUE(wire::send_frame(fd_, frame).ok());
  }
  int32_t open_queue() {
    wire::OpenRequest req;
    req.od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
    req.options = KXOO_INPUT_SHARED;
    send(wire::encode(++seq_, req));
    wire::Header h;
    std::string payload;
    wire::OpenReply reply;
    if (!next(5, &h, &payload) || !wire::decode(payload, &reply).ok()) {
      return 0;
    }
    return reply.hobj;
  }
  void get_waiting(int32_t hobj, int32_t wait_ms) {
    wire::GetRequest req;
    req.hobj = hobj;
    req.md = make_md();
    req.gmo = make_gmo(KXGMO_WAIT | KXGMO_NO_SYNCPOINT, wait_ms);
    req.buffer_length = 100;
    send(wire::encode(++seq_, req));
  }
  // The next frame within `seconds`; false when the connection closed or
  // nothing came.
  bool next(double seconds, wire::Header* h, std::string* payload) {
    timeval tv{
        static_cast<time_t>(seconds),
        static_cast<suseconds_t>((seconds - static_cast<int>(seconds)) * 1e6)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return reader_.read(h, payload).frame();
  }
  // True when the queue manager closed the connection within `seconds`.
  bool closed_within(double seconds) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
  uint16_t version_;
  uint32_t seq_ = 1;
  int32_t heartbeat_ms_ = 0;
  wire::FrameReader reader_;
};

bool is_heartbeat(const wire::Header& h) {
  return h.opcode == wire::kHeartbeatOpcode && h.payload_length == 0;
}

class Heartbeats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qm_ = new QueueManagerFixture();
    restart_with_setting(*qm_, "heartbeat_interval",
                         std::to_string(kIntervalSeconds));
  }
  static void TearDownTestSuite() {
    delete qm_;
    qm_ = nullptr;
  }
  static QueueManagerFixture* qm_;
};
QueueManagerFixture* Heartbeats::qm_ = nullptr;

TEST_F(Heartbeats, AWaitingGetWhosePeerAnswersNoneIsCutOffWithinTwoIntervals) {
  RawPeer peer(*qm_, 3);
  // The longer of the peer's interval and the queue manager's.
  EXPECT_EQ(peer.heartbeat_ms(), 1000);
  const int32_t hobj = peer.open_queue();
  ASSERT_NE(hobj, 0);
  const auto start = Clock::now();
  peer.get_waiting(hobj, KX_WAIT_UNLIMITED);
  wire::Header h;
  std::string payload;
  ASSERT_TRUE(peer.next(kIntervalSeconds + kSlack, &h, &payload));
  EXPECT_TRUE(is_heartbeat(h)) << h.opcode;
  // Unanswered, the connection ends two intervals after the get.
  EXPECT_TRUE(peer.closed_within(2 * kIntervalSeconds + kSlack));
  const double took = seconds_since(start);
  EXPECT_GE(took, 2 * kIntervalSeconds - 0.1);
  EXPECT_LT(took, 2 * kIntervalSeconds + kSlack);
  // Logged just after the connection is cut.
  const std::string path = qmgr_log_path(qm_->home(), qm_->name());
  const std::string line =
      "no answer to its heartbeats for 2000 ms while its get waited; "
      "disconnected";
  std::string log = read_file(path);
  for (int i = 0; i < 40 && log.find(line) == std::string::npos; ++i) {
    ::usleep(50 * 1000);
    log = read_file(path);
  }
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(Heartbeats, AWaitingGetWhosePeerAnswersKeepsWaitingUntilItsInterval) {
  RawPeer peer(*qm_, 3);
  const int32_t hobj = peer.open_queue();
  ASSERT_NE(hobj, 0);
  peer.get_waiting(hobj, 3500);
  int beats = 0;
  wire::Header h;
  std::string payload;
  while (peer.next(2 * kIntervalSeconds + kSlack, &h, &payload) &&
         is_heartbeat(h)) {
    ++beats;
    peer.send(wire::encode_heartbeat_answer(h.sequence));
  }
  EXPECT_GE(beats, 2);
  wire::GetReply reply;
  ASSERT_EQ(h.opcode,
            static_cast<uint16_t>(wire::Opcode::get) | wire::kReplyBit);
  ASSERT_TRUE(wire::decode(payload, &reply).ok());
  EXPECT_EQ(reply.rc, KXRC_NO_MSG_AVAILABLE);
}

TEST_F(Heartbeats, AnIdlePeerIsSentOneUntilItSpeaksAgain) {
  RawPeer peer(*qm_, 3);
  wire::Header h;
  std::string payload;
  ASSERT_TRUE(peer.next(kIntervalSeconds + kSlack, &h, &payload));
  EXPECT_TRUE(is_heartbeat(h)) << h.opcode;
  // Not answered: nothing more comes, and the connection stays.
  EXPECT_FALSE(peer.next(3 * kIntervalSeconds, &h, &payload));
  // Any frame counts as an answer; the next heartbeat follows.
  peer.send(wire::encode_heartbeat_answer(0));
  ASSERT_TRUE(peer.next(kIntervalSeconds + kSlack, &h, &payload));
  EXPECT_TRUE(is_heartbeat(h)) << h.opcode;
  peer.send(wire::encode_empty(wire::Opcode::cmit, 3));
  ASSERT_TRUE(peer.next(kIntervalSeconds + kSlack, &h, &payload));
  wire::StatusReply reply;
  EXPECT_EQ(h.opcode,
            static_cast<uint16_t>(wire::Opcode::cmit) | wire::kReplyBit);
  ASSERT_TRUE(wire::decode(payload, &reply).ok());
  EXPECT_EQ(reply.cc, KXCC_OK);
}

TEST_F(Heartbeats, ATransportKeptAfterDiscIsSentNone) {
  RawPeer peer(*qm_, 3);
  peer.send(wire::encode_empty(wire::Opcode::disc, 2));
  wire::Header h;
  std::string payload;
  ASSERT_TRUE(peer.next(kIntervalSeconds + kSlack, &h, &payload));
  ASSERT_EQ(h.opcode,
            static_cast<uint16_t>(wire::Opcode::disc) | wire::kReplyBit);
  // Kept for a next CONN, it hears nothing until it is closed.
  EXPECT_FALSE(peer.next(2 * kIntervalSeconds + 0.5, &h, &payload))
      << "opcode " << h.opcode;
}

TEST_F(Heartbeats, APeerOfVersionTwoSeesNone) {
  RawPeer peer(*qm_, 2);
  const int32_t hobj = peer.open_queue();
  ASSERT_NE(hobj, 0);
  peer.get_waiting(hobj, 2500);
  wire::Header h;
  std::string payload;
  ASSERT_TRUE(peer.next(2.5 + kSlack, &h, &payload));
  EXPECT_EQ(h.version, 2);
  ASSERT_EQ(h.opcode,
            static_cast<uint16_t>(wire::Opcode::get) | wire::kReplyBit);
  wire::GetReply reply;
  ASSERT_TRUE(wire::decode(payload, &reply).ok());
  EXPECT_EQ(reply.rc, KXRC_NO_MSG_AVAILABLE);
  // Idle, still none.
  EXPECT_FALSE(peer.next(2 * kIntervalSeconds, &h, &payload));
}

}  // namespace
}  // namespace kx::test
