// How the queue manager reads a connection's frames: as wire::FrameReader
// does (one recv takes whatever the socket holds, up to a small buffer),
// under the bounds a peer is held to (FrameBounds), with the memory large
// frames take shared by every connection (FrameMemory), and a look for the
// next frame before the thread sleeps for it (wire/spin.h).
//
// Thread-safety: a BoundedReader belongs to its connection's thread, but
// for take_heartbeat_answers, which the watcher calls while that thread
// waits in a get (server.h says how the two take turns). FrameMemory may be
// used from any thread.
#ifndef KX_QMGR_BOUNDED_READER_H
#define KX_QMGR_BOUNDED_READER_H

#include <errno.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/locks.h"
#include "wire/spin.h"
#include "wire/wire.h"

namespace kx::qmgr {

// The memory that large frames being received may take together: a frame's
// payload beyond its first MiB is taken from it as its bytes arrive, and
// given back once the frame has been handled. A reader that finds none
// waits (the peer's bytes stay in its socket) for as long as a frame may
// stall.
class FrameMemory {
 public:
  explicit FrameMemory(size_t limit) : limit_(limit) {}
  // Takes n bytes; false when they were not free by `until`.
  bool take(size_t n, std::chrono::steady_clock::time_point until)
      EXCLUDES(mutex_);
  void give_back(size_t n) EXCLUDES(mutex_);

 private:
  // Whether n more bytes may be taken now: they fit, or nothing is taken
  // (a frame larger than the whole allowance is let through alone).
  bool fits(size_t n) const REQUIRES(mutex_) {
    return used_ + n <= limit_ || used_ == 0;
  }

  Mutex mutex_;
  CondVar freed_;
  size_t used_ GUARDED_BY(mutex_) = 0;
  const size_t limit_;
};

using Clock = std::chrono::steady_clock;

// What a peer is held to while one frame is read.
struct FrameBounds {
  size_t max_payload = wire::kMaxPayload;
  bool has_deadline = false;  // the frame must be complete by `deadline`
  Clock::time_point deadline;
  int64_t stall_ms = 0;  // longest wait for the next byte inside a frame
  // Between frames, with no deadline: the read ends `idle` after this long
  // without a byte (0: it waits without limit).
  int64_t idle_ms = 0;
};

enum class ReadResult {
  ok,
  closed,          // between frames
  truncated,       // the peer closed inside a frame
  bad_header,      // malformed, or above kMaxPayload (header_error says which)
  too_early,       // above what is allowed before the connect
  handshake_late,  // the deadline passed
  stalled,         // no byte inside a frame for stall_ms
  error,
  no_memory,  // FrameMemory had none for the frame within the stall bound
  idle,       // no byte for FrameBounds::idle_ms between frames
};

// Reads a connection's frames as wire::FrameReader does (one recv takes
// whatever the socket holds, up to a small buffer), under FrameBounds. The
// waits are the socket's receive timeout, changed only when the bound
// changes, so a frame that arrives whole costs no system call more.
class BoundedReader {
 public:
  BoundedReader(wire::Stream& stream, FrameMemory& memory, int spin_us)
      : stream_(stream), memory_(memory), spinner_(spin_us) {}
  ~BoundedReader() { memory_.give_back(taken_); }
  BoundedReader(const BoundedReader&) = delete;
  BoundedReader& operator=(const BoundedReader&) = delete;

  // What parse_header said of the last bad header.
  const std::string& header_error() const { return header_error_; }
  // The frame before was handled (its payload given back by the caller).
  ReadResult read(wire::Header* header, std::string* payload,
                  const FrameBounds& b) {
    memory_.give_back(taken_);
    taken_ = 0;
    while (buffered() < wire::kHeaderSize) {
      const bool inside = buffered() > 0;
      compact();
      size_t got = 0;
      ReadResult r =
          recv_some(buffer_ + end_, kBufferSize - end_, &got, inside, b);
      if (r == ReadResult::closed && inside) return ReadResult::truncated;
      if (r != ReadResult::ok) return r;
      end_ += got;
    }
    const auto* head = reinterpret_cast<const uint8_t*>(buffer_ + begin_);
    const auto parsed = wire::parse_header(head, wire::kHeaderSize, header);
    if (!parsed.ok()) {
      header_error_ = parsed.text();
      return ReadResult::bad_header;
    }
    if (header->payload_length > b.max_payload) return ReadResult::too_early;
    begin_ += wire::kHeaderSize;
    const size_t total = header->payload_length;
    const size_t from_buffer = total < buffered() ? total : buffered();
    payload->assign(buffer_ + begin_, from_buffer);
    begin_ += from_buffer;
    // The payload grows with the bytes that arrive, so a header that merely
    // announces a large payload costs no memory.
    constexpr size_t kStep = 1024 * 1024;
    while (payload->size() < total) {
      size_t have = payload->size();
      size_t next = total - have < kStep ? total - have : kStep;
      if (have + next > kStep) {
        auto until = Clock::now() + std::chrono::milliseconds(b.stall_ms);
        if (!memory_.take(next, until)) return ReadResult::no_memory;
        taken_ += next;
      }
      payload->resize(have + next);
      size_t filled = 0;
      while (filled < next) {
        size_t got = 0;
        ReadResult r =
            recv_some(&(*payload)[have + filled], next - filled, &got, true, b);
        if (r == ReadResult::closed) return ReadResult::truncated;
        if (r != ReadResult::ok) return r;
        filled += got;
      }
    }
    return ReadResult::ok;
  }

  // While the connection's get waits, its thread reads nothing: this takes
  // the heartbeat answers that have come whole, from what was read ahead
  // and from what has arrived, without waiting. It stops at anything else
  // (another frame, a bad header), which stays for the thread's next read
  // and its bounds; answers reach only the fixed buffer, so they cost no
  // frame memory. At most kAnswersEachTime answers and as many reads (over
  // TLS each read gives one record, and the library sends each answer in
  // its own), so that one peer flooding answers cannot hold the watcher,
  // yet a peer that sends far more than it should still never fills its
  // socket. True when it took one.
  bool take_heartbeat_answers() {
    int taken = 0;
    for (int reads = 0;; ++reads) {
      while (buffered() >= wire::kHeaderSize && taken < kAnswersEachTime) {
        wire::Header h;
        const auto* head = reinterpret_cast<const uint8_t*>(buffer_ + begin_);
        if (!wire::parse_header(head, wire::kHeaderSize, &h).ok() ||
            h.opcode != (wire::kHeartbeatOpcode | wire::kReplyBit) ||
            h.payload_length != 0) {
          return taken > 0;
        }
        begin_ += wire::kHeaderSize;
        ++taken;
      }
      if (taken == kAnswersEachTime || reads == kAnswersEachTime) {
        return taken > 0;
      }
      compact();
      // Nothing yet, a close or a failure: the thread's next read sees
      // the last two for itself.
      ssize_t got = stream_.recv_now(buffer_ + end_, kBufferSize - end_);
      if (got <= 0) return taken > 0;
      end_ += static_cast<size_t>(got);
    }
  }

 private:
  static constexpr size_t kBufferSize = 4096;
  static constexpr int kAnswersEachTime = 1024;
  size_t buffered() const { return end_ - begin_; }
  // Moves what is buffered to the front, for the next recv.
  void compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_, buffer_ + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }

  // One recv of at most n bytes, waiting no longer than the bounds allow.
  ReadResult recv_some(char* p, size_t n, size_t* got, bool inside,
                       const FrameBounds& b) {
    for (;;) {
      int64_t wait_ms = inside ? b.stall_ms : b.idle_ms;  // 0: no limit
      if (b.has_deadline) {
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           b.deadline - Clock::now())
                           .count();
        if (left <= 0) return ReadResult::handshake_late;
        if (wait_ms == 0 || left < wait_ms) wait_ms = left;
      }
      ssize_t r = look_then_recv(p, n, wait_ms);
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return ReadResult::ok;
      }
      if (r == 0) return ReadResult::closed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (b.has_deadline && Clock::now() >= b.deadline) {
          return ReadResult::handshake_late;
        }
        if (inside) return ReadResult::stalled;
        if (b.idle_ms > 0 && !b.has_deadline) return ReadResult::idle;
        continue;  // the deadline's wait ended a little early
      }
      if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN ||
          errno == ETIMEDOUT || errno == EBADF) {
        return ReadResult::closed;
      }
      return ReadResult::error;
    }
  }

  // A recv of at most `wait_ms` (0: no limit), after a look for the bytes
  // without waiting (wire/spin.h). The socket's timeout is set only when the
  // recv is to wait: bytes found by the look cost no system call for it.
  ssize_t look_then_recv(char* p, size_t n, int64_t wait_ms) {
    const ssize_t looked = spinner_.look(stream_, p, n);
    if (looked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return looked;
    }
    if (wait_ms != timeout_ms_) {
      stream_.set_receive_timeout(wait_ms);
      timeout_ms_ = wait_ms;
    }
    const auto start = wire::Spinner::Clock::now();
    const ssize_t r = stream_.recv(p, n);
    const int error = errno;
    spinner_.slept(wire::Spinner::Clock::now() - start);
    errno = error;
    return r;
  }

  wire::Stream& stream_;
  FrameMemory& memory_;
  wire::Spinner spinner_;
  size_t taken_ = 0;
  std::string header_error_;
  int64_t timeout_ms_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  char buffer_[kBufferSize];
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_BOUNDED_READER_H
