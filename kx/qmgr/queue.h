// A queue: its definition, its messages in the order gets take them, and
// its counts of handles and uncommitted work. Everything of it is guarded
// by the state lock.
#ifndef KX_QMGR_QUEUE_H
#define KX_QMGR_QUEUE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "command/admin.h"
#include "common/locks.h"
#include "kx/kx.h"
#include "security/principal.h"
#include "state_lock.h"

namespace kx::qmgr {

// Messages on a queue are ordered by priority (highest first), then arrival.
using MessageKey = std::pair<int, int64_t>;  // (9 - priority, seq)

struct StoredMessage {
  KXMD md;
  std::string data;
  int64_t seq = 0;
  int64_t expires_at_ms = -1;  // wall clock; -1 never
  bool persistent = false;
  int64_t put_ms = 0;  // wall clock: when it was put (its age)
  // Who put it (command/admin.h, Message::requester); never stored.
  security::PrincipalRef origin;
};

inline int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Queue {
  admin::QueueDefinition def GUARDED_BY(state_lock);
  std::map<MessageKey, StoredMessage> messages GUARDED_BY(state_lock);
  // Puts and gets of open units of work.
  int32_t uncommitted GUARDED_BY(state_lock) = 0;
  int32_t open_input GUARDED_BY(state_lock) = 0;
  int32_t open_output GUARDED_BY(state_lock) = 0;
  int32_t open_handles GUARDED_BY(state_lock) = 0;
  // An exclusive-input handle is open.
  bool exclusive GUARDED_BY(state_lock) = false;
  bool deleted GUARDED_BY(state_lock) = false;
  // A message arrived, or the queue's state changed under a waiting get.
  CondVar changed;
  // Of the command queue: requests that the connections that put them are
  // to run (command/admin.h); the command server's thread waits on
  // `unclaimed` for a message beyond them.
  int32_t claimed GUARDED_BY(state_lock) = 0;
  CondVar unclaimed;
  // Messages that expire, by expiry time, so expiry costs nothing on
  // queues without such messages.
  std::set<std::pair<int64_t, MessageKey>> expiries GUARDED_BY(state_lock);
  // What DISPLAY QSTATUS and QSTATS show of the traffic (command/admin.h):
  // plain counts, kept under the lock the put or get holds anyway. Times
  // are wall-clock milliseconds, 0 for never.
  int64_t last_put_ms GUARDED_BY(state_lock) = 0;
  int64_t last_get_ms GUARDED_BY(state_lock) = 0;
  int64_t put_count GUARDED_BY(state_lock) = 0;
  int64_t got_count GUARDED_BY(state_lock) = 0;
  int32_t high_depth GUARDED_BY(state_lock) = 0;
  int64_t stats_since_ms GUARDED_BY(state_lock) = wall_clock_ms();

  int32_t depth() const REQUIRES(state_lock) {
    return static_cast<int32_t>(messages.size()) + uncommitted;
  }
  // After the depth grew: the highest depth is kept.
  void note_depth() REQUIRES(state_lock) {
    const int32_t now = depth();
    if (now > high_depth) high_depth = now;
  }
  // A message was put (made visible, or committed), at `now_ms`.
  void count_put(int64_t now_ms) REQUIRES(state_lock) {
    ++put_count;
    last_put_ms = now_ms;
    note_depth();
  }
  // A message was taken for good by a get.
  void count_get(int64_t now_ms) REQUIRES(state_lock) {
    ++got_count;
    last_get_ms = now_ms;
  }
  using Iterator = std::map<MessageKey, StoredMessage>::iterator;
  void add(const MessageKey& key, StoredMessage&& m) REQUIRES(state_lock) {
    if (m.expires_at_ms >= 0) expiries.emplace(m.expires_at_ms, key);
    messages.emplace(key, std::move(m));
    if (has_unclaimed()) unclaimed.notify_all();
  }
  bool has_unclaimed() const REQUIRES(state_lock) {
    return messages.size() > static_cast<size_t>(claimed);
  }
  Iterator erase(Iterator it) REQUIRES(state_lock) {
    if (it->second.expires_at_ms >= 0) {
      expiries.erase({it->second.expires_at_ms, it->first});
    }
    return messages.erase(it);
  }
  void clear() REQUIRES(state_lock) {
    messages.clear();
    expiries.clear();
  }
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_QUEUE_H
