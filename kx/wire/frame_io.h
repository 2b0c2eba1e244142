// Frames on a byte stream: the Stream they travel on (a plain socket or a
// TLS session over one), sending a frame whole, and FrameReader, the one
// reader of frames on both sides of the wire. wire.h includes this header;
// include either.
//
// Errors are kx::Status values carrying KXRC_CONNECTION_BROKEN, as in
// wire.h, but for the system-call edge of Stream itself (said there).
#ifndef KX_WIRE_FRAME_IO_H
#define KX_WIRE_FRAME_IO_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "wire/spin.h"
#include "wire/wire.h"

namespace kx::wire {

// The byte stream frames travel on: a plain socket (SocketStream), or a
// TLS session over one (security::TlsStream). The calls are those of the
// socket API so that code reading and writing frames is the same over both:
// recv and send return what ::recv and ::send would (bytes moved, 0 for the
// peer's orderly close, -1 with errno set), and the timeouts behave as
// SO_RCVTIMEO and SO_SNDTIMEO do (0: none; a wait that runs out is -1 with
// EAGAIN). A stream does not own its socket.
//
// The ssize_t and errno results are on purpose, the one place in the
// platform that does not report a Status: this is the system-call edge.
// The frame code above it retries on EINTR, tells a timeout from a close
// from a failure by errno, and turns each into a Status (send_frame and
// FrameReader::read below); a Status here would put a string on every read
// of the hot path only for that code to take it apart again.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual ssize_t recv(void* data, size_t size) = 0;
  // As recv, but never waits, whatever the receive timeout: what has
  // arrived, or -1 with EAGAIN when nothing has (or only part of a TLS
  // record).
  virtual ssize_t recv_now(void* data, size_t size) = 0;
  // Never raises SIGPIPE.
  virtual ssize_t send(const void* data, size_t size) = 0;
  virtual void set_receive_timeout(int64_t ms) = 0;
  virtual void set_send_timeout(int64_t ms) = 0;
  // The socket underneath, for poll and shutdown.
  virtual int fd() const = 0;
  // What went wrong in the last failed call, where errno cannot say it
  // (a TLS alert); "" when errno says it all.
  virtual std::string failure() const { return std::string(); }
};

// A plain socket: each call is exactly one system call (recv, recv with
// MSG_DONTWAIT, send with MSG_NOSIGNAL, setsockopt).
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd = -1) : fd_(fd) {}
  void reset(int fd) { fd_ = fd; }
  ssize_t recv(void* data, size_t size) override;
  ssize_t recv_now(void* data, size_t size) override;
  ssize_t send(const void* data, size_t size) override;
  void set_receive_timeout(int64_t ms) override;
  void set_send_timeout(int64_t ms) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// Sends all of `frame`; never raises SIGPIPE (MSG_NOSIGNAL). Retries on
// EINTR. Otherwise "peer closed" when the peer is gone, or "send failed: "
// and the system's text.
Status send_frame(Stream& stream, std::string_view frame);
Status send_frame(int fd, std::string_view frame);

// What send_frame_if_room did.
enum class RoomToSend { sent, no_room, failed };
// Sends `frame` only when the socket under `stream` has room for more now,
// for a sender that must not wait on the peer (the queue manager's
// heartbeats over TLS, sent while it holds its table of connections).
// no_room: nothing was sent, try later. Otherwise the frame went whole, or
// the room ran out within it for `bound_ms` or the send failed: part of it
// may be on the wire, and the stream must end. Leaves the stream's send
// timeout at none.
RoomToSend send_frame_if_room(Stream& stream, std::string_view frame,
                              int64_t bound_ms);

// What FrameReader::read found. A peer that closes the connection between
// frames (or resets it there) ends the stream the ordinary way: that is
// `closed`, with an ok status, not a failure; the caller simply stops
// reading. Otherwise `status` is ok when a whole frame was read, or says why
// none could be: "truncated frame (the peer closed inside it)", the header's
// "malformed frame header" or "oversized frame", or "receive failed: " and
// the system's text.
struct [[nodiscard]] Received {
  Status status;
  bool closed = false;
  // A whole frame was read.
  bool frame() const { return status.ok() && !closed; }
};

// The memory the payloads of large frames take from as their bytes arrive:
// the queue manager's, shared by all its connections. A payload is read a
// step (FrameReader::kPayloadStep) at a time, and each step that ends
// beyond the first kPayloadStep bytes is taken before it is read, so a
// payload of at most one step takes nothing. A reader gives back what its
// frame took when its next read starts, when it starts over, and when it
// ends.
class PayloadAllowance {
 public:
  // Takes n bytes; false when they were not free by `until`.
  virtual bool take(size_t n, std::chrono::steady_clock::time_point until) = 0;
  virtual void give_back(size_t n) = 0;

 protected:
  ~PayloadAllowance() = default;
};

// What a peer is held to while one frame is read (FrameReader::read_within).
// A wait of 0 ms has no limit; one of -1 leaves the stream's own receive
// timeout as it is.
struct FrameBounds {
  size_t max_payload = kMaxPayload;
  bool has_deadline = false;  // the frame must be complete by `deadline`
  std::chrono::steady_clock::time_point deadline;
  int64_t stall_ms = 0;  // longest wait for the next byte inside a frame
  // Between frames, with no deadline: the read ends `idle` after this long
  // without a byte (0: it waits without limit).
  int64_t idle_ms = 0;
};

// How FrameReader::read_within ended.
enum class ReadResult {
  ok,
  closed,          // between frames
  truncated,       // the peer closed inside a frame
  bad_header,      // malformed, or above kMaxPayload (header_error says which)
  too_early,       // above FrameBounds::max_payload
  handshake_late,  // FrameBounds::deadline passed
  stalled,         // no byte inside a frame for stall_ms
  error,           // the stream failed (FrameReader::read says how)
  no_memory,  // the PayloadAllowance had none for the frame within stall_ms
  idle,       // no byte for FrameBounds::idle_ms between frames
};

// Reads the frames that arrive on one stream, for the libraries and the
// queue manager alike. A frame's header and a short payload usually arrive
// together, and a request may come right behind another (a SETTLE in front
// of a request): one recv takes whatever the socket holds, up to the size of
// a small buffer, and the bytes past a frame stay for the next read. The
// rest of a larger payload is read straight into it, exactly, and grows with
// the bytes that arrive, so a header that merely announces a large payload
// costs no memory. Before each wait for bytes the reader may look for them
// without waiting (look_first), and it sets the stream's receive timeout
// only when a wait is about to begin and the timeout differs, so a frame
// that arrives whole costs no system call more.
//
// Thread-safety: not thread-safe; one reader per stream, and no other reads
// of that stream. The queue manager's watcher calls take_empty_frames_now
// while the connection's own thread is known not to read (server.h says how
// the two take turns).
class FrameReader {
 public:
  // The most of a payload read before more memory is taken for it.
  static constexpr size_t kPayloadStep = 1024 * 1024;

  explicit FrameReader(int fd = -1) : socket_(fd), stream_(&socket_) {}
  // Reads from `stream`, which must outlive the reader's use of it.
  explicit FrameReader(Stream* stream) : stream_(stream) {}
  ~FrameReader() { give_back_payload_memory(); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // Starts over on another socket, or stream; buffered bytes are dropped.
  void reset(int fd) {
    socket_.reset(fd);
    reset(&socket_);
  }
  void reset(Stream* stream) {
    give_back_payload_memory();
    stream_ = stream;
    begin_ = end_ = 0;
    wanted_timeout_ms_ = stream_timeout_ms_ = -1;
  }
  // Reads one whole frame: its header into *header and its payload into
  // *payload (resized to the payload length). Blocks until the frame is
  // complete, the peer closes, the connection fails, or a wait runs out
  // (wait_at_most; a failure). Retries on EINTR.
  Received read(Header* header, std::string* payload);
  // As read, under `bounds` instead of wait_at_most, and saying which bound
  // ended it. The payload memory the last frame took is given back first
  // (the caller has handled that frame).
  ReadResult read_within(const FrameBounds& bounds, Header* header,
                         std::string* payload);
  // What parse_header said of the last bad header.
  const Status& header_error() const { return header_error_; }
  // Takes, without waiting, the whole frames of `opcode` with no payload at
  // the front of what was read ahead and of what has arrived: at most
  // `most` of them, in at most `most` reads (over TLS each read gives one
  // record). It stops at anything else (another frame, a bad header, a
  // close, a failure), which stays for the next read, and reads into the
  // fixed buffer only. Returns how many it took.
  int take_empty_frames_now(uint16_t opcode, int most);
  // True when no byte past the last frame is buffered.
  bool idle() const { return begin_ == end_; }
  // Before each wait for bytes, looks for them with `spinner` (spin.h),
  // which must outlive the reader's use of it; nullptr: never looks.
  void look_first(Spinner* spinner) { spinner_ = spinner; }
  // Payloads longer than kPayloadStep take their memory from `allowance`
  // (as PayloadAllowance says), which must outlive the reader; nullptr (the
  // default): they take none.
  void take_payload_memory_from(PayloadAllowance* allowance) {
    allowance_ = allowance;
  }
  // The receive timeout of read's waits to come (ms, 0: none). It is set on
  // the stream only when a read is about to wait and the stream's differs,
  // so a frame that a look finds costs no system call for it. Until this is
  // called the stream's own is left as it is.
  void wait_at_most(int64_t ms) { wanted_timeout_ms_ = ms; }
  // The receive timeout set on the stream, as far as the reader knows (-1:
  // not known); and the caller's word for it (a kept transport's, as it was
  // left, or a new socket's none).
  int64_t stream_timeout() const { return stream_timeout_ms_; }
  void stream_timeout_is(int64_t ms) { stream_timeout_ms_ = ms; }

 private:
  static constexpr size_t kBufferSize = 4096;
  ReadResult read_header(const FrameBounds& b, Header* header);
  ReadResult read_payload(const FrameBounds& b, size_t total,
                          std::string* payload);
  ReadResult recv_some(char* p, size_t n, size_t* got, bool inside,
                       const FrameBounds& b);
  ssize_t look_then_recv(char* p, size_t n, int64_t wait_ms);
  void set_receive_timeout(int64_t ms);
  void give_back_payload_memory();
  // Moves what is buffered to the front, for the next recv.
  void compact();
  size_t buffered() const { return end_ - begin_; }
  const uint8_t* buffered_bytes() const {
    return reinterpret_cast<const uint8_t*>(buffer_ + begin_);
  }

  SocketStream socket_;
  Stream* stream_;
  Spinner* spinner_ = nullptr;
  PayloadAllowance* allowance_ = nullptr;
  size_t taken_ = 0;  // from allowance_, for the last frame
  Status header_error_;
  int error_ = 0;                   // errno of the last failed recv
  int64_t wanted_timeout_ms_ = -1;  // -1: the stream's own
  int64_t stream_timeout_ms_ = -1;
  size_t begin_ = 0;
  size_t end_ = 0;
  char buffer_[kBufferSize];
};

// Sets the options every KX stream socket carries: no SIGPIPE where the
// platform has SO_NOSIGPIPE, TCP_NODELAY on TCP sockets. Returns false only
// when a required option could not be set.
bool prepare_socket(int fd, bool tcp);

// A TCP peer that vanished (a host gone, a cable pulled) sends nothing, not
// even a reset: keepalive probes find it while the connection is idle, and
// the user timeout while data waits for its acknowledgement. Either way its
// connection fails within about `ms`. Best effort: an option the system
// refuses is left as it was.
void set_dead_peer_timeout(int fd, int64_t ms);

}  // namespace kx::wire

#endif  // KX_WIRE_FRAME_IO_H
