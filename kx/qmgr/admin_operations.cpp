// The queue manager as the command server sees it (command/admin.h):
// definitions, status, attributes, and the command server's own messages.
#include <algorithm>

#include "command/server.h"
#include "core_internal.h"

namespace kx::qmgr {
namespace {

// delete_queue compares exactly seven characters of a name with this, so its length and that count
// must change together.
const char* const kSystemPrefix = "SYSTEM.";

// A star counts only as the last character, where it stands for any ending, even an empty one:
// "APP.*" compares four characters and so takes "APP." and "APP.IN" but not "APP". Elsewhere it is
// an ordinary character, and an empty pattern matches only an empty name.
bool matches_pattern(const std::string& name, const std::string& pattern) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') {
    return name.compare(0, pattern.size() - 1, pattern, 0,
                        pattern.size() - 1) == 0;
  }
  return name == pattern;
}

// Why an operation on queue `name` was refused: "queue NAME why".
Status refused(int32_t reason, const std::string& name, const char* why) {
  return Status::error(reason, "queue " + name + " " + why);
}

const char* const kOtherType = "is of the other queue type";
const char* const kInUseText = "is open or has uncommitted messages";

// The store's failure `st` of a change, as the operation reports it.
Status unstored(const std::string& what, const Status& st) {
  return Status::error(reasons::kStorage, st.context(what).text());
}

// Why a message could not be put to `queue`: the put verb's reason `rc`,
// "put to NAME: reason 2053 (queue full)".
Status not_put(const std::string& queue, KXLONG rc) {
  char reason[64];
  return Status::error(rc, "put to " + queue + ": reason " +
                               reasons::describe(rc, reason, sizeof reason));
}

}  // namespace

// The definition is copied out under the lock, so the caller's copy does not follow later changes.
// A null `out` makes this a plain test that the queue exists.
Status Core::find_queue(const std::string& name, QueueDefinition* out) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return refused(reasons::kNotFound, name, "not found");
  if (out != nullptr) *out = q->def;
  return Status();
}

std::vector<QueueDefinition> Core::list_queues(const std::string& pattern) {
  StateLock lock(mutex_);
  std::vector<QueueDefinition> v;
  for (const auto& entry : queues_) {
    if (matches_pattern(entry.first, pattern)) v.push_back(entry.second->def);
  }
  return v;
}

// `existing` is the queue about to be changed, or null for a new one. Zero is accepted for both
// limits; only negative values and those above the ceilings are refused.
Status Core::check_definition(const QueueDefinition& d, const Queue* existing) {
  if (!names::valid_name(d.name) || d.description.size() > 64 ||
      d.max_depth < 0 || d.max_depth > kMaxDepthLimit || d.max_msg_length < 0 ||
      d.max_msg_length > wire::kMaxMessageLength || d.default_priority < 0 ||
      d.default_priority > 9) {
    return refused(reasons::kOutOfRange, d.name, "has a value out of range");
  }
  // A local queue's limit cannot drop below what it already holds: with 10 messages, 10 is
  // accepted and 9 refused.
  if (existing != nullptr && existing->def.type == QueueType::local &&
      d.max_depth < existing->depth()) {
    return refused(reasons::kOutOfRange, d.name, "holds more than MAXDEPTH");
  }
  return Status();
}

// Fills in the fields a caller may not choose, then saves the definition. `existing` may be null
// only when `is_new` is true. Callers change the queue in memory only after this succeeds, so a
// failed save leaves the old definition in force.
Status Core::store_definition(QueueDefinition* d, bool is_new,
                              const Queue* existing) {
  std::string now = timestamp_text();
  d->created = is_new ? now : existing->def.created;
  d->altered = now;
  // Whatever the caller put here is overwritten: a new queue defined this way is not temporary,
  // and an existing one keeps its nature.
  d->temporary_dynamic = existing != nullptr && existing->def.temporary_dynamic;
  // It stays whose it was.
  d->made_by = d->temporary_dynamic ? existing->def.made_by : nullptr;
  // A temporary dynamic queue lives in memory only, so there is nothing to save; delete_queue
  // skips the store for the same reason.
  Status st = d->temporary_dynamic ? Status() : store_->save_queue(*d);
  if (!st.ok()) {
    log_failure("could not store the definition of " + d->name, st);
    return unstored("could not store the definition of " + d->name, st);
  }
  return Status();
}

// The values are checked before the queue's existence matters, so a bad value is reported even
// where the name is taken and `replace` is false.
Status Core::define_queue(const QueueDefinition& definition, bool replace) {
  StateLock lock(mutex_);
  auto q = find(definition.name);
  Status o = check_definition(definition, q.get());
  if (!o.ok()) return o;
  if (q) {
    if (q->def.type != definition.type) {
      return refused(reasons::kWrongType, definition.name, kOtherType);
    }
    if (!replace) {
      return refused(reasons::kAlreadyExists, definition.name, "exists");
    }
  }
  QueueDefinition d = definition;
  o = store_definition(&d, !q, q.get());
  if (!o.ok()) return o;
  if (q) {
    // Only the definition is replaced; the Queue object stays, with its messages, open handles and
    // counters. Waiters are woken to look again under the new definition.
    q->def = d;
    q->changed.notify_all();
  } else {
    auto created = std::make_shared<Queue>();
    created->def = d;
    queues_[d.name] = created;
  }
  return Status();
}

// The whole definition is replaced, not merged: a field the caller left at its default overwrites
// the queue's value. To change one attribute, start from the definition find_queue gives.
Status Core::alter_queue(const QueueDefinition& definition) {
  StateLock lock(mutex_);
  auto q = find(definition.name);
  if (!q) return refused(reasons::kNotFound, definition.name, "not found");
  if (q->def.type != definition.type) {
    return refused(reasons::kWrongType, definition.name, kOtherType);
  }
  Status o = check_definition(definition, q.get());
  if (!o.ok()) return o;
  QueueDefinition d = definition;
  o = store_definition(&d, false, q.get());
  if (!o.ok()) return o;
  q->def = d;
  q->changed.notify_all();
  return Status();
}

Status Core::delete_queue(const std::string& name, QueueType type, bool purge) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return refused(reasons::kNotFound, name, "not found");
  if (q->def.type != type) {
    return refused(reasons::kWrongType, name, kOtherType);
  }
  // A name shorter than the prefix compares unequal, so it passes. `purge` does not lift this
  // refusal.
  if (name.compare(0, 7, kSystemPrefix) == 0) {
    return refused(reasons::kSystemObject, name, "is a system queue");
  }
  if (q->open_handles > 0 || q->uncommitted > 0) {
    return refused(reasons::kInUse, name, kInUseText);
  }
  // Expired messages go first, so that a queue holding nothing else counts as empty and can be
  // deleted without `purge`.
  purge_expired(*q);
  if (!q->messages.empty() && !purge) {
    return refused(reasons::kNotEmpty, name, "holds messages");
  }
  // The definition and the sequence numbers of the persistent messages go to the store in one
  // call. The queue leaves memory only once that has succeeded.
  Status st = q->def.temporary_dynamic
                  ? Status()
                  : store_->delete_queue(name, persistent_seqs(*q));
  if (!st.ok()) {
    log_failure("could not delete the definition of " + name, st);
    return unstored("could not delete the definition of " + name, st);
  }
  remove_queue(q);
  return Status();
}

Status Core::clear_queue(const std::string& name) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return refused(reasons::kNotFound, name, "not found");
  if (q->def.type != QueueType::local) {
    return refused(reasons::kWrongType, name, kOtherType);
  }
  if (q->open_handles > 0 || q->uncommitted > 0) {
    return refused(reasons::kInUse, name, kInUseText);
  }
  // Only persistent messages have records to delete. The store comes first: if it fails, the
  // messages in memory stay as they were.
  MessageBatch batch;
  batch.deletes = persistent_seqs(*q);
  Status st = store_->apply(batch);
  if (!st.ok()) {
    log_failure("could not clear the stored messages of " + name, st);
    return unstored("could not clear the stored messages of " + name, st);
  }
  q->clear();
  return Status();
}

Status Core::queue_status(const std::string& name, admin::QueueStatus* out) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q) return refused(reasons::kNotFound, name, "not found");
  // Without this, the depth and the oldest age below could count messages that have already
  // expired.
  purge_expired(*q);
  if (out != nullptr) {
    out->name = q->def.name;
    out->current_depth = q->depth();
    out->open_input_count = q->open_input;
    out->open_output_count = q->open_output;
    // Zero means the queue is empty. Otherwise the age is in whole seconds, rounded down: a
    // message put 2500 ms ago gives 2. The lower bound of 0 covers a clock that was set back since
    // the put.
    const int64_t oldest = oldest_put_ms(*q);
    out->oldest_message_age =
        oldest == 0 ? 0 : std::max<int64_t>(0, (now_ms() - oldest) / 1000);
    out->last_put = timestamp_text(q->last_put_ms);
    out->last_get = timestamp_text(q->last_get_ms);
    out->uncommitted = q->uncommitted > 0;
  }
  return Status();
}

// Messages of one priority lie in the order they were put, so the oldest
// is the first of one of the priorities.
int64_t Core::oldest_put_ms(const Queue& q) {
  int64_t oldest = 0;
  for (int band = 0; band <= 9; ++band) {
    auto it = q.messages.lower_bound(MessageKey{band, 0});
    // When a band is empty, lower_bound lands on the next band's first message: with messages only
    // in bands 3 and 7, the search for 4 finds one of 7. It is skipped here and counted on its own
    // turn.
    if (it == q.messages.end() || it->first.first != band) continue;
    if (oldest == 0 || it->second.put_ms < oldest) oldest = it->second.put_ms;
  }
  return oldest;
}

Status Core::queue_statistics(const std::string& name, bool reset,
                              admin::QueueStatistics* out) {
  StateLock lock(mutex_);
  auto q = find(name);
  if (!q || q->def.type != QueueType::local) {
    return refused(reasons::kNotFound, name, "is not a local queue");
  }
  // One reading of the clock serves both the report and the reset, so the next interval starts
  // exactly where this one ends. Reporting and resetting under one lock also keeps a put or get
  // from falling between them.
  const int64_t now = now_ms();
  out->name = q->def.name;
  out->put_count = q->put_count;
  out->got_count = q->got_count;
  out->high_depth = q->high_depth;
  out->seconds_since_reset =
      std::max<int64_t>(0, (now - q->stats_since_ms) / 1000);
  if (reset) {
    q->put_count = 0;
    q->got_count = 0;
    // The messages still queued count towards the new interval, so its high depth starts at the
    // current depth, not at zero.
    q->high_depth = q->depth();
    q->stats_since_ms = now;
  }
  return Status();
}

std::vector<admin::ConnectionStatus> Core::connections() {
  StateLock lock(mutex_);
  std::vector<admin::ConnectionStatus> list;
  list.reserve(connected_.size());
  for (const auto& entry : connected_) {
    const Session& s = *entry.second;
    admin::ConnectionStatus c;
    c.id = entry.first;
    c.user = s.user;
    // A session without a principal keeps the default role and peer of ConnectionStatus.
    if (s.principal) {
      c.role = s.principal->role;
      c.peer = s.principal->peer;
    }
    c.transport = s.transport;
    c.connected = timestamp_text(s.connected_ms);
    c.application = s.program;
    // There is one entry for each handle, so a queue the session has opened twice is listed twice.
    for (const auto& handle : s.handles) {
      c.queues.push_back(
          {handle.second.queue->def.name, handle.second.options});
    }
    list.push_back(std::move(c));
  }
  return list;
}

admin::QueueManagerAttributes Core::attributes() {
  StateLock lock(mutex_);
  admin::QueueManagerAttributes a;
  a.name = name_;
  a.description = description_;
  a.tcp_port = tcp_port_;
  a.max_msg_length = wire::kMaxMessageLength;
  a.created = created_;
  a.altered = altered_;
  return a;
}

Status Core::set_description(const std::string& description) {
  StateLock lock(mutex_);
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
  if (description.size() > 64) {
    return Status::error(reasons::kOutOfRange,
                         "queue manager description longer than 64");
  }
  std::string now = timestamp_text();
  Status st = store_->save_attribute("description", description);
  if (st.ok()) st = store_->save_attribute("altered", now);
  if (!st.ok()) {
    log_failure("could not store the queue manager's description", st);
    return unstored("could not store the queue manager's description", st);
  }
  description_ = description;
  altered_ = now;
  return Status();
}

// Blocks until a message can be taken, and returns false only when the queue manager is stopping.
// Each wait releases the lock, so every turn of the loop checks for stopping and looks the queue
// up by name again: it may have been deleted or replaced meanwhile.
bool Core::take_next(const std::string& queue, admin::Message* out) {
  StateLock lock(mutex_);
  for (;;) {
    if (stopping_) return false;
    auto q = find(queue);
    if (!q) {
      no_queue_.wait(lock);
      continue;
    }
    purge_expired(*q);
    if (!q->messages.empty()) {
      take_first(*q, out);
      return true;
    }
    q->changed.wait(lock);
  }
}

// The caller holds the lock and has made sure the queue is not empty; begin() is not checked here.
void Core::take_first(Queue& q, admin::Message* out) {
  auto it = q.messages.begin();
  if (it->second.persistent) {
    MessageBatch batch;
    batch.deletes.push_back(it->second.seq);
    Status st = store_->apply(batch);
    if (!st.ok()) {
      log_failure("could not remove a request from " + q.def.name, st);
    }
  }
  out->descriptor = it->second.md;
  // The data and origin are moved, not copied, since the entry is erased next. Everything needed
  // from it must be read before the erase, which invalidates `it`.
  out->data = std::move(it->second.data);
  out->requester = std::move(it->second.origin);
  q.erase(it);
  q.count_get(now_ms());
}

// Takes nothing: it only reports that an unclaimed message was there. The lock is released on
// return, so another thread may get the message first, which is why try_take checks again.
bool Core::wait_unclaimed(const std::string& queue) {
  StateLock lock(mutex_);
  for (;;) {
    if (stopping_) return false;
    auto q = find(queue);
    if (!q) {
      no_queue_.wait(lock);
      continue;
    }
    purge_expired(*q);
    if (q->has_unclaimed()) return true;
    q->unclaimed.wait(lock);
  }
}

void Core::run_claimed_requests(Session& s) {
  while (s.claimed_requests > 0) {
    command::run_claimed(*this);
    // Counted down only once run: a claim whose run threw is given up by
    // end_session (giving one up twice only wakes the command server).
    s.claimed_requests--;
  }
}

// Takes no lock itself although it changes the queue's claim count, so the caller must hold it.
// Zeroing the session's count makes a second call do nothing.
void Core::release_claims(Session& s) {
  if (s.claimed_requests == 0) return;
  auto q = find(command::kCommandQueue);
  // The count is unsigned-proof this way: with 1 claim on the queue and 2 in the session, it
  // subtracts 1 and stops at 0.
  if (q) q->claimed -= std::min(q->claimed, s.claimed_requests);
  s.claimed_requests = 0;
  // Messages these claims had reserved are now open to anyone, so threads in wait_unclaimed must
  // be told.
  if (q && q->has_unclaimed()) q->unclaimed.notify_all();
}

// The form of take_next that does not wait. With `claimed` the caller spends a claim made earlier;
// without it, it may take a message only while some are unclaimed.
bool Core::try_take(const std::string& queue, bool claimed,
                    admin::Message* out) {
  StateLock lock(mutex_);
  auto q = find(queue);
  if (!q) return false;
  // The claim is spent before any early return below, so it is given up even when stopping or when
  // no message is left. Otherwise it would go on holding back a message.
  if (claimed && q->claimed > 0) q->claimed--;
  if (stopping_) return false;
  purge_expired(*q);
  if (q->messages.empty() || (!claimed && !q->has_unclaimed())) {
    // The claim given up had no message left to it (one expired, or was
    // taken by a get): what is there is the command server's thread's.
    if (claimed && q->has_unclaimed()) q->unclaimed.notify_all();
    return false;
  }
  take_first(*q, out);
  return true;
}

Status Core::put_message(const std::string& queue,
                         const admin::Message& message) {
  size_t count = 0;
  return put_messages(queue, std::vector<admin::Message>{message}, &count);
}

// Stops at the first message refused and leaves the earlier ones on the queue: if the second of
// three fails, *put_count is 1 and the status gives the second one's reason.
Status Core::put_messages(const std::string& queue,
                          const std::vector<admin::Message>& messages,
                          size_t* put_count) {
  StateLock lock(mutex_);
  *put_count = 0;
  // An invalid name is not looked up and gets the same reason as an unknown queue.
  auto q = names::valid_name(queue) ? find(queue) : nullptr;
  if (!q) return not_put(queue, KXRC_UNKNOWN_OBJECT_NAME);
  for (const admin::Message& msg : messages) {
    bool persistent = false;
    int32_t priority = 0;
    KXLONG rc =
        check_put(*q, msg.descriptor, msg.data.size(), &persistent, &priority);
    if (rc != 0) return not_put(queue, rc);
    KXMD md = msg.descriptor;
    // An all-zero id asks for a new one. It is set in the copy, so the caller's message stays
    // unchanged.
    if (all_zero(md.MsgId, KX_MSG_ID_LENGTH)) new_msg_id(md.MsgId);
    StoredMessage m = make_message(md, msg.data, persistent, priority);
    // take_first hands this back as the requester of the message.
    m.origin = msg.requester;
    rc = insert_message(q, std::move(m));
    if (rc != 0) return not_put(queue, rc);
    ++*put_count;
  }
  return Status();
}

}  // namespace kx::qmgr
