// The KX wire protocol: how the connection libraries and the queue manager
// talk over a stream socket (Unix-domain or TCP).
//
// Every message is one frame: a 16-byte header followed by a payload.
//
//   offset 0   4 bytes  magic "KXW1"
//   offset 4   u16      protocol version (kVersion)
//   offset 6   u16      opcode (a request, or a request | kReplyBit)
//   offset 8   u32      payload length (at most kMaxPayload)
//   offset 12  u32      sequence number, chosen by the client, echoed back
//
// Integers are little-endian. Records (KXOD, KXMD, KXGMO, KXPMO) travel as
// their fixed-size byte images. Variable-length data is a u32 length followed
// by that many bytes. docs/kx-interface.md lists every payload.
//
// The messages are the rows of messages.def (opcode, name, first version,
// request and reply types): the opcodes, the encoders and decoders below,
// decode_any and the queue manager's dispatch are all made from it.
//
// Each payload is described once, in wire.cpp: one list of its fields in
// wire order, which the encoder and the decoder both walk, so the two cannot
// disagree. Decoders never trust a length: each one is checked against what
// is left of the payload before it is used, and a payload with bytes left
// over is malformed too.
//
// Errors are kx::Status values; nothing here throws. Every failure carries
// KXRC_CONNECTION_BROKEN, since whatever the wire refuses ends the
// connection (the libraries give 2009, the queue manager disconnects and
// logs the peer), and a text that says what was wrong ("oversized frame").
//
// Thread-safety: all functions are reentrant; they share no state.
#ifndef KX_WIRE_WIRE_H
#define KX_WIRE_WIRE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/status.h"
#include "kx/kx.h"
#include "wire/spin.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the KX wire protocol carries records in little-endian byte order"
#endif

namespace kx::wire {

// The protocol version this side speaks. Version 2 adds GETP and SETTLE
// (get with messages sent ahead); everything of version 1 is unchanged, and
// a queue manager answers a version-1 frame in version 1. Version 3 keeps
// transports, adds heartbeats and authenticates TCP connections. A DISC in a
// version-3 frame keeps the transport for the client's next CONN (its handles
// closed and its unit of work ended as before), and a client that was answered
// in version 3 knows its peer does so; after a DISC of an older version the
// queue manager closes the transport, as before. CONN carries a heartbeat
// interval each way, and on a connection whose CONN was of version 3 the queue
// manager sends HEARTBEAT while a get waits or the connection is idle, which
// the library answers. A queue manager answers each frame in its version, so a
// library of version 1 or 2 sees no heartbeat and keeps working.
// AUTH_FIRST and AUTH_FINAL are the SCRAM-SHA-256 exchange a TCP
// connection makes before its first CONN; a queue manager refuses the CONN
// of a TCP client that has not authenticated, whatever its version (2035
// in the version of its frame), and the bindings need no AUTH.
constexpr uint16_t kVersion = 3;
constexpr uint16_t kFirstVersion = 1;
// The first version whose transports serve another CONN after DISC.
constexpr uint16_t kFirstReusableVersion = 3;
// Bounds of what one GETP reply may carry ahead of the message it answers.
constexpr int32_t kMaxAheadCount = 256;
constexpr int32_t kMaxAheadBytes = 1024 * 1024;
constexpr size_t kHeaderSize = 16;
// Largest message the queue manager accepts (a queue's MAXMSGL is at most
// this), and the largest payload: one message plus its records.
constexpr int32_t kMaxMessageLength = 100 * 1024 * 1024;
constexpr uint32_t kMaxPayload = kMaxMessageLength + 64 * 1024;
// Bounds of the inquire/set argument lists.
constexpr int32_t kMaxSelectors = 256;
constexpr int32_t kMaxCharAttrLength = 64 * 1024;
// Bound of the short texts of a connect request (user and program names).
constexpr size_t kMaxShortText = 256;
// Bound of a SCRAM message in an AUTH frame (the SCRAM code's own bound).
constexpr size_t kMaxAuthMessage = 1024;

// The opcode of each message of messages.def.
enum class Opcode : uint16_t {
#define KX_MESSAGE(name, text, code, first_version, Request, Reply) name = code,
#include "wire/messages.def"
#undef KX_MESSAGE
};
constexpr uint16_t kHeartbeatOpcode = static_cast<uint16_t>(Opcode::heartbeat);
// The heartbeat interval a CONN may ask for, in milliseconds.
constexpr int32_t kMinHeartbeatMs = 100;
constexpr int32_t kMaxHeartbeatMs = 24 * 3600 * 1000;
constexpr uint16_t kReplyBit = 0x8000;

struct Header {
  uint16_t version = kVersion;
  uint16_t opcode = 0;
  uint32_t payload_length = 0;
  uint32_t sequence = 0;
};

// Parses the first kHeaderSize bytes of `bytes`. Ok: *out is filled, the
// version is one this side speaks and the opcode a known request or reply of
// that version. Otherwise "malformed frame header" (bad magic, version or
// opcode, or fewer than kHeaderSize bytes) or "oversized frame" (a payload
// length above kMaxPayload), and *out is unspecified.
Status parse_header(const uint8_t* bytes, size_t size, Header* out);

// True when `opcode` (without kReplyBit) is one of Opcode.
bool known_opcode(uint16_t opcode);

// The protocol version that brought `opcode` (without kReplyBit), 0 for an
// opcode that is not one of Opcode.
uint16_t first_version(uint16_t opcode);

// How logs name the message of `opcode` ("CONN"), without kReplyBit; "?"
// for one that is not one of Opcode.
const char* message_name(uint16_t opcode);

// ------------------------------------------------------------ payloads

// An empty payload (the requests of DISC, CMIT, BACK and HEARTBEAT, and
// HEARTBEAT's answer), and the reply of a message that has none (SETTLE).
struct Empty {};
struct NoReply {};

// CONN's layout depends on the version of its frame: `version` chooses it
// (set it to the header's before decoding; the encoders write it into the
// header). Version 3 adds the heartbeat interval.
struct ConnRequest {
  uint16_t version = kVersion;
  char qmgr_name[KX_NAME_LENGTH] = {};  // as the caller gave it
  std::string user;                     // the client's claim (TCP only)
  std::string program;                  // the client program's name
  int32_t pid = 0;
  // Version 3: the library's heartbeat interval, kMinHeartbeatMs to
  // kMaxHeartbeatMs; 0 leaves it to the queue manager.
  int32_t heartbeat_ms = 0;
};
struct ConnReply {
  uint16_t version = kVersion;
  int32_t cc = 0, rc = 0;
  char qmgr_name[KX_NAME_LENGTH] = {};  // the queue manager's own name
  // Version 3: the connection's heartbeat interval, the longer of the
  // library's and the queue manager's.
  int32_t heartbeat_ms = 0;
};
// DISC, CMIT and BACK carry an empty request payload.
struct StatusReply {
  int32_t cc = 0, rc = 0;
};
struct OpenRequest {
  KXOD od;
  int32_t options = 0;
};
struct OpenReply {
  int32_t cc = 0, rc = 0;
  KXOD od;  // ObjectName holds the dynamic queue's name after a model open
  int32_t hobj = 0;
};
struct CloseRequest {
  int32_t hobj = 0;
  int32_t options = 0;
};
struct PutRequest {
  int32_t hobj = 0;
  KXMD md;
  KXPMO pmo;
  std::string_view data;  // points into the decoded payload
};
struct PutReply {
  int32_t cc = 0, rc = 0;
  KXMD md;
  KXPMO pmo;
};
struct GetRequest {
  int32_t hobj = 0;
  KXMD md;
  KXGMO gmo;
  int32_t buffer_length = 0;
};
struct GetReply {
  int32_t cc = 0, rc = 0;
  KXMD md;
  KXGMO gmo;
  int32_t data_length = 0;  // the message's full length
  std::string_view data;    // at most buffer_length bytes of it
};
// GETP: a get that allows the queue manager to send, with the reply, the
// messages the same get would take next (see docs/kx-interface.md).
struct GetAheadRequest {
  GetRequest get;
  int32_t max_count = 0;  // at most this many messages ahead
  int32_t max_bytes = 0;  // and at most this many data bytes in all
};
// A message sent ahead: the one type for it on both sides. Unlike the other
// messages here it owns its data: the queue manager copies it from the
// queue under its lock (the queue may be cleared before the reply is sent),
// and the client keeps it until a get takes it.
struct AheadMessage {
  KXMD md;                 // as the queue holds it (Expiry not yet reduced)
  int32_t expiry_ms = -1;  // milliseconds left when sent; -1 never expires
  std::string data;        // the whole message
};
struct GetAheadReply {
  GetReply get;
  std::vector<AheadMessage> ahead;
};
// SETTLE: the first `taken` messages sent ahead on `hobj` were delivered;
// the others stay on the queue. Sent in front of the next request.
struct SettleRequest {
  int32_t hobj = 0;
  int32_t taken = 0;
};
struct InqRequest {
  int32_t hobj = 0;
  std::vector<int32_t> selectors;
  int32_t int_attr_count = 0;
  int32_t char_attr_length = 0;
};
struct InqReply {
  int32_t cc = 0, rc = 0;
  std::vector<int32_t> int_attrs;
  std::string char_attrs;
};
struct SetRequest {
  int32_t hobj = 0;
  std::vector<int32_t> selectors;
  std::vector<int32_t> int_attrs;
  std::string char_attrs;
};

// AUTH (version 3): the four messages of a SCRAM-SHA-256 exchange
// (security/scram.h), each in a frame of its own, on a TCP connection
// before its CONN. A reply with cc KXCC_FAILED (reason 2035, or 2195 when
// the queue manager could not read its users) ends the exchange, and the
// queue manager closes the connection; its message is then SCRAM's
// "e=<error>" or empty.
struct AuthClientFirst {
  std::string message;  // "n,,n=<user>,r=<nonce>"
};
struct AuthServerFirst {
  int32_t cc = 0, rc = 0;
  std::string message;  // "r=<nonce>,s=<salt>,i=<count>"
};
struct AuthClientFinal {
  std::string message;  // "c=<binding>,r=<nonce>,p=<proof>"
};
struct AuthServerFinal {
  int32_t cc = 0, rc = 0;
  std::string message;  // "v=<signature>"
};

// ------------------------------------------------------------ messages

// What messages.def says of each message.
template <Opcode op>
struct Message;
#define KX_MESSAGE(name, text, code, first_version, RequestType, ReplyType) \
  template <>                                                               \
  struct Message<Opcode::name> {                                            \
    using Request = RequestType;                                            \
    using Reply = ReplyType;                                                \
  };
#include "wire/messages.def"
#undef KX_MESSAGE

// Encoders: each returns a whole frame (header and payload) ready to send in
// one write. The lengths of what they are given are the caller's to bound
// (the libraries check them before encoding).
template <Opcode op>
std::string encode_request(uint32_t seq,
                           const typename Message<op>::Request& m);
template <Opcode op>
std::string encode_reply(uint32_t seq, const typename Message<op>::Reply& m);

// Decoders of a payload (without its header). Ok: *out holds every field;
// string_views in *out point into `payload`. Otherwise the text says what is
// malformed ("malformed payload: ...") and *out is unspecified. A reply of
// NoReply never decodes.
template <Opcode op>
Status decode_request(std::string_view payload,
                      typename Message<op>::Request* out);
template <Opcode op>
Status decode_reply(std::string_view payload, typename Message<op>::Reply* out);

// Where a payload type appears in messages.def: the first message whose
// request or reply it is, and in how many places it appears in all.
struct PayloadRole {
  Opcode opcode{};
  bool reply = false;
  int places = 0;
};
template <typename M>
constexpr PayloadRole role_of() {
  PayloadRole role;
#define KX_MESSAGE(name, text, code, first_version, Request, Reply) \
  if (std::is_same_v<M, Request> && role.places++ == 0) {           \
    role.opcode = Opcode::name;                                     \
  }                                                                 \
  if (std::is_same_v<M, Reply> && role.places++ == 0) {             \
    role.opcode = Opcode::name;                                     \
    role.reply = true;                                              \
  }
#include "wire/messages.def"
#undef KX_MESSAGE
  return role;
}

// Sets the version of a payload whose layout depends on its frame's (CONN's
// request and reply), before it is decoded; others have none.
template <typename M, typename = void>
struct HasVersion : std::false_type {};
template <typename M>
struct HasVersion<M, std::void_t<decltype(M::version)>> : std::true_type {};
template <typename M>
void set_version(M* m, uint16_t version) {
  if constexpr (HasVersion<M>::value) m->version = version;
}

// The frame of `m`, a payload type of one message only: its opcode comes
// from messages.def. (The payloads several messages share go through
// encode_empty and encode_status, which are told the opcode.)
template <typename M>
std::string encode(uint32_t seq, const M& m) {
  constexpr PayloadRole role = role_of<M>();
  static_assert(role.places == 1, "the payload of one message only");
  if constexpr (role.reply) {
    return encode_reply<role.opcode>(seq, m);
  } else {
    return encode_request<role.opcode>(seq, m);
  }
}
// DISC, CMIT, BACK; and HEARTBEAT, whose answer is encode_heartbeat_answer.
std::string encode_empty(Opcode op, uint32_t seq);
std::string encode_heartbeat_answer(uint32_t seq);
// The reply of DISC, CLOSE, SET, CMIT or BACK.
std::string encode_status(Opcode op, uint32_t seq, const StatusReply& m);

// Decodes `payload` as an M, whichever message's it is.
template <typename M>
Status decode(std::string_view payload, M* out) {
  constexpr PayloadRole role = role_of<M>();
  static_assert(role.places >= 1, "a payload of messages.def");
  if constexpr (role.reply) {
    return decode_reply<role.opcode>(payload, out);
  } else {
    return decode_request<role.opcode>(payload, out);
  }
}
Status decode_empty(std::string_view payload);

// Decodes a payload of any opcode (for the fuzz target and the corpus
// replay): ok when `opcode` is a request or reply opcode and the payload
// decodes as its layout in `version`.
Status decode_any(uint16_t opcode, std::string_view payload,
                  uint16_t version = kVersion);

// Rewrites the version field of an encoded frame (the queue manager answers
// a version-1 request in version 1).
void set_frame_version(std::string* frame, uint16_t version);

// ------------------------------------------------------------ socket I/O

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

// Reads the frames that arrive on one socket. A frame's header and a short
// payload usually arrive together, and a request may come right behind
// another (a SETTLE in front of a request): one recv takes whatever the
// socket holds, up to the size of a small buffer, and the bytes past a frame
// stay for the next read. Not thread-safe; one reader per socket, and no
// other reads of that socket.
class FrameReader {
 public:
  explicit FrameReader(int fd = -1) : socket_(fd), stream_(&socket_) {}
  // Reads from `stream`, which must outlive the reader's use of it.
  explicit FrameReader(Stream* stream) : stream_(stream) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  // Starts over on another socket, or stream; buffered bytes are dropped.
  void reset(int fd) {
    socket_.reset(fd);
    reset(&socket_);
  }
  void reset(Stream* stream) {
    stream_ = stream;
    begin_ = end_ = 0;
    wanted_timeout_ms_ = stream_timeout_ms_ = -1;
  }
  // Reads one whole frame: its header into *header and its payload into
  // *payload (resized to the payload length). Blocks until the frame is
  // complete, the peer closes, or the connection fails. Retries on EINTR.
  Received read(Header* header, std::string* payload);
  // True when no byte past the last frame is buffered.
  bool idle() const { return begin_ == end_; }
  // Before each wait for bytes, looks for them with `spinner` (spin.h),
  // which must outlive the reader's use of it; nullptr: never looks.
  void look_first(Spinner* spinner) { spinner_ = spinner; }
  // The receive timeout of the waits to come (ms, 0: none). It is set on
  // the stream only when a read is about to wait and the stream's differs,
  // so a frame that a look finds costs no system call for it. Until this is
  // called the stream's own is left as it is.
  void wait_at_most(int64_t ms) { wanted_timeout_ms_ = ms; }
  // The receive timeout set on the stream, as far as the reader knows (-1:
  // not known); and the caller's word for it (a kept transport's, as it was
  // left).
  int64_t stream_timeout() const { return stream_timeout_ms_; }
  void stream_timeout_is(int64_t ms) { stream_timeout_ms_ = ms; }

 private:
  static constexpr size_t kBufferSize = 4096;
  Received fill();
  void set_timeout_before_waiting();
  size_t buffered() const { return end_ - begin_; }

  SocketStream socket_;
  Stream* stream_;
  Spinner* spinner_ = nullptr;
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

#endif  // KX_WIRE_WIRE_H
