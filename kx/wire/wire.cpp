#include "wire.h"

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
#include <type_traits>
#include <utility>

namespace kx::wire {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'X', 'W', '1'};

// Whatever the wire refuses breaks the connection (see wire.h).
Status broken(std::string what) {
  return Status::error(KXRC_CONNECTION_BROKEN, std::move(what));
}
Status malformed(const char* what) {
  return broken(std::string("malformed payload: ") + what);
}

// ------------------------------------------------------------ visitors
//
// A payload's layout is one fields() function per message (below), which
// hands each field, in wire order, to a visitor. Three visitors walk the
// same descriptions: Sizer counts a payload's bytes, Writer appends them to
// a frame, Reader decodes them. A visitor offers:
//
//   i32(v)              a 32-bit integer
//   fixed(r)            a record or fixed-size field, as its byte image
//   blob(view, max)     a u32 length and that many bytes; decoded as a view
//                       into the payload
//   text(string, max)   the same, decoded as a copy
//   ints(vector, max)   a u32 count and that many 32-bit integers
//   list(vector, max, each)
//                       a u32 count and that many elements, each laid out
//                       by `each`
//   check(rule, what)   a rule the decoded values must keep beyond their
//                       bounds; the encoders write what they are given
//
// The encoders' visitors only read the message, but see it through the
// same non-const reference as the decoder, so that one description serves
// both directions.

// Counts the bytes of a payload, so that its frame is allocated once.
class Sizer {
 public:
  void i32(int32_t&) { size_ += 4; }
  template <typename T>
  void fixed(T&) {
    size_ += sizeof(T);
  }
  void blob(std::string_view& s, size_t) { size_ += 4 + s.size(); }
  void blob(std::string& s, size_t) { size_ += 4 + s.size(); }
  void text(std::string& s, size_t) { size_ += 4 + s.size(); }
  void ints(std::vector<int32_t>& v, int32_t) { size_ += 4 + 4 * v.size(); }
  template <typename T, typename Each>
  void list(std::vector<T>& items, int32_t, Each each) {
    size_ += 4;
    for (T& item : items) each(item);
  }
  void check(bool, const char*) {}
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Builds a frame: the header, then the payload's fields; finish() fills in
// the payload length.
class Writer {
 public:
  Writer(Opcode op, bool reply, uint32_t seq, size_t payload_size,
         uint16_t version) {
    out_.reserve(kHeaderSize + payload_size);
    out_.resize(kHeaderSize);
    std::memcpy(&out_[0], kMagic, 4);
    put16(4, version);
    put16(6, static_cast<uint16_t>(static_cast<uint16_t>(op) |
                                   (reply ? kReplyBit : 0)));
    put32at(12, seq);
  }
  void i32(int32_t& v) { raw(&v, 4); }
  template <typename T>
  void fixed(T& v) {
    static_assert(std::is_trivially_copyable_v<T>, "a byte image");
    raw(&v, sizeof(T));
  }
  void blob(std::string_view& s, size_t) { bytes(s); }
  void blob(std::string& s, size_t) { bytes(s); }
  void text(std::string& s, size_t) { bytes(s); }
  void ints(std::vector<int32_t>& v, int32_t) {
    count(v.size());
    if (!v.empty()) raw(v.data(), v.size() * 4);
  }
  template <typename T, typename Each>
  void list(std::vector<T>& items, int32_t, Each each) {
    count(items.size());
    for (T& item : items) each(item);
  }
  void check(bool, const char*) {}
  std::string finish() {
    put32at(8, static_cast<uint32_t>(out_.size() - kHeaderSize));
    return std::move(out_);
  }

 private:
  void raw(const void* p, size_t n) {
    out_.append(static_cast<const char*>(p), n);
  }
  void count(size_t n) {
    int32_t v = static_cast<int32_t>(n);
    raw(&v, 4);
  }
  void bytes(std::string_view s) {
    count(s.size());
    raw(s.data(), s.size());
  }
  void put16(size_t at, uint16_t v) { std::memcpy(&out_[at], &v, 2); }
  void put32at(size_t at, uint32_t v) { std::memcpy(&out_[at], &v, 4); }
  std::string out_;
};

// Decodes a payload's fields; every read checks what is left first. After
// the first failure nothing more is read, and done() reports it.
class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}
  void i32(int32_t& v) { raw(&v, 4); }
  template <typename T>
  void fixed(T& v) {
    static_assert(std::is_trivially_copyable_v<T>, "a byte image");
    raw(&v, sizeof(T));
  }
  void blob(std::string_view& s, size_t max) {
    const size_t n = length(max);
    if (!ok()) return;
    s = rest_.substr(0, n);
    rest_.remove_prefix(n);
  }
  // A blob the message keeps a copy of.
  void blob(std::string& s, size_t max) {
    std::string_view v;
    blob(v, max);
    if (ok()) s.assign(v.data(), v.size());
  }
  void text(std::string& s, size_t max) { blob(s, max); }
  void ints(std::vector<int32_t>& v, int32_t max) {
    const size_t n = count(max, 4);
    if (!ok()) return;
    v.resize(n);
    if (n > 0) raw(v.data(), n * 4);
  }
  template <typename T, typename Each>
  void list(std::vector<T>& items, int32_t max, Each each) {
    // Elements vary in size: each is read, and bounded, as it comes.
    const size_t n = count(max, 0);
    items.clear();
    for (size_t i = 0; ok() && i < n; ++i) {
      T item;
      each(item);
      if (ok()) items.push_back(item);
    }
  }
  void check(bool rule, const char* what) {
    if (ok() && !rule) fail(what);
  }
  // The payload decoded completely: no read failed and nothing is left.
  Status done() {
    if (ok() && !rest_.empty()) fail("bytes after the last field");
    return ok() ? Status() : malformed(failure_);
  }

 private:
  bool ok() const { return failure_ == nullptr; }
  void fail(const char* what) { failure_ = what; }
  void raw(void* p, size_t n) {
    if (!ok()) return;
    if (rest_.size() < n) return fail("payload ends inside a field");
    std::memcpy(p, rest_.data(), n);
    rest_.remove_prefix(n);
  }
  // A blob's length: at most `max`, and no more than is left.
  size_t length(size_t max) {
    int32_t n = 0;
    i32(n);
    if (ok() && (n < 0 || static_cast<size_t>(n) > max ||
                 static_cast<size_t>(n) > rest_.size())) {
      fail("length out of bounds");
    }
    return ok() ? static_cast<size_t>(n) : 0;
  }
  // A count of elements of `each_size` bytes (0: of varying size): at most
  // `max`, and no more than what is left can hold.
  size_t count(int32_t max, size_t each_size) {
    int32_t n = 0;
    i32(n);
    if (ok() && (n < 0 || n > max ||
                 (each_size > 0 &&
                  rest_.size() / each_size < static_cast<size_t>(n)))) {
      fail("count out of bounds");
    }
    return ok() ? static_cast<size_t>(n) : 0;
  }

  std::string_view rest_;
  const char* failure_ = nullptr;  // what the first failure found
};

// ------------------------------------------------------------ layouts
//
// One per message, in wire order; docs/kx-interface.md shows the same
// table. The rules in check() are those a decoder must enforce beyond each
// field's own bounds.

// The requests of DISC, CMIT and BACK.
struct Empty {};

template <typename V>
void fields(V&, Empty&) {}

// Every reply starts with its completion and reason codes.
template <typename V, typename Reply>
void codes(V& v, Reply& m) {
  v.i32(m.cc);
  v.i32(m.rc);
}

template <typename V>
void fields(V& v, ConnRequest& m) {
  v.fixed(m.qmgr_name);
  v.text(m.user, kMaxShortText);
  v.text(m.program, kMaxShortText);
  v.i32(m.pid);
  if (m.version >= 3) {
    v.i32(m.heartbeat_ms);
    v.check(m.heartbeat_ms == 0 || (m.heartbeat_ms >= kMinHeartbeatMs &&
                                    m.heartbeat_ms <= kMaxHeartbeatMs),
            "heartbeat interval out of bounds");
  }
}

template <typename V>
void fields(V& v, ConnReply& m) {
  codes(v, m);
  v.fixed(m.qmgr_name);
  if (m.version >= 3) {
    v.i32(m.heartbeat_ms);
    // A failed CONN has no heartbeats to promise.
    v.check(m.cc == KXCC_FAILED || (m.heartbeat_ms >= kMinHeartbeatMs &&
                                    m.heartbeat_ms <= kMaxHeartbeatMs),
            "heartbeat interval out of bounds");
  }
}

template <typename V>
void fields(V& v, StatusReply& m) {
  codes(v, m);
}

template <typename V>
void fields(V& v, OpenRequest& m) {
  v.fixed(m.od);
  v.i32(m.options);
}

template <typename V>
void fields(V& v, OpenReply& m) {
  codes(v, m);
  v.fixed(m.od);
  v.i32(m.hobj);
}

template <typename V>
void fields(V& v, CloseRequest& m) {
  v.i32(m.hobj);
  v.i32(m.options);
}

template <typename V>
void fields(V& v, PutRequest& m) {
  v.i32(m.hobj);
  v.fixed(m.md);
  v.fixed(m.pmo);
  v.blob(m.data, kMaxPayload);
}

template <typename V>
void fields(V& v, PutReply& m) {
  codes(v, m);
  v.fixed(m.md);
  v.fixed(m.pmo);
}

template <typename V>
void fields(V& v, GetRequest& m) {
  v.i32(m.hobj);
  v.fixed(m.md);
  v.fixed(m.gmo);
  v.i32(m.buffer_length);
}

template <typename V>
void fields(V& v, GetReply& m) {
  codes(v, m);
  v.fixed(m.md);
  v.fixed(m.gmo);
  v.i32(m.data_length);
  v.blob(m.data, kMaxPayload);
  v.check(
      m.data_length >= 0 && m.data.size() <= static_cast<size_t>(m.data_length),
      "more data than the message's length");
}

// GETP: the layout of GET, then what may be sent ahead.
template <typename V>
void fields(V& v, GetAheadRequest& m) {
  fields(v, m.get);
  v.i32(m.max_count);
  v.i32(m.max_bytes);
  v.check(m.max_count >= 0 && m.max_bytes >= 0, "negative ahead bound");
}

template <typename V>
void fields(V& v, GetAheadReply& m) {
  fields(v, m.get);
  size_t bytes = 0;
  v.list(m.ahead, kMaxAheadCount, [&](AheadMessage& a) {
    v.fixed(a.md);
    v.i32(a.expiry_ms);
    v.blob(a.data, kMaxAheadBytes);
    bytes += a.data.size();
    v.check(bytes <= static_cast<size_t>(kMaxAheadBytes),
            "more data ahead than the bound");
    v.check(a.expiry_ms >= -1, "expiry below -1");
  });
}

template <typename V>
void fields(V& v, SettleRequest& m) {
  v.i32(m.hobj);
  v.i32(m.taken);
  v.check(m.taken >= 0, "negative count taken");
}

template <typename V>
void fields(V& v, InqRequest& m) {
  v.i32(m.hobj);
  v.ints(m.selectors, kMaxSelectors);
  v.i32(m.int_attr_count);
  v.i32(m.char_attr_length);
}

template <typename V>
void fields(V& v, InqReply& m) {
  codes(v, m);
  v.ints(m.int_attrs, kMaxSelectors);
  v.text(m.char_attrs, kMaxCharAttrLength);
}

template <typename V>
void fields(V& v, SetRequest& m) {
  v.i32(m.hobj);
  v.ints(m.selectors, kMaxSelectors);
  v.ints(m.int_attrs, kMaxSelectors);
  v.text(m.char_attrs, kMaxCharAttrLength);
}

// The version a message's frame is written in: its own, for a message
// whose layout depends on it, else this side's.
template <typename M>
uint16_t version_of(const M&) {
  return kVersion;
}
uint16_t version_of(const ConnRequest& m) { return m.version; }
uint16_t version_of(const ConnReply& m) { return m.version; }

// AUTH: each SCRAM message as one bounded text; a request carries one that
// is not empty.
template <typename V>
void fields(V& v, AuthClientFirst& m) {
  v.text(m.message, kMaxAuthMessage);
  v.check(!m.message.empty(), "empty SCRAM message");
}

template <typename V>
void fields(V& v, AuthServerFirst& m) {
  codes(v, m);
  v.text(m.message, kMaxAuthMessage);
}

template <typename V>
void fields(V& v, AuthClientFinal& m) {
  v.text(m.message, kMaxAuthMessage);
  v.check(!m.message.empty(), "empty SCRAM message");
}

template <typename V>
void fields(V& v, AuthServerFinal& m) {
  codes(v, m);
  v.text(m.message, kMaxAuthMessage);
}

// A whole frame of `m`.
template <typename M>
std::string frame(Opcode op, bool reply, uint32_t seq, const M& m) {
  M& described = const_cast<M&>(m);  // read only; see the visitors above
  Sizer sizer;
  fields(sizer, described);
  Writer w(op, reply, seq, sizer.size(), version_of(m));
  fields(w, described);
  return w.finish();
}

template <typename M>
Status decode_payload(std::string_view payload, M* out) {
  Reader r(payload);
  fields(r, *out);
  return r.done();
}

}  // namespace

bool known_opcode(uint16_t opcode) {
  uint16_t op = static_cast<uint16_t>(opcode & ~kReplyBit);
  return (op >= static_cast<uint16_t>(Opcode::conn) &&
          op <= static_cast<uint16_t>(Opcode::auth_final)) ||
         op == kHeartbeatOpcode;
}

Status parse_header(const uint8_t* bytes, size_t size, Header* out) {
  if (size < kHeaderSize || std::memcmp(bytes, kMagic, 4) != 0) {
    return broken("malformed frame header");
  }
  std::memcpy(&out->version, bytes + 4, 2);
  std::memcpy(&out->opcode, bytes + 6, 2);
  std::memcpy(&out->payload_length, bytes + 8, 4);
  std::memcpy(&out->sequence, bytes + 12, 4);
  if (out->version < kFirstVersion || out->version > kVersion ||
      !known_opcode(out->opcode)) {
    return broken("malformed frame header");
  }
  const auto op = static_cast<uint16_t>(out->opcode & ~kReplyBit);
  if ((out->version < 2 && op >= kFirstVersion2Opcode) ||
      (out->version < 3 && op >= kFirstVersion3Opcode)) {
    return broken("malformed frame header");
  }
  if (out->payload_length > kMaxPayload) return broken("oversized frame");
  return Status();
}

// ------------------------------------------------------------ encoders

std::string encode(uint32_t seq, const ConnRequest& m) {
  return frame(Opcode::conn, false, seq, m);
}
std::string encode(uint32_t seq, const ConnReply& m) {
  return frame(Opcode::conn, true, seq, m);
}
std::string encode_empty(Opcode op, uint32_t seq) {
  return frame(op, false, seq, Empty{});
}
std::string encode_heartbeat_answer(uint32_t seq) {
  return frame(Opcode::heartbeat, true, seq, Empty{});
}
std::string encode_status(Opcode op, uint32_t seq, const StatusReply& m) {
  return frame(op, true, seq, m);
}
std::string encode(uint32_t seq, const OpenRequest& m) {
  return frame(Opcode::open, false, seq, m);
}
std::string encode(uint32_t seq, const OpenReply& m) {
  return frame(Opcode::open, true, seq, m);
}
std::string encode(uint32_t seq, const CloseRequest& m) {
  return frame(Opcode::close, false, seq, m);
}
std::string encode(uint32_t seq, const PutRequest& m) {
  return frame(Opcode::put, false, seq, m);
}
std::string encode(uint32_t seq, const PutReply& m) {
  return frame(Opcode::put, true, seq, m);
}
std::string encode(uint32_t seq, const GetRequest& m) {
  return frame(Opcode::get, false, seq, m);
}
std::string encode(uint32_t seq, const GetReply& m) {
  return frame(Opcode::get, true, seq, m);
}
std::string encode(uint32_t seq, const GetAheadRequest& m) {
  return frame(Opcode::getp, false, seq, m);
}
std::string encode(uint32_t seq, const GetAheadReply& m) {
  return frame(Opcode::getp, true, seq, m);
}
std::string encode(uint32_t seq, const SettleRequest& m) {
  return frame(Opcode::settle, false, seq, m);
}
std::string encode(uint32_t seq, const InqRequest& m) {
  return frame(Opcode::inq, false, seq, m);
}
std::string encode(uint32_t seq, const InqReply& m) {
  return frame(Opcode::inq, true, seq, m);
}
std::string encode(uint32_t seq, const SetRequest& m) {
  return frame(Opcode::set, false, seq, m);
}
std::string encode(uint32_t seq, const AuthClientFirst& m) {
  return frame(Opcode::auth_first, false, seq, m);
}
std::string encode(uint32_t seq, const AuthServerFirst& m) {
  return frame(Opcode::auth_first, true, seq, m);
}
std::string encode(uint32_t seq, const AuthClientFinal& m) {
  return frame(Opcode::auth_final, false, seq, m);
}
std::string encode(uint32_t seq, const AuthServerFinal& m) {
  return frame(Opcode::auth_final, true, seq, m);
}

// ------------------------------------------------------------ decoders

Status decode_empty(std::string_view payload) {
  Empty none;
  return decode_payload(payload, &none);
}
Status decode(std::string_view payload, ConnRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, ConnReply* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, StatusReply* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, OpenRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, OpenReply* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, CloseRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, PutRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, PutReply* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, GetRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, GetReply* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, GetAheadRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, GetAheadReply* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, SettleRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, InqRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, InqReply* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, SetRequest* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, AuthClientFirst* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, AuthServerFirst* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, AuthClientFinal* out) {
  return decode_payload(payload, out);
}
Status decode(std::string_view payload, AuthServerFinal* out) {
  return decode_payload(payload, out);
}

Status decode_any(uint16_t opcode, std::string_view payload, uint16_t version) {
  bool reply = (opcode & kReplyBit) != 0;
  switch (static_cast<Opcode>(opcode & ~kReplyBit)) {
    case Opcode::conn: {
      if (reply) {
        ConnReply m;
        m.version = version;
        return decode(payload, &m);
      }
      ConnRequest m;
      m.version = version;
      return decode(payload, &m);
    }
    case Opcode::heartbeat:
      return decode_empty(payload);
    case Opcode::disc:
    case Opcode::cmit:
    case Opcode::back:
    case Opcode::close:
      if (reply) {
        StatusReply m;
        return decode(payload, &m);
      }
      if ((opcode & ~kReplyBit) == static_cast<uint16_t>(Opcode::close)) {
        CloseRequest m;
        return decode(payload, &m);
      }
      return decode_empty(payload);
    case Opcode::open: {
      if (reply) {
        OpenReply m;
        return decode(payload, &m);
      }
      OpenRequest m;
      return decode(payload, &m);
    }
    case Opcode::put: {
      if (reply) {
        PutReply m;
        return decode(payload, &m);
      }
      PutRequest m;
      return decode(payload, &m);
    }
    case Opcode::get: {
      if (reply) {
        GetReply m;
        return decode(payload, &m);
      }
      GetRequest m;
      return decode(payload, &m);
    }
    case Opcode::inq: {
      if (reply) {
        InqReply m;
        return decode(payload, &m);
      }
      InqRequest m;
      return decode(payload, &m);
    }
    case Opcode::set: {
      if (reply) {
        StatusReply m;
        return decode(payload, &m);
      }
      SetRequest m;
      return decode(payload, &m);
    }
    case Opcode::getp: {
      if (reply) {
        GetAheadReply m;
        return decode(payload, &m);
      }
      GetAheadRequest m;
      return decode(payload, &m);
    }
    case Opcode::settle: {
      if (reply) return malformed("SETTLE has no reply");
      SettleRequest m;
      return decode(payload, &m);
    }
    case Opcode::auth_first: {
      if (reply) {
        AuthServerFirst m;
        return decode(payload, &m);
      }
      AuthClientFirst m;
      return decode(payload, &m);
    }
    case Opcode::auth_final: {
      if (reply) {
        AuthServerFinal m;
        return decode(payload, &m);
      }
      AuthClientFinal m;
      return decode(payload, &m);
    }
  }
  return malformed("unknown opcode");
}

void set_frame_version(std::string* frame, uint16_t version) {
  if (frame->size() >= kHeaderSize) std::memcpy(&(*frame)[4], &version, 2);
}

// ------------------------------------------------------------ socket I/O

namespace {

Status system_failure(const char* what, int error) {
  return broken(std::string(what) + ": " +
                std::error_code(error, std::system_category()).message());
}

// Errors of send and recv that mean the peer is gone.
bool peer_gone(int error) {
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
    if (peer_gone(errno)) return peer_closed();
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
    if (peer_gone(errno)) return broken("peer closed");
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
  size_t got = 0;
  Received r = read_some(*stream_, buffer_ + end_, kBufferSize - end_, &got);
  if (r.frame()) end_ += got;
  return r;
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
