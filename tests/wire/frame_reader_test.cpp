// FrameReader over a real socket pair: frames come out whole and in order
// however the bytes are split between sends, nothing past a frame is lost,
// and a close is told apart between frames (the stream's end, not an error)
// and inside one (a failure, logged by the queue manager as it says).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
