// FrameReader over a real socket pair: frames come out whole and in order
// however the bytes are split between sends, nothing past a frame is lost,
// and a close is told apart between frames and inside one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "wire/wire.h"

namespace {

using kx::wire::FrameReader;
using kx::wire::Header;
using kx::wire::IoStatus;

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
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
  }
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
      pair.send(all.substr(at, piece));
    }
  });
  FrameReader reader(pair.reader());
  for (const std::string& f : frames) {
    Header h;
    std::string payload;
    ASSERT_EQ(reader.read(&h, &payload), IoStatus::ok);
    EXPECT_EQ(payload, f.substr(kx::wire::kHeaderSize));
    EXPECT_EQ(h.payload_length, payload.size());
  }
  writer.join();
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
  struct Row {
    size_t cut;  // bytes of the second frame sent before the close
    IoStatus second;
  };
  const Row rows[] = {{0, IoStatus::closed},
                      {5, IoStatus::truncated},
                      {kx::wire::kHeaderSize, IoStatus::truncated},
                      {frame.size() - 1, IoStatus::truncated}};
  for (const Row& row : rows) {
    SCOPED_TRACE("cut at " + std::to_string(row.cut));
    SocketPair pair;
    pair.send(frame + frame.substr(0, row.cut));
    pair.close_writer();
    FrameReader reader(pair.reader());
    Header h;
    std::string payload;
    EXPECT_EQ(reader.read(&h, &payload), IoStatus::ok);
    EXPECT_EQ(reader.read(&h, &payload), row.second);
  }
}

TEST(FrameReader, BadHeaderIsReported) {
  SocketPair pair;
  pair.send(std::string(kx::wire::kHeaderSize, 'j'));
  FrameReader reader(pair.reader());
  Header h;
  std::string payload;
  EXPECT_EQ(reader.read(&h, &payload), IoStatus::malformed);
}

}  // namespace
