// Gets answered without a request, from the messages the queue manager sent
// ahead.
//
// When a get on a handle receives messages sent ahead (GETP, see
// docs/kx-interface.md), the following gets on that handle that would take
// exactly those messages are answered from them, with the same results the
// queue manager would give. Any other request first tells the queue manager
// how many of them were taken (SETTLE, sent in front of it in the same
// write: Connection::with_settle), so everything else sees the queue as if
// each get had been a request.
//
// Thread-safety: everything here runs under the connection's mutex.
#ifndef KX_LIB_AHEAD_H
#define KX_LIB_AHEAD_H

#include <chrono>
#include <cstdint>
#include <deque>

#include "kx/kx.h"
#include "wire/wire.h"

namespace kx::lib {

struct Connection;

using Clock = std::chrono::steady_clock;

// How much a get asks the queue manager to send ahead.
constexpr int32_t kAheadCount = 64;
constexpr int32_t kAheadBytes = 64 * 1024;

// A message the queue manager sent ahead, and until when it may be taken.
struct AheadMessage {
  wire::AheadMessage message;
  bool expires = false;
  Clock::time_point deadline;  // never later than the message's expiry
};

// The messages sent ahead on one handle, in the order gets take them.
struct Ahead {
  KXLONG hobj = 0;  // 0: nothing to settle
  KXCHAR resolved_name[KX_NAME_LENGTH] = {};
  std::deque<AheadMessage> messages;
  int32_t taken = 0;  // delivered, not yet settled
};

// True for a get that messages sent ahead can answer: one that removes the
// first message with no unit of work and no selection, and that the queue
// manager would not refuse before looking at the queue (so every check it
// makes is one that passed for the get that received them).
bool may_take_ahead(const KXMD& md, const KXGMO& gmo);

// Answers a get from the messages sent ahead, exactly as the queue manager
// would have: true when it did (the codes are set; a connection found
// closed is marked broken and gives KXRC_CONNECTION_BROKEN). False when the
// get must go to the queue manager (nothing ahead on this handle, a get
// they cannot answer, or a message that may have expired); nothing is
// changed then.
bool take_ahead(Connection& c, KXLONG hobj, KXMD* md, KXGMO* gmo,
                KXLONG buffer_length, void* buffer, KXLONG* data_length,
                KXLONG* cc, KXLONG* rc);

// Keeps the messages a GETP reply sent ahead, moving them out of `reply`.
// `sent` is when the request left: each deadline counts from then, so it is
// never later than the queue manager's.
void keep_ahead(Connection& c, KXLONG hobj, wire::GetAheadReply& reply,
                Clock::time_point sent);

}  // namespace kx::lib

#endif  // KX_LIB_AHEAD_H
