// A session: what a connection holds from its CONN on: its handles (with
// the messages sent ahead on them), its unit of work, and whether it broke.
#ifndef KX_QMGR_SESSION_H
#define KX_QMGR_SESSION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command/admin.h"
#include "kx/kx.h"
#include "queue.h"
#include "security/principal.h"
#include "state_lock.h"

namespace kx::qmgr {

struct Handle {
  std::shared_ptr<Queue> queue;
  int32_t options = 0;
  bool creator = false;  // opened the model queue that made this queue
  bool has_cursor = false;
  MessageKey cursor{0, 0};
  // Messages sent ahead to the client (GETP) and not yet settled, in the
  // order it delivers them. They stay on the queue until SETTLE says they
  // were taken.
  std::vector<MessageKey> lent;
};

// One connection's state. Its connection's thread owns it and calls every
// verb with it, but it is not only that thread's: the group-commit leader
// (any connection's thread) publishes the unit of work of every commit in
// its transaction, and a watcher or the server breaks the session while
// its thread waits in a get. So what those touch, and everything the verbs
// change, is under the state lock. Only the identity (id, user, program)
// and `connected` are the connection's own thread's alone: written by the
// server before the first verb and by the verbs that thread calls, read by
// nobody else. The principal is the same: set by the server when it has
// decided who the peer is, before KXCONN is served; a session without one
// cannot connect; `transport` likewise. `claimed_requests` likewise is its
// own thread's alone. The exception is DISPLAY CONN (Core::connections):
// while a session is connected, the Core's list of connected sessions
// holds it, and that display reads its identity, principal and transport
// under the state lock; they are written only before KXCONN adds it to the
// list (under that lock) or after KXDISC took it out.
struct Session {
  uint64_t id = 0;
  std::string user;                  // UserIdentifier of its puts
  std::string program;               // PutApplName of its puts
  security::PrincipalRef principal;  // its rights; shared with its puts
  admin::Transport transport = admin::Transport::bindings;
  // Set by each KXCONN: the id DISPLAY CONN shows, and when.
  uint64_t connection_id = 0;
  int64_t connected_ms = 0;
  std::map<int32_t, Handle> handles GUARDED_BY(state_lock);
  struct PendingPut {
    std::shared_ptr<Queue> queue;
    StoredMessage message;
  };
  struct PendingGet {
    std::shared_ptr<Queue> queue;
    MessageKey key;
    StoredMessage message;
  };
  // The unit of work.
  std::vector<PendingPut> puts GUARDED_BY(state_lock);
  std::vector<PendingGet> gets GUARDED_BY(state_lock);
  bool connected = false;
  // Requests this session's puts claimed on the command queue and its
  // thread has yet to run (command/admin.h).
  int32_t claimed_requests = 0;
  // The peer is gone or was cut off.
  bool broken GUARDED_BY(state_lock) = false;
  // The queue of a waiting get.
  std::shared_ptr<Queue> waiting_on GUARDED_BY(state_lock);
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_SESSION_H
