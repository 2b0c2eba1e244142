#include "wire.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kx::wire {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'X', 'W', '1'};

// Builds a frame: reserves the header, appends fields, then fills the
// header with the final payload length.
class Writer {
 public:
  Writer(Opcode op, bool reply, uint32_t seq) {
    out_.resize(kHeaderSize);
    std::memcpy(&out_[0], kMagic, 4);
    put16(4, kVersion);
    put16(6, static_cast<uint16_t>(static_cast<uint16_t>(op) |
                                   (reply ? kReplyBit : 0)));
    put32at(12, seq);
  }
  void i32(int32_t v) { raw(&v, 4); }
  void raw(const void* p, size_t n) {
    out_.append(static_cast<const char*>(p), n);
  }
  void blob(std::string_view s) {
    i32(static_cast<int32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void ints(const std::vector<int32_t>& v) {
    i32(static_cast<int32_t>(v.size()));
    if (!v.empty()) raw(v.data(), v.size() * 4);
  }
  std::string finish() {
    put32at(8, static_cast<uint32_t>(out_.size() - kHeaderSize));
    return std::move(out_);
  }

 private:
  void put16(size_t at, uint16_t v) { std::memcpy(&out_[at], &v, 2); }
  void put32at(size_t at, uint32_t v) { std::memcpy(&out_[at], &v, 4); }
  std::string out_;
};

// Reads fields from a payload; every read checks what is left first. After
// a failed read, ok() is false and every later read fails too.
class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}
  bool i32(int32_t* v) { return raw(v, 4); }
  bool raw(void* p, size_t n) {
    if (!ok_ || rest_.size() < n) return fail();
    std::memcpy(p, rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  bool blob(std::string_view* s, size_t max) {
    int32_t n = 0;
    if (!i32(&n)) return false;
    if (n < 0 || static_cast<size_t>(n) > max ||
        rest_.size() < static_cast<size_t>(n)) {
      return fail();
    }
    *s = rest_.substr(0, static_cast<size_t>(n));
    rest_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  bool text(std::string* s, size_t max) {
    std::string_view v;
    if (!blob(&v, max)) return false;
    s->assign(v.data(), v.size());
    return true;
  }
  bool ints(std::vector<int32_t>* v, int32_t max) {
    int32_t n = 0;
    if (!i32(&n)) return false;
    if (n < 0 || n > max || rest_.size() / 4 < static_cast<size_t>(n)) {
      return fail();
    }
    v->resize(static_cast<size_t>(n));
    if (n > 0) raw(v->data(), static_cast<size_t>(n) * 4);
    return ok_;
  }
  // The payload decoded completely: no read failed and nothing is left.
  Status done() const {
    return ok_ && rest_.empty() ? Status::ok : Status::malformed;
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  std::string_view rest_;
  bool ok_ = true;
};

void codes(Writer& w, int32_t cc, int32_t rc) {
  w.i32(cc);
  w.i32(rc);
}
bool codes(Reader& r, int32_t* cc, int32_t* rc) {
  return r.i32(cc) && r.i32(rc);
}

}  // namespace

bool known_opcode(uint16_t opcode) {
  uint16_t op = static_cast<uint16_t>(opcode & ~kReplyBit);
  return op >= static_cast<uint16_t>(Opcode::conn) &&
         op <= static_cast<uint16_t>(Opcode::settle);
}

Status parse_header(const uint8_t* bytes, size_t size, Header* out) {
  if (size < kHeaderSize || std::memcmp(bytes, kMagic, 4) != 0) {
    return Status::malformed;
  }
  std::memcpy(&out->version, bytes + 4, 2);
  std::memcpy(&out->opcode, bytes + 6, 2);
  std::memcpy(&out->payload_length, bytes + 8, 4);
  std::memcpy(&out->sequence, bytes + 12, 4);
  if (out->version < kFirstVersion || out->version > kVersion ||
      !known_opcode(out->opcode)) {
    return Status::malformed;
  }
  if (out->version < 2 &&
      static_cast<uint16_t>(out->opcode & ~kReplyBit) >= kFirstVersion2Opcode) {
    return Status::malformed;
  }
  if (out->payload_length > kMaxPayload) return Status::oversized;
  return Status::ok;
}

// ------------------------------------------------------------ encoders

std::string encode(uint32_t seq, const ConnRequest& m) {
  Writer w(Opcode::conn, false, seq);
  w.raw(m.qmgr_name, sizeof m.qmgr_name);
  w.blob(m.user);
  w.blob(m.program);
  w.i32(m.pid);
  return w.finish();
}

std::string encode(uint32_t seq, const ConnReply& m) {
  Writer w(Opcode::conn, true, seq);
  codes(w, m.cc, m.rc);
  w.raw(m.qmgr_name, sizeof m.qmgr_name);
  return w.finish();
}

std::string encode_empty(Opcode op, uint32_t seq) {
  return Writer(op, false, seq).finish();
}

std::string encode_status(Opcode op, uint32_t seq, const StatusReply& m) {
  Writer w(op, true, seq);
  codes(w, m.cc, m.rc);
  return w.finish();
}

std::string encode(uint32_t seq, const OpenRequest& m) {
  Writer w(Opcode::open, false, seq);
  w.raw(&m.od, sizeof m.od);
  w.i32(m.options);
  return w.finish();
}

std::string encode(uint32_t seq, const OpenReply& m) {
  Writer w(Opcode::open, true, seq);
  codes(w, m.cc, m.rc);
  w.raw(&m.od, sizeof m.od);
  w.i32(m.hobj);
  return w.finish();
}

std::string encode(uint32_t seq, const CloseRequest& m) {
  Writer w(Opcode::close, false, seq);
  w.i32(m.hobj);
  w.i32(m.options);
  return w.finish();
}

std::string encode(uint32_t seq, const PutRequest& m) {
  Writer w(Opcode::put, false, seq);
  w.i32(m.hobj);
  w.raw(&m.md, sizeof m.md);
  w.raw(&m.pmo, sizeof m.pmo);
  w.blob(m.data);
  return w.finish();
}

std::string encode(uint32_t seq, const PutReply& m) {
  Writer w(Opcode::put, true, seq);
  codes(w, m.cc, m.rc);
  w.raw(&m.md, sizeof m.md);
  w.raw(&m.pmo, sizeof m.pmo);
  return w.finish();
}

std::string encode(uint32_t seq, const GetRequest& m) {
  Writer w(Opcode::get, false, seq);
  w.i32(m.hobj);
  w.raw(&m.md, sizeof m.md);
  w.raw(&m.gmo, sizeof m.gmo);
  w.i32(m.buffer_length);
  return w.finish();
}

std::string encode(uint32_t seq, const GetReply& m) {
  Writer w(Opcode::get, true, seq);
  codes(w, m.cc, m.rc);
  w.raw(&m.md, sizeof m.md);
  w.raw(&m.gmo, sizeof m.gmo);
  w.i32(m.data_length);
  w.blob(m.data);
  return w.finish();
}

std::string encode(uint32_t seq, const GetAheadRequest& m) {
  Writer w(Opcode::getp, false, seq);
  w.i32(m.get.hobj);
  w.raw(&m.get.md, sizeof m.get.md);
  w.raw(&m.get.gmo, sizeof m.get.gmo);
  w.i32(m.get.buffer_length);
  w.i32(m.max_count);
  w.i32(m.max_bytes);
  return w.finish();
}

std::string encode(uint32_t seq, const GetAheadReply& m) {
  Writer w(Opcode::getp, true, seq);
  codes(w, m.get.cc, m.get.rc);
  w.raw(&m.get.md, sizeof m.get.md);
  w.raw(&m.get.gmo, sizeof m.get.gmo);
  w.i32(m.get.data_length);
  w.blob(m.get.data);
  w.i32(static_cast<int32_t>(m.ahead.size()));
  for (const AheadMessage& a : m.ahead) {
    w.raw(&a.md, sizeof a.md);
    w.i32(a.expiry_ms);
    w.blob(a.data);
  }
  return w.finish();
}

std::string encode(uint32_t seq, const SettleRequest& m) {
  Writer w(Opcode::settle, false, seq);
  w.i32(m.hobj);
  w.i32(m.taken);
  return w.finish();
}

std::string encode(uint32_t seq, const InqRequest& m) {
  Writer w(Opcode::inq, false, seq);
  w.i32(m.hobj);
  w.ints(m.selectors);
  w.i32(m.int_attr_count);
  w.i32(m.char_attr_length);
  return w.finish();
}

std::string encode(uint32_t seq, const InqReply& m) {
  Writer w(Opcode::inq, true, seq);
  codes(w, m.cc, m.rc);
  w.ints(m.int_attrs);
  w.blob(m.char_attrs);
  return w.finish();
}

std::string encode(uint32_t seq, const SetRequest& m) {
  Writer w(Opcode::set, false, seq);
  w.i32(m.hobj);
  w.ints(m.selectors);
  w.ints(m.int_attrs);
  w.blob(m.char_attrs);
  return w.finish();
}

// ------------------------------------------------------------ decoders

Status decode_empty(std::string_view payload) {
  return payload.empty() ? Status::ok : Status::malformed;
}

Status decode(std::string_view payload, ConnRequest* out) {
  Reader r(payload);
  r.raw(out->qmgr_name, sizeof out->qmgr_name);
  r.text(&out->user, kMaxShortText);
  r.text(&out->program, kMaxShortText);
  r.i32(&out->pid);
  return r.done();
}

Status decode(std::string_view payload, ConnReply* out) {
  Reader r(payload);
  codes(r, &out->cc, &out->rc);
  r.raw(out->qmgr_name, sizeof out->qmgr_name);
  return r.done();
}

Status decode(std::string_view payload, StatusReply* out) {
  Reader r(payload);
  codes(r, &out->cc, &out->rc);
  return r.done();
}

Status decode(std::string_view payload, OpenRequest* out) {
  Reader r(payload);
  r.raw(&out->od, sizeof out->od);
  r.i32(&out->options);
  return r.done();
}

Status decode(std::string_view payload, OpenReply* out) {
  Reader r(payload);
  codes(r, &out->cc, &out->rc);
  r.raw(&out->od, sizeof out->od);
  r.i32(&out->hobj);
  return r.done();
}

Status decode(std::string_view payload, CloseRequest* out) {
  Reader r(payload);
  r.i32(&out->hobj);
  r.i32(&out->options);
  return r.done();
}

Status decode(std::string_view payload, PutRequest* out) {
  Reader r(payload);
  r.i32(&out->hobj);
  r.raw(&out->md, sizeof out->md);
  r.raw(&out->pmo, sizeof out->pmo);
  r.blob(&out->data, kMaxPayload);
  return r.done();
}

Status decode(std::string_view payload, PutReply* out) {
  Reader r(payload);
  codes(r, &out->cc, &out->rc);
  r.raw(&out->md, sizeof out->md);
  r.raw(&out->pmo, sizeof out->pmo);
  return r.done();
}

Status decode(std::string_view payload, GetRequest* out) {
  Reader r(payload);
  r.i32(&out->hobj);
  r.raw(&out->md, sizeof out->md);
  r.raw(&out->gmo, sizeof out->gmo);
  r.i32(&out->buffer_length);
  return r.done();
}

Status decode(std::string_view payload, GetReply* out) {
  Reader r(payload);
  codes(r, &out->cc, &out->rc);
  r.raw(&out->md, sizeof out->md);
  r.raw(&out->gmo, sizeof out->gmo);
  r.i32(&out->data_length);
  r.blob(&out->data, kMaxPayload);
  Status s = r.done();
  // The delivered bytes never exceed the message's length.
  if (s == Status::ok &&
      (out->data_length < 0 ||
       out->data.size() > static_cast<size_t>(out->data_length))) {
    return Status::malformed;
  }
  return s;
}

Status decode(std::string_view payload, GetAheadRequest* out) {
  Reader r(payload);
  r.i32(&out->get.hobj);
  r.raw(&out->get.md, sizeof out->get.md);
  r.raw(&out->get.gmo, sizeof out->get.gmo);
  r.i32(&out->get.buffer_length);
  r.i32(&out->max_count);
  r.i32(&out->max_bytes);
  Status s = r.done();
  if (s == Status::ok && (out->max_count < 0 || out->max_bytes < 0)) {
    return Status::malformed;
  }
  return s;
}

Status decode(std::string_view payload, GetAheadReply* out) {
  Reader r(payload);
  GetReply& g = out->get;
  codes(r, &g.cc, &g.rc);
  r.raw(&g.md, sizeof g.md);
  r.raw(&g.gmo, sizeof g.gmo);
  r.i32(&g.data_length);
  r.blob(&g.data, kMaxPayload);
  int32_t count = 0;
  if (!r.i32(&count) || count < 0 || count > kMaxAheadCount) {
    return Status::malformed;
  }
  out->ahead.clear();
  size_t bytes = 0;
  for (int32_t i = 0; i < count; ++i) {
    AheadMessage a;
    r.raw(&a.md, sizeof a.md);
    r.i32(&a.expiry_ms);
    if (!r.blob(&a.data, kMaxAheadBytes)) return Status::malformed;
    bytes += a.data.size();
    if (bytes > static_cast<size_t>(kMaxAheadBytes) || a.expiry_ms < -1) {
      return Status::malformed;
    }
    out->ahead.push_back(a);
  }
  Status s = r.done();
  if (s == Status::ok && (g.data_length < 0 ||
                          g.data.size() > static_cast<size_t>(g.data_length))) {
    return Status::malformed;
  }
  return s;
}

Status decode(std::string_view payload, SettleRequest* out) {
  Reader r(payload);
  r.i32(&out->hobj);
  r.i32(&out->taken);
  Status s = r.done();
  if (s == Status::ok && out->taken < 0) return Status::malformed;
  return s;
}

Status decode(std::string_view payload, InqRequest* out) {
  Reader r(payload);
  r.i32(&out->hobj);
  r.ints(&out->selectors, kMaxSelectors);
  r.i32(&out->int_attr_count);
  r.i32(&out->char_attr_length);
  return r.done();
}

Status decode(std::string_view payload, InqReply* out) {
  Reader r(payload);
  codes(r, &out->cc, &out->rc);
  r.ints(&out->int_attrs, kMaxSelectors);
  r.text(&out->char_attrs, kMaxCharAttrLength);
  return r.done();
}

Status decode(std::string_view payload, SetRequest* out) {
  Reader r(payload);
  r.i32(&out->hobj);
  r.ints(&out->selectors, kMaxSelectors);
  r.ints(&out->int_attrs, kMaxSelectors);
  r.text(&out->char_attrs, kMaxCharAttrLength);
  return r.done();
}

Status decode_any(uint16_t opcode, std::string_view payload) {
  bool reply = (opcode & kReplyBit) != 0;
  switch (static_cast<Opcode>(opcode & ~kReplyBit)) {
    case Opcode::conn: {
      if (reply) {
        ConnReply m;
        return decode(payload, &m);
      }
      ConnRequest m;
      return decode(payload, &m);
    }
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
      if (reply) return Status::malformed;  // SETTLE has no reply
      SettleRequest m;
      return decode(payload, &m);
    }
  }
  return Status::malformed;
}

void set_frame_version(std::string* frame, uint16_t version) {
  if (frame->size() >= kHeaderSize) std::memcpy(&(*frame)[4], &version, 2);
}

// ------------------------------------------------------------ socket I/O

namespace {

IoStatus read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return IoStatus::closed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN ||
        errno == ETIMEDOUT || errno == EBADF) {
      return IoStatus::closed;
    }
    return IoStatus::error;
  }
  return IoStatus::ok;
}

// One successful recv of at most `n` bytes (retrying EINTR): *got > 0, or
// closed / error.
IoStatus read_some(int fd, char* p, size_t n, size_t* got) {
  for (;;) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return IoStatus::ok;
    }
    if (r == 0) return IoStatus::closed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN ||
        errno == ETIMEDOUT || errno == EBADF) {
      return IoStatus::closed;
    }
    return IoStatus::error;
  }
}

}  // namespace

IoStatus send_frame(int fd, std::string_view frame) {
  const char* p = frame.data();
  size_t n = frame.size();
  while (n > 0) {
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent >= 0) {
      p += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ||
        errno == EBADF) {
      return IoStatus::closed;
    }
    return IoStatus::error;
  }
  return IoStatus::ok;
}

// One recv into the free end of the buffer (moving what is left of the
// last read to its front first).
IoStatus FrameReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  size_t got = 0;
  IoStatus s = read_some(fd_, buffer_ + end_, kBufferSize - end_, &got);
  if (s == IoStatus::ok) end_ += got;
  return s;
}

IoStatus FrameReader::read(Header* header, std::string* payload) {
  // A close before the first byte is one between frames; after it, one
  // inside a frame.
  while (buffered() < kHeaderSize) {
    const bool inside = buffered() > 0;
    IoStatus s = fill();
    if (s == IoStatus::closed && inside) return IoStatus::truncated;
    if (s != IoStatus::ok) return s;
  }
  const auto* head = reinterpret_cast<const uint8_t*>(buffer_ + begin_);
  switch (parse_header(head, kHeaderSize, header)) {
    case Status::ok:
      break;
    case Status::oversized:
      return IoStatus::oversized;
    case Status::malformed:
      return IoStatus::malformed;
  }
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
    IoStatus s = read_exact(fd_, &(*payload)[have], next);
    if (s == IoStatus::closed) return IoStatus::truncated;
    if (s != IoStatus::ok) return s;
  }
  return IoStatus::ok;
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

}  // namespace kx::wire
