// KXPUT (docs/kx-interface.md): its checks, the descriptor the queue manager
// completes, and the three ways a message goes onto its queue: into the
// unit of work, stored durably in a shared transaction, or at once.
#include <optional>

#include "command/server.h"
#include "core_internal.h"

namespace kx::qmgr {

// A persistent put outside a unit of work: stored in a transaction shared
// with every other put and commit waiting at the same time, without the
// state lock, then made visible. Until then it holds its place in the
// queue's depth, so the queue cannot be deleted, cleared or overfilled
// meanwhile.
struct Core::DurablePut {
  DurablePut(const std::shared_ptr<Queue>& queue, StoredMessage&& message)
      REQUIRES(state_lock)
      : q(queue), m(std::move(message)), row(row_of(*q, m)) {
    batch.inserts.push_back(&row);
    q->uncommitted++;
    q->note_depth();
  }
  DurablePut(const DurablePut&) = delete;
  DurablePut& operator=(const DurablePut&) = delete;

  // Called by whichever put or commit committed the transaction, under the
  // state lock (the store's publish lock), for every put of the
  // transaction at once.
  void publish(bool ok) REQUIRES(state_lock) {
    stored = ok;
    q->uncommitted--;
    if (!ok || q->deleted) return;
    MessageKey key{9 - m.md.Priority, m.seq};
    if (claim) q->claimed++;  // before add: nobody else is woken for it
    const int64_t put_ms = m.put_ms;
    try {
      q->add(key, std::move(m));
      q->count_put(put_ms);
    } catch (const std::bad_alloc&) {
      if (claim) q->claimed--;
      stored = false;  // stored, yet not on the queue until a restart
      return;
    }
    claimed = claim;
    q->changed.notify_all();
  }

  const std::shared_ptr<Queue> q;
  StoredMessage m;
  const StoredRow row;
  MessageBatch batch;
  bool claim = false;    // a request its putter's thread is to run
  bool stored = false;   // written by publish, read once apply_grouped returns
  bool claimed = false;  // likewise: the request is claimed
};

// Stores a DurablePut the session made under the state lock, and counts
// the request it claimed, if any, as the session's to run. Returns 0, or
// KXRC_UNEXPECTED_ERROR when the store failed (nothing was put).
KXLONG Core::store_durably(Session& s, DurablePut* put) {
  std::function<void(bool)> publish = [put](bool ok) {
    state_lock_is_held();  // Store::apply_grouped holds it as publish lock
    put->publish(ok);
  };
  Status st = store_->apply_grouped(put->batch, s.id, &publish);
  if (put->claimed) s.claimed_requests++;
  if (!put->stored) {
    log_failure(
        "could not store a persistent message for " + put->row.queue,
        st.ok() ? Status::error(KXRC_UNEXPECTED_ERROR, "out of memory") : st);
    return KXRC_UNEXPECTED_ERROR;
  }
  return 0;
}

// The checks of a put request on the handle `h`, before any message is
// made: 0 or the reason code. On 0, *persistent and *priority say what the
// message is to be (Core::check_put).
KXLONG Core::check_put_request(const Handle& h, const wire::PutRequest& req,
                               bool* persistent, int32_t* priority) {
  const KXPMO& pmo = req.pmo;
  if (std::memcmp(pmo.Structid, KXPMO_STRUC_ID, 4) != 0 || pmo.Version < 1) {
    return KXRC_PMO_ERROR;
  }
  if ((pmo.Options & ~kPutKnownBits) != 0 ||
      ((pmo.Options & KXPMO_SYNCPOINT) != 0 &&
       (pmo.Options & KXPMO_NO_SYNCPOINT) != 0)) {
    return KXRC_OPTIONS_ERROR;
  }
  if ((h.options & KXOO_OUTPUT) == 0) return KXRC_NOT_OPEN_FOR_OUTPUT;
  if ((pmo.Options & KXPMO_FAIL_IF_QUIESCING) != 0 && quiescing_) {
    return KXRC_Q_MGR_QUIESCING;
  }
  return check_put(*h.queue, req.md, req.data.size(), persistent, priority);
}

// What the queue manager fills in of a put's descriptor under the lock: a
// new message id when the putter gave none, and the queue manager of a
// reply queue named without one (the context is filled before the lock).
void Core::complete_descriptor(KXMD* md) {
  if (all_zero(md->MsgId, KX_MSG_ID_LENGTH)) new_msg_id(md->MsgId);
  // A reply queue without a queue manager is one of ours.
  if (!names::from_field(md->ReplyToQ, KX_NAME_LENGTH).empty() &&
      names::from_field(md->ReplyToQMgr, KX_NAME_LENGTH).empty()) {
    names::to_field(name_, md->ReplyToQMgr, KX_NAME_LENGTH, ' ');
  }
}

// A put in the session's unit of work: it holds its place in the queue's
// depth until the commit or the backout.
void Core::put_in_unit_of_work(Session& s, const std::shared_ptr<Queue>& q,
                               StoredMessage&& m) {
  q->uncommitted++;
  q->note_depth();
  s.puts.push_back({q, std::move(m)});
}

// A put outside a unit of work that needs no durable store: the message is
// on the queue on return. `claim`: the session's thread runs the request
// (a put to the command queue). Returns 0, or insert_message's reason code
// (the claim then given back).
KXLONG Core::put_at_once(Session& s, const std::shared_ptr<Queue>& q,
                         StoredMessage&& m, bool claim) {
  // Claimed before the insert, so that nobody else is woken for it, and
  // by the session too: should the insert throw, the connection ends and
  // end_session gives the claim back.
  if (claim) {
    q->claimed++;
    s.claimed_requests++;
  }
  KXLONG rc = insert_message(q, std::move(m));
  if (claim && rc != 0) {
    q->claimed--;
    s.claimed_requests--;
  }
  return rc;
}

// The fields of a successful put's reply: where the message went.
void Core::fill_put_resolution(const std::string& queue_name,
                               wire::PutReply* reply) {
  names::to_field(queue_name, reply->pmo.ResolvedQName, KX_NAME_LENGTH, ' ');
  names::to_field(name_, reply->pmo.ResolvedQMgrName, KX_NAME_LENGTH, ' ');
  reply->cc = KXCC_OK;
  reply->rc = KXRC_NONE;
}

wire::PutReply Core::put(Session& s, const wire::PutRequest& req) {
  // What needs no lock is done before it: the put's context (the session's
  // own fields and the time) and the copy of its data, which for a large
  // message would otherwise hold up every other connection's verbs.
  KXMD md = req.md;
  fill_context(s, &md);
  std::string data(req.data);
  StateLock lock(mutex_);
  wire::PutReply reply;
  reply.md = req.md;
  reply.pmo = req.pmo;
  reply.cc = KXCC_FAILED;
  const Handle* h = find_handle(s, req.hobj);
  bool persistent = false;
  int32_t priority = 0;
  reply.rc = h == nullptr ? KXRC_HOBJ_ERROR
                          : check_put_request(*h, req, &persistent, &priority);
  if (reply.rc != 0) return reply;
  reply.md = md;
  complete_descriptor(&reply.md);
  StoredMessage m =
      make_message(reply.md, std::move(data), persistent, priority);
  m.origin = s.principal;
  std::shared_ptr<Queue> q = h->queue;
  // The reply is filled from copies: a durable put is stored without the
  // state lock.
  const std::string queue_name = q->def.name;
  // A request to the command queue outside a unit of work is run by this
  // connection's thread once the put is answered (command/admin.h).
  const bool claim = queue_name == command::kCommandQueue;
  KXLONG rc = 0;
  std::optional<DurablePut> durable;
  if ((req.pmo.Options & KXPMO_SYNCPOINT) != 0) {
    put_in_unit_of_work(s, q, std::move(m));
  } else if (m.persistent) {
    durable.emplace(q, std::move(m));
    durable->claim = claim;
  } else {
    rc = put_at_once(s, q, std::move(m), claim);
  }
  lock.unlock();
  if (durable) rc = store_durably(s, &*durable);
  reply.rc = rc;
  if (rc == 0) fill_put_resolution(queue_name, &reply);
  return reply;
}

}  // namespace kx::qmgr
