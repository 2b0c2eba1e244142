// Units of work: what a commit stores, publishing it, backing out, and the
// end of a session.
#include "core_internal.h"

namespace kx::qmgr {

// The store changes of a session's unit of work: its persistent puts
// (rows in *rows, which the batch points into) and the removal of its
// persistent gets.
MessageBatch Core::commit_batch(const Session& s,
                                std::vector<StoredRow>* rows) {
  rows->clear();
  rows->reserve(s.puts.size());
  MessageBatch batch;
  for (const auto& p : s.puts) {
    if (!p.message.persistent || p.queue->deleted) continue;
    rows->push_back(row_of(*p.queue, p.message));
  }
  for (const StoredRow& row : *rows) batch.inserts.push_back(&row);
  for (const auto& g : s.gets) {
    if (g.message.persistent) batch.deletes.push_back(g.message.seq);
  }
  return batch;
}

// Makes a stored unit of work final: its puts visible, its gets gone.
void Core::finish_commit(Session& s) {
  const int64_t now = s.puts.empty() && s.gets.empty() ? 0 : now_ms();
  for (auto& p : s.puts) {
    p.queue->uncommitted--;
    if (p.queue->deleted) continue;
    MessageKey key{9 - p.message.md.Priority, p.message.seq};
    p.queue->add(key, std::move(p.message));
    p.queue->count_put(now);
    p.queue->changed.notify_all();
  }
  for (auto& g : s.gets) {
    g.queue->uncommitted--;
    g.queue->count_get(now);
  }
  s.puts.clear();
  s.gets.clear();
}

bool Core::commit_locked(Session& s) {
  std::vector<StoredRow> rows;
  MessageBatch batch = commit_batch(s, &rows);
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure("could not commit a unit of work to the store; backed out", st);
    backout_locked(s);
    return false;
  }
  finish_commit(s);
  return true;
}

void Core::backout_locked(Session& s) {
  MessageBatch batch;
  for (auto& p : s.puts) p.queue->uncommitted--;
  for (auto& g : s.gets) {
    g.queue->uncommitted--;
    if (g.queue->deleted) continue;
    g.message.md.BackoutCount++;
    if (g.message.persistent) {
      batch.descriptor_updates.emplace_back(g.message.seq, &g.message.md);
    }
  }
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure(
        "could not store raised backout counts; they are lost at restart", st);
  }
  for (auto& g : s.gets) {
    if (g.queue->deleted) continue;
    g.queue->add(g.key, std::move(g.message));
    g.queue->changed.notify_all();
  }
  s.puts.clear();
  s.gets.clear();
}

// KXCMIT: the unit of work is stored in a transaction shared with every
// other commit and persistent put waiting at the same time, without the
// state lock. Meanwhile its puts and gets stay counted in their queues'
// depths (so those queues cannot be deleted or cleared). The session is
// not this thread's alone meanwhile: whichever caller commits the
// transaction, perhaps another connection's thread, publishes this unit of
// work (finish_commit or backout_locked on this session) under the state
// lock, and break_session may mark it broken. So this thread does not touch
// the session until the lock is held again; what it reads afterwards
// (`stored`) was written before the store woke it.
wire::StatusReply Core::commit(Session& s) {
  StateLock lock(mutex_);
  std::vector<StoredRow> rows;
  MessageBatch batch = commit_batch(s, &rows);
  if (batch.empty()) {
    finish_commit(s);
    return status(KXCC_OK, KXRC_NONE);
  }
  bool stored = false;
  // Runs under the state lock, for every commit of the transaction at once.
  std::function<void(bool)> publish = [&](bool ok) {
    state_lock_is_held();  // Store::apply_grouped holds it as publish lock
    stored = ok;
    if (ok) {
      finish_commit(s);
    } else {
      backout_locked(s);
    }
  };
  lock.unlock();
  Status st = store_->apply_grouped(batch, s.id, &publish);
  if (!stored) {
    log_failure("could not commit a unit of work to the store; backed out", st);
    return failed(KXRC_UNEXPECTED_ERROR);
  }
  return status(KXCC_OK, KXRC_NONE);
}

wire::StatusReply Core::backout(Session& s) {
  StateLock lock(mutex_);
  backout_locked(s);
  return status(KXCC_OK, KXRC_NONE);
}

void Core::end_session(Session& s, bool commit) {
  StateLock lock(mutex_);
  if (commit) {
    commit_locked(s);
  } else {
    backout_locked(s);
  }
  for (auto& entry : s.handles) release_handle(entry.second);
  s.handles.clear();
  release_claims(s);
  s.connected = false;
  connected_.erase(s.connection_id);
}

}  // namespace kx::qmgr
