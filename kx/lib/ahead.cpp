#include "ahead.h"

#include <cstring>
#include <utility>

#include "call.h"
#include "connection.h"

namespace kx::lib {
namespace {

bool all_zero(const KXBYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The Expiry a message held until `deadline` has left at `now`, in tenths
// of a second rounded up: at least 1, as the queue manager reports it.
KXLONG expiry_left(Clock::time_point deadline, Clock::time_point now) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
          .count();
  int64_t tenths = (left + 99) / 100;
  return static_cast<KXLONG>(tenths < 1 ? 1 : tenths);
}

// Gives the caller the first message held in `a` (copying what its buffer
// holds) and sets the codes: taken from `a` unless it is truncated and the
// get does not accept that, when it stays where it is.
void deliver_first(Ahead& a, Clock::time_point now, KXMD* md, KXGMO* gmo,
                   KXLONG buffer_length, void* buffer, KXLONG* data_length,
                   KXLONG* cc, KXLONG* rc) {
  AheadMessage& held = a.messages.front();
  const wire::AheadMessage& m = held.message;
  size_t length = m.data.size();
  size_t room = static_cast<size_t>(buffer_length);
  bool truncated = length > room;
  bool accept = (gmo->Options & KXGMO_ACCEPT_TRUNCATED_MSG) != 0;
  size_t copied = truncated ? room : length;
  if (copied > 0) std::memcpy(buffer, m.data.data(), copied);
  *md = m.md;
  if (held.expires) md->Expiry = expiry_left(held.deadline, now);
  std::memcpy(gmo->ResolvedQName, a.resolved_name, KX_NAME_LENGTH);
  *data_length = static_cast<KXLONG>(length);
  if (truncated && !accept) {  // the message stays where it is
    set_codes(cc, rc, KXCC_WARNING, KXRC_TRUNCATED_MSG_FAILED);
    return;
  }
  a.messages.pop_front();
  a.taken++;
  set_codes(cc, rc, truncated ? KXCC_WARNING : KXCC_OK,
            truncated ? KXRC_TRUNCATED_MSG_ACCEPTED : KXRC_NONE);
}

}  // namespace

bool may_take_ahead(const KXMD& md, const KXGMO& gmo) {
  constexpr KXLONG kAllowed = KXGMO_WAIT | KXGMO_NO_SYNCPOINT |
                              KXGMO_ACCEPT_TRUNCATED_MSG |
                              KXGMO_FAIL_IF_QUIESCING | KXGMO_CONVERT;
  return std::memcmp(md.Structid, KXMD_STRUC_ID, 4) == 0 && md.Version >= 1 &&
         std::memcmp(gmo.Structid, KXGMO_STRUC_ID, 4) == 0 &&
         gmo.Version >= 1 && (gmo.Options & ~kAllowed) == 0 &&
         ((gmo.Options & KXGMO_WAIT) == 0 ||
          gmo.WaitInterval >= KX_WAIT_UNLIMITED) &&
         all_zero(md.MsgId, KX_MSG_ID_LENGTH) &&
         all_zero(md.CorrelId, KX_CORREL_ID_LENGTH);
}

bool take_ahead(Connection& c, KXLONG hobj, KXMD* md, KXGMO* gmo,
                KXLONG buffer_length, void* buffer, KXLONG* data_length,
                KXLONG* cc, KXLONG* rc) {
  Ahead& a = c.ahead;
  if (a.hobj != hobj || a.messages.empty() || !may_take_ahead(*md, *gmo)) {
    return false;
  }
  if (closed_between_requests(c)) {
    c.mark_broken();
    fail(cc, rc, KXRC_CONNECTION_BROKEN);
    return true;
  }
  const AheadMessage& held = a.messages.front();
  Clock::time_point now = Clock::now();
  if (held.expires && now >= held.deadline) return false;  // the qmgr says
  deliver_first(a, now, md, gmo, buffer_length, buffer, data_length, cc, rc);
  return true;
}

void keep_ahead(Connection& c, KXLONG hobj, wire::GetAheadReply& reply,
                Clock::time_point sent) {
  if (reply.ahead.empty()) return;
  Ahead& a = c.ahead;
  a.hobj = hobj;
  a.taken = 0;
  std::memcpy(a.resolved_name, reply.get.gmo.ResolvedQName, KX_NAME_LENGTH);
  for (wire::AheadMessage& w : reply.ahead) {
    AheadMessage held;
    held.expires = w.expiry_ms >= 0;
    held.deadline = sent + std::chrono::milliseconds(w.expiry_ms);
    held.message = std::move(w);
    a.messages.push_back(std::move(held));
  }
}

}  // namespace kx::lib
