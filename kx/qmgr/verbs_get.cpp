// KXGET, with the messages a GETP sends ahead, and the SETTLE that says
// which of those were taken (docs/kx-interface.md): the get's checks, its
// wait, and what delivering a message does to its queue.
#include "core_internal.h"

namespace kx::qmgr {

// The checks of a get request that need no message: 0 or the reason code.
KXLONG Core::check_get(const Handle& h, const wire::GetRequest& req) {
  const KXGMO& gmo = req.gmo;
  int32_t opt = gmo.Options;
  if (!valid_md(req.md)) return KXRC_MD_ERROR;
  if (std::memcmp(gmo.Structid, KXGMO_STRUC_ID, 4) != 0 || gmo.Version < 1) {
    return KXRC_GMO_ERROR;
  }
  bool browse_first = (opt & KXGMO_BROWSE_FIRST) != 0;
  bool browse_next = (opt & KXGMO_BROWSE_NEXT) != 0;
  bool browse = browse_first || browse_next;
  bool syncpoint = (opt & KXGMO_SYNCPOINT) != 0;
  if ((opt & ~kGetKnownBits) != 0 || (browse_first && browse_next) ||
      (syncpoint && (opt & KXGMO_NO_SYNCPOINT) != 0) || (browse && syncpoint)) {
    return KXRC_OPTIONS_ERROR;
  }
  if ((opt & KXGMO_WAIT) != 0 && gmo.WaitInterval < KX_WAIT_UNLIMITED) {
    return KXRC_WAIT_INTERVAL_ERROR;
  }
  if (browse && (h.options & KXOO_BROWSE) == 0) {
    return KXRC_NOT_OPEN_FOR_BROWSE;
  }
  if (!browse && (h.options & kOpenInputBits) == 0) {
    return KXRC_NOT_OPEN_FOR_INPUT;
  }
  return 0;
}

// Finds the message a get takes, waiting for one when the get asks to.
// Returns 0 with *found set, a reason code, or kSessionBroken.
KXLONG Core::wait_for_message(Session& s, StateLock& lock, Handle& h,
                              const wire::GetRequest& req,
                              Queue::Iterator* found) {
  const KXGMO& gmo = req.gmo;
  int32_t opt = gmo.Options;
  bool wait = (opt & KXGMO_WAIT) != 0;
  bool unlimited = gmo.WaitInterval == KX_WAIT_UNLIMITED;
  bool fail_if_quiescing = (opt & KXGMO_FAIL_IF_QUIESCING) != 0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(wait ? gmo.WaitInterval : 0);
  std::shared_ptr<Queue> q = h.queue;
  for (;;) {
    if (s.broken) return kSessionBroken;
    if (q->deleted) return KXRC_Q_DELETED;
    if (fail_if_quiescing && quiescing_) return KXRC_Q_MGR_QUIESCING;
    if (!q->def.get_enabled) return KXRC_GET_INHIBITED;
    if (find_message(*q, h, req.md, (opt & KXGMO_BROWSE_FIRST) != 0,
                     (opt & KXGMO_BROWSE_NEXT) != 0, found)) {
      return 0;
    }
    if (!wait || (!unlimited && std::chrono::steady_clock::now() >= deadline)) {
      return KXRC_NO_MSG_AVAILABLE;
    }
    // Puts, commits, backouts, inhibits, deletion, quiescing and a broken
    // session all notify this condition variable.
    s.waiting_on = q;
    if (unlimited) {
      q->changed.wait(lock);
    } else {
      q->changed.wait_until(lock, deadline);
    }
    s.waiting_on.reset();
  }
}

bool Core::get(Session& s, const wire::GetRequest& req, wire::GetReply* reply,
               std::string* data, const wire::GetAheadRequest* limits,
               std::vector<wire::AheadMessage>* ahead) {
  StateLock lock(mutex_);
  reply->md = req.md;
  reply->gmo = req.gmo;
  reply->cc = KXCC_FAILED;
  reply->data_length = 0;
  reply->data = std::string_view();
  Handle* handle = find_handle(s, req.hobj);
  if (handle == nullptr) {
    reply->rc = KXRC_HOBJ_ERROR;
    return true;
  }
  Handle& h = *handle;
  h.lent.clear();  // a get without a settle first: nothing was taken
  reply->rc = check_get(h, req);
  if (reply->rc != 0) return true;
  Queue::Iterator found;
  KXLONG rc = wait_for_message(s, lock, h, req, &found);
  if (rc == kSessionBroken) return false;
  reply->rc = rc;
  if (rc != 0) return true;
  deliver(s, h, req, found, reply, data);
  if (limits != nullptr && ahead != nullptr) {
    lend_ahead(h, req, *reply, *limits, ahead);
  }
  return true;
}

bool Core::settle(Session& s, const wire::SettleRequest& req) {
  StateLock lock(mutex_);
  Handle* h = find_handle(s, req.hobj);
  if (h == nullptr) return false;
  if (static_cast<size_t>(req.taken) > h->lent.size()) return false;
  Queue& q = *h->queue;
  for (size_t i = 0; i < static_cast<size_t>(req.taken); ++i) {
    // An expired message may have been purged meanwhile.
    auto it = q.messages.find(h->lent[i]);
    if (it != q.messages.end()) {
      q.erase(it);
      q.count_get(now_ms());
    }
  }
  h->lent.clear();
  return true;
}

// Fills a get's reply from the message `m` of the queue `q`: its data (up
// to the buffer's length, into *data), descriptor, time left and the
// queue's name. Returns whether the get takes the message: false when it
// was truncated and the get does not accept that.
bool Core::fill_get_reply(const Queue& q, const StoredMessage& m,
                          const wire::GetRequest& req, wire::GetReply* reply,
                          std::string* data) {
  size_t length = m.data.size();
  size_t room = static_cast<size_t>(req.buffer_length);
  bool truncated = length > room;
  bool accept = (req.gmo.Options & KXGMO_ACCEPT_TRUNCATED_MSG) != 0;
  data->assign(m.data, 0, truncated ? room : length);
  reply->data = *data;
  reply->data_length = static_cast<int32_t>(length);
  reply->md = m.md;
  if (m.expires_at_ms >= 0) {
    int64_t left = (m.expires_at_ms - now_ms() + 99) / 100;
    reply->md.Expiry = static_cast<int32_t>(left < 1 ? 1 : left);
  }
  names::to_field(q.def.name, reply->gmo.ResolvedQName, KX_NAME_LENGTH, ' ');
  reply->cc = truncated ? KXCC_WARNING : KXCC_OK;
  reply->rc = truncated ? (accept ? KXRC_TRUNCATED_MSG_ACCEPTED
                                  : KXRC_TRUNCATED_MSG_FAILED)
                        : KXRC_NONE;
  return !truncated || accept;
}

// A get in a unit of work takes the message at `found` off the queue into
// the session's unit of work; it holds its place in the queue's depth
// until the commit or the backout.
void Core::get_in_unit_of_work(Session& s, const std::shared_ptr<Queue>& q,
                               Queue::Iterator found) {
  q->uncommitted++;
  MessageKey key = found->first;
  StoredMessage taken = std::move(found->second);
  q->erase(found);
  s.gets.push_back({q, key, std::move(taken)});
}

// A get outside a unit of work removes the message at `found`, from the
// store first when it is persistent. When the store fails the message
// stays, and *reply says KXRC_UNEXPECTED_ERROR with no data.
void Core::remove_delivered(Queue& q, Queue::Iterator found,
                            wire::GetReply* reply) {
  if (found->second.persistent) {
    MessageBatch batch;
    batch.deletes.push_back(found->second.seq);
    Status st = store_->apply(batch);
    if (!st.ok()) {
      log_failure("could not remove a persistent message of " + q.def.name, st);
      reply->cc = KXCC_FAILED;
      reply->rc = KXRC_UNEXPECTED_ERROR;
      reply->data = std::string_view();
      reply->data_length = 0;
      return;
    }
  }
  q.erase(found);
  q.count_get(now_ms());
}

// Hands the message at `found` to a get: fills the reply, then removes the
// message, takes it into the unit of work, or moves the browse cursor.
void Core::deliver(Session& s, Handle& h, const wire::GetRequest& req,
                   Queue::Iterator found, wire::GetReply* reply,
                   std::string* data) {
  int32_t opt = req.gmo.Options;
  if (!fill_get_reply(*h.queue, found->second, req, reply, data)) {
    return;  // the message stays where it is
  }
  if ((opt & (KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT)) != 0) {
    h.has_cursor = true;
    h.cursor = found->first;
    return;
  }
  if ((opt & KXGMO_SYNCPOINT) != 0) {
    get_in_unit_of_work(s, h.queue, found);
    return;
  }
  remove_delivered(*h.queue, found, reply);
}

}  // namespace kx::qmgr
