// KXPUT and KXGET: a message and its descriptor and options to the queue
// manager and back. A get is answered from the messages sent ahead when it
// can be (ahead.h), and otherwise asks for more of them (GETP).
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ahead.h"
#include "call.h"
#include "connection.h"
#include "handle_table.h"
#include "kx/kx.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

void put(KXLONG hconn, KXLONG hobj, KXMD* md, KXPMO* pmo, KXLONG data_length,
         const void* buffer, KXLONG* cc, KXLONG* rc) {
  if (md == nullptr) return fail(cc, rc, KXRC_MD_ERROR);
  if (pmo == nullptr) return fail(cc, rc, KXRC_PMO_ERROR);
  if (data_length < 0 || (data_length > 0 && buffer == nullptr)) {
    return fail(cc, rc, KXRC_DATA_LENGTH_ERROR);
  }
  if (data_length > wire::kMaxMessageLength) {
    return fail(cc, rc, KXRC_MSG_TOO_BIG_FOR_Q);
  }
  wire::PutRequest req;
  req.hobj = hobj;
  req.md = *md;
  req.pmo = *pmo;
  req.data = std::string_view(static_cast<const char*>(buffer),
                              static_cast<size_t>(data_length));
  wire::PutReply reply;
  KXLONG r = call(hconn, req, &reply);
  if (r != 0) return fail(cc, rc, r);
  if (reply.cc != KXCC_FAILED) {
    *md = reply.md;
    *pmo = reply.pmo;
  }
  set_codes(cc, rc, reply.cc, reply.rc);
}

// The GETP request of a get, asking for messages to be sent ahead when the
// get is one they could answer.
wire::GetAheadRequest get_request(KXLONG hobj, const KXMD& md, const KXGMO& gmo,
                                  KXLONG buffer_length) {
  wire::GetAheadRequest req;
  req.get.hobj = hobj;
  req.get.md = md;
  req.get.gmo = gmo;
  req.get.buffer_length = buffer_length;
  if (may_take_ahead(md, gmo)) {
    req.max_count = kAheadCount;
    req.max_bytes = kAheadBytes;
  }
  return req;
}

// How long a get's reply may take beyond the reply bound
// (Connection::expect_reply_within): a waiting get is answered when its
// wait is over; only an unlimited one has no bound here (-1; over TCP, a
// vanished peer still breaks it).
int64_t reply_wait_of(const KXGMO& gmo) {
  if ((gmo.Options & KXGMO_WAIT) == 0) return 0;
  if (gmo.WaitInterval == KX_WAIT_UNLIMITED) return -1;
  return gmo.WaitInterval > 0 ? gmo.WaitInterval : 0;
}

// True when a GETP reply keeps to its request: the queue manager never
// sends more than the buffer holds, nor more ahead than was asked for, nor
// anything ahead of a failed get.
bool reply_keeps_to(const wire::GetAheadRequest& req,
                    const wire::GetAheadReply& reply) {
  if (reply.get.data.size() > static_cast<size_t>(req.get.buffer_length) ||
      reply.ahead.size() > static_cast<size_t>(req.max_count) ||
      (!reply.ahead.empty() && reply.get.cc == KXCC_FAILED)) {
    return false;
  }
  size_t ahead_bytes = 0;
  for (const auto& a : reply.ahead) ahead_bytes += a.data.size();
  return ahead_bytes <= static_cast<size_t>(req.max_bytes);
}

// Gives the caller what a get that did not fail took.
void deliver(const wire::GetReply& got, KXMD* md, KXGMO* gmo, void* buffer,
             KXLONG* data_length) {
  *md = got.md;
  *gmo = got.gmo;
  if (!got.data.empty()) std::memcpy(buffer, got.data.data(), got.data.size());
  *data_length = got.data_length;
}

// A get the messages sent ahead did not answer: one GETP exchange on c,
// keeping what its reply sent ahead.
void get_from_queue_manager(Connection& c, KXLONG hobj, KXMD* md, KXGMO* gmo,
                            KXLONG buffer_length, void* buffer,
                            KXLONG* data_length, KXLONG* cc, KXLONG* rc) {
  wire::GetAheadRequest req = get_request(hobj, *md, *gmo, buffer_length);
  ++c.sequence;
  std::string payload;
  Clock::time_point sent = Clock::now();
  c.expect_reply_within(reply_wait_of(*gmo));
  if (!exchange(c, wire::Opcode::getp, wire::encode(c.sequence, req),
                &payload)) {
    return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  }
  wire::GetAheadReply reply;
  if (!wire::decode(payload, &reply).ok() || !reply_keeps_to(req, reply)) {
    c.mark_broken();
    return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  }
  if (reply.get.cc != KXCC_FAILED) {
    deliver(reply.get, md, gmo, buffer, data_length);
  }
  keep_ahead(c, hobj, reply, sent);
  set_codes(cc, rc, reply.get.cc, reply.get.rc);
}

void get(KXLONG hconn, KXLONG hobj, KXMD* md, KXGMO* gmo, KXLONG buffer_length,
         void* buffer, KXLONG* data_length, KXLONG* cc, KXLONG* rc) {
  if (md == nullptr) return fail(cc, rc, KXRC_MD_ERROR);
  if (gmo == nullptr) return fail(cc, rc, KXRC_GMO_ERROR);
  if (data_length == nullptr || buffer_length < 0 ||
      (buffer_length > 0 && buffer == nullptr)) {
    return fail(cc, rc, KXRC_DATA_LENGTH_ERROR);
  }
  *data_length = 0;
  std::shared_ptr<Connection> c = handle_table().find(hconn);
  if (!c) return fail(cc, rc, KXRC_HCONN_ERROR);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->broken) return fail(cc, rc, KXRC_CONNECTION_BROKEN);
  if (hobj != 0 && take_ahead(*c, hobj, md, gmo, buffer_length, buffer,
                              data_length, cc, rc)) {
    return;
  }
  get_from_queue_manager(*c, hobj, md, gmo, buffer_length, buffer, data_length,
                         cc, rc);
}

}  // namespace
}  // namespace kx::lib

extern "C" {

KX_API void KXPUT(KXLONG hconn, KXLONG hobj, KXMD* md, KXPMO* pmo,
                  KXLONG data_length, const void* buffer, KXLONG* cc,
                  KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] {
    kx::lib::put(hconn, hobj, md, pmo, data_length, buffer, cc, rc);
  });
}

KX_API void KXGET(KXLONG hconn, KXLONG hobj, KXMD* md, KXGMO* gmo,
                  KXLONG buffer_length, void* buffer, KXLONG* data_length,
                  KXLONG* cc, KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] {
    kx::lib::get(hconn, hobj, md, gmo, buffer_length, buffer, data_length, cc,
                 rc);
  });
}

}  // extern "C"
