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

}  // namespace kx::wire

// Streams and the frames on them.
#include "wire/frame_io.h"  // IWYU pragma: export

#endif  // KX_WIRE_WIRE_H
