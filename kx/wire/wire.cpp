// The payloads of the KX wire protocol: one description of each message's
// fields (fields() below), which the encoders and the decoders both walk,
// and the frame header.
#include "wire.h"

#include <cstring>
#include <string>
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

template <typename V>
void fields(V&, Empty&) {}

// Never sent: a message without a reply has no layout for one.
template <typename V>
void fields(V&, NoReply&) {}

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

// Decodes a request or a reply of `op`, in `version`.
template <Opcode op>
Status decode_in_version(bool reply, std::string_view payload,
                         uint16_t version) {
  if (reply) {
    typename Message<op>::Reply m{};
    set_version(&m, version);
    return decode_reply<op>(payload, &m);
  }
  typename Message<op>::Request m{};
  set_version(&m, version);
  return decode_request<op>(payload, &m);
}

}  // namespace

bool known_opcode(uint16_t opcode) { return first_version(opcode) != 0; }

uint16_t first_version(uint16_t opcode) {
  switch (static_cast<Opcode>(opcode & ~kReplyBit)) {
#define KX_MESSAGE(name, text, code, version, Request, Reply) \
  case Opcode::name:                                          \
    return version;
#include "wire/messages.def"
#undef KX_MESSAGE
  }
  return 0;
}

const char* message_name(uint16_t opcode) {
  switch (static_cast<Opcode>(opcode & ~kReplyBit)) {
#define KX_MESSAGE(name, text, code, version, Request, Reply) \
  case Opcode::name:                                          \
    return text;
#include "wire/messages.def"
#undef KX_MESSAGE
  }
  return "?";
}

Status parse_header(const uint8_t* bytes, size_t size, Header* out) {
  if (size < kHeaderSize || std::memcmp(bytes, kMagic, 4) != 0) {
    return broken("malformed frame header");
  }
  std::memcpy(&out->version, bytes + 4, 2);
  std::memcpy(&out->opcode, bytes + 6, 2);
  std::memcpy(&out->payload_length, bytes + 8, 4);
  std::memcpy(&out->sequence, bytes + 12, 4);
  // A message is known from the version that brought it on.
  const uint16_t since = first_version(out->opcode);
  if (out->version < kFirstVersion || out->version > kVersion || since == 0 ||
      out->version < since) {
    return broken("malformed frame header");
  }
  if (out->payload_length > kMaxPayload) return broken("oversized frame");
  return Status();
}

// ------------------------------------------------------------ encoders

template <Opcode op>
std::string encode_request(uint32_t seq,
                           const typename Message<op>::Request& m) {
  return frame(op, false, seq, m);
}

template <Opcode op>
std::string encode_reply(uint32_t seq, const typename Message<op>::Reply& m) {
  return frame(op, true, seq, m);
}

std::string encode_empty(Opcode op, uint32_t seq) {
  return frame(op, false, seq, Empty{});
}
std::string encode_heartbeat_answer(uint32_t seq) {
  return encode_reply<Opcode::heartbeat>(seq, Empty{});
}
std::string encode_status(Opcode op, uint32_t seq, const StatusReply& m) {
  return frame(op, true, seq, m);
}

// ------------------------------------------------------------ decoders

template <Opcode op>
Status decode_request(std::string_view payload,
                      typename Message<op>::Request* out) {
  return decode_payload(payload, out);
}

template <Opcode op>
Status decode_reply(std::string_view payload,
                    typename Message<op>::Reply* out) {
  if constexpr (std::is_same_v<typename Message<op>::Reply, NoReply>) {
    return broken(std::string("malformed payload: ") +
                  message_name(static_cast<uint16_t>(op)) + " has no reply");
  } else {
    return decode_payload(payload, out);
  }
}

Status decode_empty(std::string_view payload) {
  Empty none;
  return decode(payload, &none);
}

// Every message's encoders and decoders.
#define KX_MESSAGE(name, text, code, version, Request, Reply)                  \
  template std::string encode_request<Opcode::name>(uint32_t, const Request&); \
  template std::string encode_reply<Opcode::name>(uint32_t, const Reply&);     \
  template Status decode_request<Opcode::name>(std::string_view, Request*);    \
  template Status decode_reply<Opcode::name>(std::string_view, Reply*);
#include "wire/messages.def"
#undef KX_MESSAGE

Status decode_any(uint16_t opcode, std::string_view payload, uint16_t version) {
  const bool reply = (opcode & kReplyBit) != 0;
  switch (static_cast<Opcode>(opcode & ~kReplyBit)) {
#define KX_MESSAGE(name, text, code, first_version, Request, Reply) \
  case Opcode::name:                                                \
    return decode_in_version<Opcode::name>(reply, payload, version);
#include "wire/messages.def"
#undef KX_MESSAGE
  }
  return malformed("unknown opcode");
}

void set_frame_version(std::string* frame, uint16_t version) {
  if (frame->size() >= kHeaderSize) std::memcpy(&(*frame)[4], &version, 2);
}

}  // namespace kx::wire
