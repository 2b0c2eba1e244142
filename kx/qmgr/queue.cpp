// Queues and their messages: lookup, the checks and making of a put,
// expiry, matching a get's selection, and what of a queue is stored.
#include "core_internal.h"

namespace kx::qmgr {

// Null when no queue has the name. The shared pointer keeps a queue's object alive for its holders
// after remove_queue takes it out of the map, which is why check_put looks at the deleted flag.
std::shared_ptr<Queue> Core::find(const std::string& name) {
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second;
}

void Core::remove_queue(const std::shared_ptr<Queue>& q) {
  q->deleted = true;
  q->clear();
  auto it = queues_.find(q->def.name);
  // The map may by now hold another queue under this name; comparing the pointers keeps that one
  // in place.
  if (it != queues_.end() && it->second == q) queues_.erase(it);
  if (q->def.temporary_dynamic && q->def.made_by) {
    // Its maker may make another.
    auto made = dynamic_made_.find(security::user_key(*q->def.made_by));
    // The count is per maker, and an entry that reaches zero is dropped, so the map doesn't keep
    // users who have no such queue left.
    if (made != dynamic_made_.end() && --made->second == 0) {
      dynamic_made_.erase(made);
    }
  }
  q->changed.notify_all();
}

// Walks expiries from the earliest time and stops at the first one still ahead. Messages leave
// memory first, and the rows of persistent ones are then deleted in a single batch; if that fails,
// the messages stay gone from memory.
void Core::purge_expired(Queue& q) {
  if (q.expiries.empty()) return;
  int64_t now = now_ms();
  MessageBatch batch;
  while (!q.expiries.empty() && q.expiries.begin()->first <= now) {
    auto it = q.messages.find(q.expiries.begin()->second);
    // An expiry entry can outlast its message; it is dropped here, or the loop would meet it again
    // without end.
    if (it == q.messages.end()) {
      q.expiries.erase(q.expiries.begin());
      continue;
    }
    if (it->second.persistent) batch.deletes.push_back(it->second.seq);
    q.erase(it);
  }
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure("could not remove expired messages of " + q.def.name +
                    " from the store; they are removed at the next restart",
                st);
  }
}

KXLONG Core::check_put(const Queue& q, const KXMD& md, size_t length,
                       bool* persistent, int32_t* priority) {
  if (q.deleted) return KXRC_Q_DELETED;
  if (!valid_md(md)) return KXRC_MD_ERROR;
  if (md.Priority < -1 || md.Priority > 9) return KXRC_MD_ERROR;
  if (md.Persistence < 0 || md.Persistence > 2) return KXRC_MD_ERROR;
  if (md.Expiry == 0 || md.Expiry < -1) return KXRC_MD_ERROR;
  if (q.def.type != QueueType::local) return KXRC_OBJECT_TYPE_ERROR;
  if (!q.def.put_enabled) return KXRC_PUT_INHIBITED;
  if (length > static_cast<size_t>(q.def.max_msg_length)) {
    return KXRC_MSG_TOO_BIG_FOR_Q;
  }
  // With max_depth 5, a put at depth 4 is accepted and the next, at depth 5, is refused.
  if (q.depth() >= q.def.max_depth) return KXRC_Q_FULL;
  *persistent = md.Persistence == KXPER_AS_QUEUE_DEFAULT
                    ? q.def.default_persistent
                    : md.Persistence == KXPER_PERSISTENT;
  // Tests the resolved value, so a put that merely inherits a persistent queue default is refused
  // too.
  if (*persistent && q.def.temporary_dynamic) {
    return KXRC_PERSISTENT_NOT_ALLOWED;
  }
  *priority = md.Priority == KX_PRIORITY_AS_QUEUE_DEFAULT
                  ? q.def.default_priority
                  : md.Priority;
  return 0;
}

StoredMessage Core::make_message(const KXMD& md, std::string data,
                                 bool persistent, int32_t priority) {
  StoredMessage m;
  m.md = md;
  // The resolved priority and persistence replace any "as queue default" value, so insert_message
  // can build its key and row from the message alone.
  m.md.Priority = priority;
  m.md.Persistence = persistent ? KXPER_PERSISTENT : KXPER_NOT_PERSISTENT;
  m.data = std::move(data);
  m.seq = next_seq_++;
  m.persistent = persistent;
  m.put_ms = now_ms();
  // Expiry counts tenths of a second: 50 on a message put at 1000 ms gives 1000 + 5000 = 6000. The
  // LL makes the product 64 bits wide.
  m.expires_at_ms =
      md.Expiry == KX_EXPIRY_UNLIMITED ? -1 : m.put_ms + md.Expiry * 100LL;
  return m;
}

// Makes a message visible on its queue (storing it first when persistent)
// and wakes a waiting get. Returns 0 or KXRC_UNEXPECTED_ERROR when the
// store failed (the message is then not put).
KXLONG Core::insert_message(const std::shared_ptr<Queue>& q,
                            StoredMessage&& m) {
  if (m.persistent) {
    StoredRow row;
    row.seq = m.seq;
    row.queue = q->def.name;
    row.md = m.md;
    row.data = m.data;
    row.expires_at_ms = m.expires_at_ms;
    MessageBatch batch;
    batch.inserts.push_back(&row);
    Status st = store_->apply(batch);
    if (!st.ok()) {
      log_failure("could not store a persistent message for " + q->def.name,
                  st);
      return KXRC_UNEXPECTED_ERROR;
    }
  }
  // Priority 9 becomes 0 and priority 0 becomes 9, so ascending keys run from the highest priority
  // down, and by sequence number within one priority.
  MessageKey key{9 - m.md.Priority, m.seq};
  // Copied out because the next line moves the message away.
  const int64_t put_ms = m.put_ms;
  q->add(key, std::move(m));
  q->count_put(put_ms);
  q->changed.notify_all();
  return 0;
}

StoredRow Core::row_of(const Queue& q, const StoredMessage& m) {
  StoredRow row;
  row.seq = m.seq;
  row.queue = q.def.name;
  row.md = m.md;
  row.data = m.data;
  row.expires_at_ms = m.expires_at_ms;
  return row;
}

// The stored messages of a queue: its persistent messages (gets and puts of
// open units of work keep a queue from being cleared or deleted).
std::vector<int64_t> Core::persistent_seqs(const Queue& q) {
  std::vector<int64_t> seqs;
  for (const auto& entry : q.messages) {
    if (entry.second.persistent) seqs.push_back(entry.second.seq);
  }
  return seqs;
}

// An all-zero id in the selection matches any message; when both ids are given, both must match.
// The cursor is only read here, not advanced.
bool Core::find_message(Queue& q, const Handle& h, const KXMD& match,
                        bool browse_first, bool browse_next,
                        std::map<MessageKey, StoredMessage>::iterator* out) {
  purge_expired(q);
  bool by_id = !all_zero(match.MsgId, KX_MSG_ID_LENGTH);
  bool by_correl = !all_zero(match.CorrelId, KX_CORREL_ID_LENGTH);
  auto it = q.messages.begin();
  if (browse_next && !browse_first && h.has_cursor) {
    // upper_bound needs no message at the cursor, so browsing carries on even if that one has
    // since been removed. A message whose key sorts before the cursor is passed over until
    // browsing starts afresh.
    it = q.messages.upper_bound(h.cursor);
  }
  for (; it != q.messages.end(); ++it) {
    const KXMD& md = it->second.md;
    if (by_id && std::memcmp(md.MsgId, match.MsgId, KX_MSG_ID_LENGTH) != 0) {
      continue;
    }
    if (by_correl &&
        std::memcmp(md.CorrelId, match.CorrelId, KX_CORREL_ID_LENGTH) != 0) {
      continue;
    }
    *out = it;
    return true;
  }
  return false;
}

}  // namespace kx::qmgr
