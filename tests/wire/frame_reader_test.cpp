// FrameReader over a real socket pair: frames come out whole and in order
// however the bytes are split between sends, nothing past a frame is lost,
// and a close is told apart between frames (the stream's end, not an error)
// and inside one (a failure, logged by the queue manager as it says); under
// the bounds the queue manager holds a peer to, a read ends as the bound
// it ran into says, and large payloads take their memory from the
// allowance.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wire/wire.h"

namespace {

using kx::wire::FrameReader;
using kx::wire::Header;
using kx::wire::Received;

std::string put_frame(uint32_t seq, size_t data_size) {
  kx::wire::PutRequest put;
  put.hobj = static_cast<int32_t>(seq);
  std::string data(data_size, '\0');
  for (size_t i = 0; i < data_size; ++i) data[i] = static_cast<char>(i * 7);
  put.data = data;
  return kx::wire::encode(seq, put);
}

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  // False once the reading end has stopped reading (stop_reading).
  bool send(const std::string& bytes) const {
    return ::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Makes every send fail from now on, waking one blocked in send().
  void stop_reading() const { ::shutdown(fds_[0], SHUT_RD); }
  void close_writer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Sends `frames` concatenated, cut into pieces of `piece` bytes by a writer
// thread, and reads them back.
void expect_frames_survive_split(const std::vector<std::string>& frames,
                                 size_t piece) {
  SocketPair pair;
  std::string all;
  for (const std::string& f : frames) all += f;
  std::thread writer([&] {
    for (size_t at = 0; at < all.size(); at += piece) {
      if (!pair.send(all.substr(at, piece))) return;
    }
  });
  // However the reading ends (a failed assertion returns early), the writer
  // is stopped and joined, never left joinable.
  struct JoinWriter {
    const SocketPair& pair;
    std::thread& writer;
    ~JoinWriter() {
      pair.stop_reading();
      writer.join();
    }
  } join_writer{pair, writer};
  FrameReader reader(pair.reader());
  for (const std::string& f : frames) {
    Header h;
    std::string payload;
    ASSERT_TRUE(reader.read(&h, &payload).frame());
    EXPECT_EQ(payload, f.substr(kx::wire::kHeaderSize));
    EXPECT_EQ(h.payload_length, payload.size());
  }
}

TEST(FrameReader, FramesComeOutWholeHoweverTheBytesAreSplit) {
  // Two small frames in one send (a SETTLE in front of a request), one
  // larger than the reader's buffer, and one behind it.
  const std::vector<std::string> frames = {
      put_frame(1, 10), put_frame(2, 0), put_frame(3, 20000), put_frame(4, 3)};
  for (size_t piece :
       {size_t{1}, size_t{7}, size_t{16}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    expect_frames_survive_split(frames, piece);
  }
}

TEST(FrameReader, CloseBetweenFramesIsClosedAndInsideOneIsTruncated) {
  const std::string frame = put_frame(1, 50);
  const std::string kTruncated = "truncated frame (the peer closed inside it)";
  struct Row {
    size_t cut;          // bytes of the second frame sent before the close
    std::string failed;  // what the second read says; empty: closed, no error
  };
  const Row rows[] = {{0, ""},
                      {5, kTruncated},
                      {kx::wire::kHeaderSize, kTruncated},
                      {frame.size() - 1, kTruncated}};
  for (const Row& row : rows) {
    SCOPED_TRACE("cut at " + std::to_string(row.cut));
    SocketPair pair;
    ASSERT_TRUE(pair.send(frame + frame.substr(0, row.cut)));
    pair.close_writer();
    FrameReader reader(pair.reader());
    Header h;
    std::string payload;
    EXPECT_TRUE(reader.read(&h, &payload).frame());
    const Received second = reader.read(&h, &payload);
    EXPECT_FALSE(second.frame());
    EXPECT_EQ(second.closed, row.failed.empty());
    EXPECT_EQ(second.status.text(), row.failed);
    EXPECT_EQ(second.status.reason(),
              row.failed.empty() ? KXRC_NONE : KXRC_CONNECTION_BROKEN);
  }
}

TEST(FrameReader, BadHeadersAreReportedAsTheQueueManagerLogsThem) {
  std::string oversized = put_frame(1, 0);
  const uint32_t huge = kx::wire::kMaxPayload + 1;
  std::memcpy(&oversized[8], &huge, 4);
  struct Row {
    std::string bytes;
    std::string failed;
  } const rows[] = {
      {std::string(kx::wire::kHeaderSize, 'j'), "malformed frame header"},
      {oversized, "oversized frame"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failed);
    SocketPair pair;
    ASSERT_TRUE(pair.send(row.bytes));
    FrameReader reader(pair.reader());
    Header h;
    std::string payload;
    const Received got = reader.read(&h, &payload);
    EXPECT_FALSE(got.closed);
    EXPECT_EQ(got.status.reason(), KXRC_CONNECTION_BROKEN);
    EXPECT_EQ(got.status.text(), row.failed);
  }
}

// A socket whose receive timeouts are counted as they are set.
class CountingStream final : public kx::wire::Stream {
 public:
  explicit CountingStream(int fd) : socket_(fd) {}
  ssize_t recv(void* data, size_t size) override {
    return socket_.recv(data, size);
  }
  ssize_t recv_now(void* data, size_t size) override {
    return socket_.recv_now(data, size);
  }
  ssize_t send(const void* data, size_t size) override {
    return socket_.send(data, size);
  }
  void set_receive_timeout(int64_t ms) override {
    ++timeouts_set;
    socket_.set_receive_timeout(ms);
  }
  void set_send_timeout(int64_t ms) override { socket_.set_send_timeout(ms); }
  int fd() const override { return socket_.fd(); }
  int timeouts_set = 0;

 private:
  kx::wire::SocketStream socket_;
};

bool processor_idle() { return true; }  // a look is wanted, however busy

TEST(FrameReader, SetsTheReceiveTimeoutOnlyWhenAReadWaits) {
  SocketPair pair;
  CountingStream stream(pair.reader());
  FrameReader reader(&stream);
  kx::wire::Spinner spinner(kx::wire::kMaxSpinMicros, processor_idle);
  reader.look_first(&spinner);
  Header h;
  std::string payload;
  // A frame already there is found by the look: no timeout is set for it.
  reader.wait_at_most(30000);
  ASSERT_TRUE(pair.send(put_frame(1, 10)));
  ASSERT_TRUE(reader.read(&h, &payload).frame());
  if (spinner.looking()) {  // not on a one-processor machine
    EXPECT_EQ(stream.timeouts_set, 0);
  }
  // A read that must wait sets it first, and keeps it while it stays.
  reader.wait_at_most(50);
  Received none = reader.read(&h, &payload);
  EXPECT_EQ(none.status.reason(), KXRC_CONNECTION_BROKEN);  // timed out
  EXPECT_EQ(stream.timeouts_set, 1);
  EXPECT_EQ(reader.stream_timeout(), 50);
  ASSERT_TRUE(pair.send(put_frame(2, 10)));
  ASSERT_TRUE(reader.read(&h, &payload).frame());
  EXPECT_EQ(stream.timeouts_set, 1);
}

// read_within says which of the bounds a peer is held to ended the read.
TEST(FrameReader, ReadWithinSaysWhichBoundEndedTheRead) {
  using kx::wire::FrameBounds;
  using kx::wire::ReadResult;
  const std::string frame = put_frame(1, 50);
  auto bounds = [](size_t max_payload, int64_t stall, int64_t idle,
                   int64_t deadline_ms) {
    FrameBounds b;
    b.max_payload = max_payload;
    b.stall_ms = stall;
    b.idle_ms = idle;
    if (deadline_ms > 0) {
      b.has_deadline = true;
      b.deadline = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(deadline_ms);
    }
    return b;
  };
  struct Row {
    const char* what;
    std::string bytes;
    bool close;  // the writer closes after the bytes
    FrameBounds bounds;
    ReadResult end;
  };
  const size_t kAny = kx::wire::kMaxPayload;
  const Row rows[] = {
      {"whole", frame, false, bounds(kAny, 0, 0, 0), ReadResult::ok},
      {"close between", "", true, bounds(kAny, 0, 0, 0), ReadResult::closed},
      {"close inside", frame.substr(0, 20), true, bounds(kAny, 0, 0, 0),
       ReadResult::truncated},
      {"bad header", std::string(kx::wire::kHeaderSize, 'j'), false,
       bounds(kAny, 0, 0, 0), ReadResult::bad_header},
      {"too large so early", frame, false, bounds(49, 0, 0, 0),
       ReadResult::too_early},
      {"stalled inside", frame.substr(0, 20), false, bounds(kAny, 20, 0, 0),
       ReadResult::stalled},
      {"idle between", "", false, bounds(kAny, 20, 20, 0), ReadResult::idle},
      {"deadline passed", frame.substr(0, 5), false, bounds(kAny, 0, 0, 20),
       ReadResult::handshake_late},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SocketPair pair;
    if (!row.bytes.empty()) {
      ASSERT_TRUE(pair.send(row.bytes));
    }
    if (row.close) pair.close_writer();
    FrameReader reader(pair.reader());
    reader.stream_timeout_is(0);
    Header h;
    std::string payload;
    EXPECT_EQ(reader.read_within(row.bounds, &h, &payload), row.end);
    if (row.end == ReadResult::bad_header) {
      EXPECT_EQ(reader.header_error().text(), "malformed frame header");
    }
  }
}

// The heartbeat answers in front of a frame are taken without waiting; the
// frame behind them stays whole for the next read.
TEST(FrameReader, TakesEmptyFramesNowAndLeavesTheRest) {
  const uint16_t answer = kx::wire::kHeartbeatOpcode | kx::wire::kReplyBit;
  const std::string one = kx::wire::encode_heartbeat_answer(0);
  SocketPair pair;
  FrameReader reader(pair.reader());
  EXPECT_EQ(reader.take_empty_frames_now(answer, 1024), 0);  // nothing yet
  ASSERT_TRUE(pair.send(one + one + one + put_frame(7, 30)));
  EXPECT_EQ(reader.take_empty_frames_now(answer, 2), 2);  // at most two
  EXPECT_EQ(reader.take_empty_frames_now(answer, 1024), 1);
  Header h;
  std::string payload;
  ASSERT_TRUE(reader.read(&h, &payload).frame());
  EXPECT_EQ(h.sequence, 7u);
  EXPECT_EQ(payload.size(), put_frame(7, 30).size() - kx::wire::kHeaderSize);
}

// An allowance that grants up to `limit` bytes at once, and counts them.
class CountingAllowance final : public kx::wire::PayloadAllowance {
 public:
  explicit CountingAllowance(size_t limit) : limit_(limit) {}
  bool take(size_t n, std::chrono::steady_clock::time_point) override {
    if (used + n > limit_) return false;
    used += n;
    return true;
  }
  void give_back(size_t n) override { used -= n; }
  size_t used = 0;

 private:
  size_t limit_;
};

// A payload beyond its first step takes the rest from the allowance as it
// arrives and gives it back at the next read; with none to take, the read
// ends no_memory.
TEST(FrameReader, LargePayloadsTakeFromTheAllowance) {
  const size_t step = FrameReader::kPayloadStep;
  const std::string large = put_frame(1, step + step / 2);
  for (const size_t limit : {2 * step, size_t{0}}) {
    SCOPED_TRACE("allowance of " + std::to_string(limit));
    SocketPair pair;
    std::thread writer([&] { pair.send(large + put_frame(2, 0)); });
    struct JoinWriter {
      const SocketPair& pair;
      std::thread& writer;
      ~JoinWriter() {
        pair.stop_reading();
        writer.join();
      }
    } join_writer{pair, writer};
    CountingAllowance allowance(limit);
    FrameReader reader(pair.reader());
    reader.take_payload_memory_from(&allowance);
    kx::wire::FrameBounds bounds;
    Header h;
    std::string payload;
    if (limit == 0) {
      EXPECT_EQ(reader.read_within(bounds, &h, &payload),
                kx::wire::ReadResult::no_memory);
      continue;
    }
    ASSERT_EQ(reader.read_within(bounds, &h, &payload),
              kx::wire::ReadResult::ok);
    EXPECT_EQ(payload, large.substr(kx::wire::kHeaderSize));
    EXPECT_GT(allowance.used, 0u);
    ASSERT_EQ(reader.read_within(bounds, &h, &payload),
              kx::wire::ReadResult::ok);
    EXPECT_EQ(allowance.used, 0u);
  }
}

}  // namespace
