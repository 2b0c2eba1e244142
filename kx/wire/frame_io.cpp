// Frames on a stream socket: the plain socket's Stream, sending a frame
// whole, and FrameReader (wire.h).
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

#include "wire.h"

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

// One successful recv of at most `n` bytes (retrying EINTR): *got > 0 and
// an ok result; or closed; or a failure.
Received read_some(Stream& stream, char* p, size_t n, size_t* got) {
  for (;;) {
    ssize_t r = stream.recv(p, n);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return {};
    }
    if (r == 0) return peer_closed();
    if (errno == EINTR) continue;
    if (error_means_peer_gone(errno)) return peer_closed();
    return {stream_failure(stream, "receive failed", errno)};
  }
}

// Exactly `n` bytes: an ok result; or closed; or a failure.
Received read_exact(Stream& stream, char* p, size_t n) {
  while (n > 0) {
    size_t got = 0;
    Received r = read_some(stream, p, n, &got);
    if (!r.frame()) return r;
    p += got;
    n -= got;
  }
  return {};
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

// One recv into the free end of the buffer (moving what is left of the
// last read to its front first).
Received FrameReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  char* free_end = buffer_ + end_;
  const size_t room = kBufferSize - end_;
  size_t got = 0;
  if (spinner_ == nullptr) {
    set_timeout_before_waiting();
    Received r = read_some(*stream_, free_end, room, &got);
    if (r.frame()) end_ += got;
    return r;
  }
  const ssize_t looked = spinner_->look(*stream_, free_end, room);
  if (looked > 0) {
    end_ += static_cast<size_t>(looked);
    return {};
  }
  if (looked == 0) return peer_closed();
  // A failure is told now: the socket reports it only once.
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    if (error_means_peer_gone(errno)) return peer_closed();
    return {stream_failure(*stream_, "receive failed", errno)};
  }
  set_timeout_before_waiting();
  const Spinner::Clock::time_point start = Spinner::Clock::now();
  Received r = read_some(*stream_, free_end, room, &got);
  spinner_->slept(Spinner::Clock::now() - start);
  if (r.frame()) end_ += got;
  return r;
}

void FrameReader::set_timeout_before_waiting() {
  if (wanted_timeout_ms_ < 0 || wanted_timeout_ms_ == stream_timeout_ms_) {
    return;
  }
  stream_->set_receive_timeout(wanted_timeout_ms_);
  stream_timeout_ms_ = wanted_timeout_ms_;
}

Received FrameReader::read(Header* header, std::string* payload) {
  // A close before the first byte is one between frames; after it, one
  // inside a frame.
  while (buffered() < kHeaderSize) {
    const bool inside = buffered() > 0;
    Received r = fill();
    if (r.closed && inside) return truncated();
    if (!r.frame()) return r;
  }
  const auto* head = reinterpret_cast<const uint8_t*>(buffer_ + begin_);
  Status parsed = parse_header(head, kHeaderSize, header);
  if (!parsed.ok()) return {std::move(parsed)};
  begin_ += kHeaderSize;
  const size_t total = header->payload_length;
  const size_t from_buffer = total < buffered() ? total : buffered();
  payload->assign(buffer_ + begin_, from_buffer);
  begin_ += from_buffer;
  // The rest is read straight into the payload, exactly, so nothing past
  // this frame is taken. The payload grows with the bytes that arrive, so a
  // header that merely announces a large payload costs no memory.
  constexpr size_t kStep = 1024 * 1024;
  while (payload->size() < total) {
    size_t have = payload->size();
    size_t next = total - have < kStep ? total - have : kStep;
    payload->resize(have + next);
    set_timeout_before_waiting();
    Received r = read_exact(*stream_, &(*payload)[have], next);
    if (r.closed) return truncated();
    if (!r.status.ok()) return r;
  }
  return {};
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
