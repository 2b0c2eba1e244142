// Frames on a stream socket: the plain socket's Stream, sending a frame
// whole, and FrameReader (frame_io.h).
#include "wire/frame_io.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace kx::wire {
namespace {

// Whatever the wire refuses breaks the connection (see wire.h).
Status broken(std::string what) {
  return Status::error(KXRC_CONNECTION_BROKEN, std::move(what));
}

}  // namespace

// ------------------------------------------------------------ socket I/O

namespace {

Status system_failure(const char* what, int error) {
  return broken(std::string(what) + ": " +
                std::error_code(error, std::system_category()).message());
}

// Errors of send and recv that mean the peer is gone.
bool error_means_peer_gone(int error) {
  return error == ECONNRESET || error == EPIPE || error == ENOTCONN ||
         error == ETIMEDOUT || error == EBADF;
}

Received peer_closed() {
  Received r;
  r.closed = true;
  return r;
}

Received truncated() {
  return {broken("truncated frame (the peer closed inside it)")};
}

// A failure of `stream`, in its own words where errno cannot tell.
Status stream_failure(const Stream& stream, const char* what, int error) {
  std::string text = stream.failure();
  if (text.empty()) return system_failure(what, error);
  return broken(std::string(what) + ": " + text);
}

}  // namespace

ssize_t SocketStream::recv(void* data, size_t size) {
  return ::recv(fd_, data, size, 0);
}

ssize_t SocketStream::recv_now(void* data, size_t size) {
  return ::recv(fd_, data, size, MSG_DONTWAIT);
}

ssize_t SocketStream::send(const void* data, size_t size) {
  return ::send(fd_, data, size, MSG_NOSIGNAL);
}

namespace {
void set_timeout(int fd, int option, int64_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000),
             static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

void SocketStream::set_receive_timeout(int64_t ms) {
  set_timeout(fd_, SO_RCVTIMEO, ms);
}

void SocketStream::set_send_timeout(int64_t ms) {
  set_timeout(fd_, SO_SNDTIMEO, ms);
}

Status send_frame(Stream& stream, std::string_view frame) {
  const char* p = frame.data();
  size_t n = frame.size();
  while (n > 0) {
    ssize_t sent = stream.send(p, n);
    if (sent >= 0) {
      p += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (error_means_peer_gone(errno)) return broken("peer closed");
    return stream_failure(stream, "send failed", errno);
  }
  return Status();
}

Status send_frame(int fd, std::string_view frame) {
  SocketStream socket(fd);
  return send_frame(socket, frame);
}

RoomToSend send_frame_if_room(Stream& stream, std::string_view frame,
                              int64_t bound_ms) {
  pollfd p{stream.fd(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return RoomToSend::no_room;
  // Room for more, or a hang-up or an error, which the send reports.
  stream.set_send_timeout(bound_ms);
  const bool sent = send_frame(stream, frame).ok();
  stream.set_send_timeout(0);
  return sent ? RoomToSend::sent : RoomToSend::failed;
}

// ------------------------------------------------------------ FrameReader

namespace {

// Milliseconds from now to `t`.
int64_t ms_until(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t - std::chrono::steady_clock::now())
      .count();
}

// What a wait that ran out (EAGAIN) means under `b`: the end of the read,
// or ok when the read is to wait again (the deadline's wait ended a little
// early, or a wait without limit woke for nothing).
ReadResult wait_ran_out(bool inside, const FrameBounds& b) {
  if (b.has_deadline && std::chrono::steady_clock::now() >= b.deadline) {
    return ReadResult::handshake_late;
  }
  if (inside) return ReadResult::stalled;
  if (b.idle_ms != 0 && !b.has_deadline) return ReadResult::idle;
  return ReadResult::ok;
}

}  // namespace

Received FrameReader::read(Header* header, std::string* payload) {
  FrameBounds each_wait;
  each_wait.stall_ms = wanted_timeout_ms_;
  each_wait.idle_ms = wanted_timeout_ms_;
  switch (read_within(each_wait, header, payload)) {
    case ReadResult::ok:
      return {};
    case ReadResult::closed:
      return peer_closed();
    case ReadResult::truncated:
      return truncated();
    case ReadResult::bad_header:
      return {header_error_};
    default:  // a failure, or a wait that ran out (error_ is EAGAIN)
      return {stream_failure(*stream_, "receive failed", error_)};
  }
}

ReadResult FrameReader::read_within(const FrameBounds& bounds, Header* header,
                                    std::string* payload) {
  give_back_payload_memory();
  const ReadResult head = read_header(bounds, header);
  if (head != ReadResult::ok) return head;
  const size_t total = header->payload_length;
  const size_t from_buffer = total < buffered() ? total : buffered();
  payload->assign(buffer_ + begin_, from_buffer);
  begin_ += from_buffer;
  return read_payload(bounds, total, payload);
}

// Fills the buffer up to a whole header and parses it. A close before the
// first byte is one between frames; after it, one inside a frame.
ReadResult FrameReader::read_header(const FrameBounds& b, Header* header) {
  while (buffered() < kHeaderSize) {
    const bool inside = buffered() > 0;
    compact();
    size_t got = 0;
    const ReadResult r =
        recv_some(buffer_ + end_, kBufferSize - end_, &got, inside, b);
    if (r == ReadResult::closed && inside) return ReadResult::truncated;
    if (r != ReadResult::ok) return r;
    end_ += got;
  }
  Status parsed = parse_header(buffered_bytes(), kHeaderSize, header);
  if (!parsed.ok()) {
    header_error_ = std::move(parsed);
    return ReadResult::bad_header;
  }
  if (header->payload_length > b.max_payload) return ReadResult::too_early;
  begin_ += kHeaderSize;
  return ReadResult::ok;
}

// The rest of a payload of `total` bytes, straight into it and exactly, so
// nothing past this frame is taken; a step at a time, each beyond the first
// taken from the allowance as it comes.
ReadResult FrameReader::read_payload(const FrameBounds& b, size_t total,
                                     std::string* payload) {
  while (payload->size() < total) {
    const size_t have = payload->size();
    const size_t next =
        total - have < kPayloadStep ? total - have : kPayloadStep;
    if (allowance_ != nullptr && have + next > kPayloadStep) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(b.stall_ms);
      if (!allowance_->take(next, until)) return ReadResult::no_memory;
      taken_ += next;
    }
    payload->resize(have + next);
    size_t filled = 0;
    while (filled < next) {
      size_t got = 0;
      const ReadResult r =
          recv_some(&(*payload)[have + filled], next - filled, &got, true, b);
      if (r == ReadResult::closed) return ReadResult::truncated;
      if (r != ReadResult::ok) return r;
      filled += got;
    }
  }
  return ReadResult::ok;
}

// One recv of at most n bytes (retrying EINTR), waiting no longer than the
// bounds allow: ok with *got > 0, or why not (error_ the errno of a
// failure). A failure a look finds is told at once: the socket reports it
// only once.
ReadResult FrameReader::recv_some(char* p, size_t n, size_t* got, bool inside,
                                  const FrameBounds& b) {
  for (;;) {
    int64_t wait_ms = inside ? b.stall_ms : b.idle_ms;
    if (b.has_deadline) {
      const int64_t left = ms_until(b.deadline);
      if (left <= 0) return ReadResult::handshake_late;
      if (wait_ms <= 0 || left < wait_ms) wait_ms = left;
    }
    const ssize_t r = look_then_recv(p, n, wait_ms);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return ReadResult::ok;
    }
    if (r == 0) return ReadResult::closed;
    error_ = errno;
    if (error_ == EINTR) continue;
    if (error_ == EAGAIN || error_ == EWOULDBLOCK) {
      const ReadResult ran_out = wait_ran_out(inside, b);
      if (ran_out != ReadResult::ok) return ran_out;
      continue;
    }
    if (error_means_peer_gone(error_)) return ReadResult::closed;
    return ReadResult::error;
  }
}

// A recv of at most `wait_ms` (0: no limit; -1: the stream's own), after a
// look for the bytes without waiting (spin.h) when there is a spinner. The
// receive timeout is set only when the recv is to wait: bytes found by the
// look cost no system call for it.
ssize_t FrameReader::look_then_recv(char* p, size_t n, int64_t wait_ms) {
  if (spinner_ == nullptr) {
    set_receive_timeout(wait_ms);
    return stream_->recv(p, n);
  }
  const ssize_t looked = spinner_->look(*stream_, p, n);
  if (looked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    return looked;
  }
  set_receive_timeout(wait_ms);
  const Spinner::Clock::time_point start = Spinner::Clock::now();
  const ssize_t r = stream_->recv(p, n);
  const int error = errno;
  spinner_->slept(Spinner::Clock::now() - start);
  errno = error;
  return r;
}

void FrameReader::set_receive_timeout(int64_t ms) {
  if (ms < 0 || ms == stream_timeout_ms_) return;
  stream_->set_receive_timeout(ms);
  stream_timeout_ms_ = ms;
}

void FrameReader::give_back_payload_memory() {
  if (taken_ == 0) return;
  allowance_->give_back(taken_);
  taken_ = 0;
}

void FrameReader::compact() {
  if (begin_ == 0) return;
  std::memmove(buffer_, buffer_ + begin_, buffered());
  end_ -= begin_;
  begin_ = 0;
}

int FrameReader::take_empty_frames_now(uint16_t opcode, int most) {
  int taken = 0;
  for (int reads = 0;; ++reads) {
    while (buffered() >= kHeaderSize && taken < most) {
      Header h;
      if (!parse_header(buffered_bytes(), kHeaderSize, &h).ok() ||
          h.opcode != opcode || h.payload_length != 0) {
        return taken;
      }
      begin_ += kHeaderSize;
      ++taken;
    }
    if (taken == most || reads == most) return taken;
    compact();
    // Nothing yet, a close or a failure: the next read sees the last two
    // for itself.
    const ssize_t got = stream_->recv_now(buffer_ + end_, kBufferSize - end_);
    if (got <= 0) return taken;
    end_ += static_cast<size_t>(got);
  }
}

bool prepare_socket(int fd, bool tcp) {
#ifdef SO_NOSIGPIPE
  int one_nosig = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one_nosig, sizeof one_nosig) !=
      0) {
    return false;
  }
#endif
  if (tcp) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return true;
}

void set_dead_peer_timeout(int fd, int64_t ms) {
  int one = 1;
  int idle = ms / 2000 > 0 ? static_cast<int>(ms / 2000) : 1;
  int interval = ms / 6000 > 0 ? static_cast<int>(ms / 6000) : 1;
  int count = 3;
  unsigned int user_timeout = static_cast<unsigned int>(ms);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout,
             sizeof user_timeout);
}

}  // namespace kx::wire
