// The steps every verb shares: setting its codes, making its one
// request/reply call on a connection handle, and keeping exceptions inside.
//
// Each verb checks what only the caller's process can check (pointers,
// lengths it must read, its connection handle), sends one request frame and
// reads one reply frame; the queue manager checks everything else. No
// exception leaves a verb (guarded).
//
// Thread-safety: call and call_message take the connection's mutex for the
// whole exchange; the rest touches only its arguments.
#ifndef KX_LIB_CALL_H
#define KX_LIB_CALL_H

#include <mutex>
#include <new>
#include <string>

#include "connection.h"
#include "handle_table.h"
#include "kx/kx.h"
#include "wire/wire.h"

namespace kx::lib {

// Stores the completion code `c` and reason `r` where the caller asked.
inline void set_codes(KXLONG* cc, KXLONG* rc, KXLONG c, KXLONG r) {
  if (cc != nullptr) *cc = c;
  if (rc != nullptr) *rc = r;
}
inline void fail(KXLONG* cc, KXLONG* rc, KXLONG r) {
  set_codes(cc, rc, KXCC_FAILED, r);
}

// Runs the request/reply exchange of message `op` on connection `hconn`
// and decodes the reply into *reply. Returns 0, or the reason code of the
// failure (KXRC_HCONN_ERROR, KXRC_CONNECTION_BROKEN).
// `sane` checks the decoded reply against what was asked; a reply that
// fails it breaks the connection like a malformed frame.
// The reply's payload is kept in *payload: views in *reply point into it.
template <wire::Opcode op, typename Sane>
KXLONG call_message(KXLONG hconn,
                    const typename wire::Message<op>::Request& req,
                    typename wire::Message<op>::Reply* reply, Sane sane,
                    std::string* payload) {
  std::shared_ptr<Connection> c = handle_table().find(hconn);
  if (!c) return KXRC_HCONN_ERROR;
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->broken) return KXRC_CONNECTION_BROKEN;
  ++c->sequence;
  c->expect_reply_within(0);
  if (!exchange(*c, op, wire::encode_request<op>(c->sequence, req), payload)) {
    return KXRC_CONNECTION_BROKEN;
  }
  if (!wire::decode_reply<op>(*payload, reply).ok() || !sane(*reply)) {
    c->mark_broken();
    return KXRC_CONNECTION_BROKEN;
  }
  return 0;
}

// The message whose request `req` is, by its type (messages.def).
template <typename Request>
constexpr wire::Opcode kOpcodeOf = wire::role_of<Request>().opcode;
template <typename Request>
using ReplyTo = typename wire::Message<kOpcodeOf<Request>>::Reply;

// call_message for the message of `req`'s type.
template <typename Request, typename Sane>
KXLONG call(KXLONG hconn, const Request& req, ReplyTo<Request>* reply,
            Sane sane, std::string* payload) {
  return call_message<kOpcodeOf<Request>>(hconn, req, reply, sane, payload);
}

// The same for a reply that needs no check and holds no views.
template <typename Request>
KXLONG call(KXLONG hconn, const Request& req, ReplyTo<Request>* reply) {
  std::string payload;
  return call(
      hconn, req, reply, [](const auto&) { return true; }, &payload);
}

// Runs a verb body; anything it throws becomes KXRC_UNEXPECTED_ERROR (or
// the storage shortage it was).
template <typename F>
void guarded(KXLONG* cc, KXLONG* rc, F body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    fail(cc, rc, KXRC_STORAGE_NOT_AVAILABLE);
  } catch (...) {
    fail(cc, rc, KXRC_UNEXPECTED_ERROR);
  }
}

}  // namespace kx::lib

#endif  // KX_LIB_CALL_H
