// The verbs of a connection (docs/kx-interface.md): their checks, and what
// each does to the queues and the connection's state.
#include <optional>

#include "command/server.h"
#include "core_internal.h"

namespace kx::qmgr {

// ------------------------------------------------------------ connect

wire::ConnReply Core::connect(Session& s, const wire::ConnRequest& req,
                              const std::string& peer_user) {
  StateLock lock(mutex_);
  wire::ConnReply reply;
  names::to_field(name_, reply.qmgr_name, KX_NAME_LENGTH, ' ');
  std::string asked = names::from_field(req.qmgr_name, KX_NAME_LENGTH);
  if (!s.principal) {
    // Nobody has said who the peer is: it gets no rights at all.
    reply.cc = KXCC_FAILED;
    reply.rc = KXRC_NOT_AUTHORIZED;
  } else if (quiescing_ || stopping_) {
    reply.cc = KXCC_FAILED;
    reply.rc = KXRC_Q_MGR_QUIESCING;
  } else if (!asked.empty() && asked != name_) {
    reply.cc = KXCC_FAILED;
    reply.rc = KXRC_Q_MGR_NAME_ERROR;
  } else {
    s.connected = true;
    s.user =
        (peer_user.empty() ? req.user : peer_user).substr(0, KX_USER_ID_LENGTH);
    s.program = req.program.substr(0, KX_PUT_APPL_NAME_LENGTH);
    s.connection_id = ++connection_counter_;
    s.connected_ms = now_ms();
    connected_[s.connection_id] = &s;
  }
  return reply;
}

// ------------------------------------------------------------ open / close

// The checks of an open request that need no queue: 0 or the reason code.
KXLONG Core::check_open(const wire::OpenRequest& req) {
  const KXOD& od = req.od;
  int32_t opt = req.options;
  if (std::memcmp(od.Structid, KXOD_STRUC_ID, 4) != 0 || od.Version < 1) {
    return KXRC_OD_ERROR;
  }
  if (od.ObjectType != KXOT_QUEUE) return KXRC_OBJECT_TYPE_ERROR;
  if ((opt & ~kOpenKnownBits) != 0 || bit_count(opt & kOpenInputBits) > 1 ||
      (opt & kOpenAccessBits) == 0 ||
      ((opt & KXOO_SAVE_ALL_CONTEXT) != 0 && (opt & kOpenInputBits) == 0)) {
    return KXRC_OPTIONS_ERROR;
  }
  if ((opt & KXOO_FAIL_IF_QUIESCING) != 0 && quiescing_) {
    return KXRC_Q_MGR_QUIESCING;
  }
  return 0;
}

// Whether an existing queue can be opened with `opt`: 0 or the reason code.
KXLONG Core::check_access(const Queue& q, int32_t opt) {
  bool input = (opt & kOpenInputBits) != 0;
  if (input && (q.exclusive ||
                ((opt & KXOO_INPUT_EXCLUSIVE) != 0 && q.open_input > 0))) {
    return KXRC_OBJECT_IN_USE;
  }
  if ((input || (opt & KXOO_BROWSE) != 0) && !q.def.get_enabled) {
    return KXRC_GET_INHIBITED;
  }
  if ((opt & KXOO_OUTPUT) != 0 && !q.def.put_enabled) {
    return KXRC_PUT_INHIBITED;
  }
  return 0;
}

// Whether the session's role allows the open (security/roles.h). The owner
// has every right.
bool Core::may_open(const Session& s, const std::string& name, int32_t options,
                    bool model) {
  if (!s.principal) return false;
  if (s.principal->owner) return true;
  return security::may_open(s.principal->role,
                            security::OpenRequest{name, options, model});
}

// Whether the session may open `name`, the queue `q` (null when there is
// none): 0, KXRC_NOT_AUTHORIZED or KXRC_UNKNOWN_OBJECT_NAME.
KXLONG Core::check_rights(const Session& s, const std::string& name,
                          const Queue* q, int32_t options) {
  // A name that does not exist is refused like a local queue of that name,
  // so that a role learns nothing of names it may not open.
  const bool model = q != nullptr && q->def.type == QueueType::model;
  if (!may_open(s, name, options, model)) return KXRC_NOT_AUTHORIZED;
  if (q == nullptr) return KXRC_UNKNOWN_OBJECT_NAME;
  if (!may_use_temporary(s, *q)) return KXRC_NOT_AUTHORIZED;
  return 0;
}

// A temporary dynamic queue is its maker's: another user opens it only as
// an administrator (security/roles.h).
bool Core::may_use_temporary(const Session& s, const Queue& q) {
  if (!q.def.temporary_dynamic) return true;
  if (!s.principal) return false;
  if (security::is_administrator(*s.principal)) return true;
  return q.def.made_by && security::same_user(*s.principal, *q.def.made_by);
}

// Whether the session may hold one more handle and, for an open of a model
// queue, its user one more temporary dynamic queue: 0 or the reason code.
KXLONG Core::check_quotas(const Session& s, bool model) {
  if (s.handles.size() >= quotas_.handles) return KXRC_HANDLE_NOT_AVAILABLE;
  if (!model) return 0;
  auto made = dynamic_made_.find(security::user_key(*s.principal));
  if (made != dynamic_made_.end() && made->second >= quotas_.dynamic_queues) {
    return KXRC_RESOURCE_PROBLEM;
  }
  return 0;
}

// A new temporary dynamic queue with the model's attributes, named from
// `pattern`, made by the session's user; null with *rc set when the name
// cannot be made or is not one the session's role may give.
std::shared_ptr<Queue> Core::create_dynamic(const Session& s,
                                            const Queue& model,
                                            const std::string& pattern,
                                            KXLONG* rc) {
  if (!s.principal->owner &&
      !security::may_name_dynamic_queue(s.principal->role, pattern)) {
    *rc = KXRC_DYNAMIC_Q_NAME_ERROR;
    return nullptr;
  }
  std::string name = dynamic_name(pattern, rc);
  if (*rc != 0) return nullptr;
  auto q = std::make_shared<Queue>();
  q->def = model.def;
  q->def.name = name;
  q->def.type = QueueType::local;
  q->def.temporary_dynamic = true;
  q->def.made_by = s.principal;
  q->def.created = q->def.altered = timestamp_text();
  queues_[name] = q;
  ++dynamic_made_[security::user_key(*s.principal)];
  return q;
}

wire::OpenReply Core::open(Session& s, const wire::OpenRequest& req) {
  StateLock lock(mutex_);
  wire::OpenReply reply;
  reply.od = req.od;
  reply.cc = KXCC_FAILED;
  reply.rc = check_open(req);
  if (reply.rc != 0) return reply;
  std::string name = names::from_field(req.od.ObjectName, KX_NAME_LENGTH);
  std::shared_ptr<Queue> q =
      names::valid_name(name) ? find(name) : std::shared_ptr<Queue>();
  reply.rc = check_rights(s, name, q.get(), req.options);
  if (reply.rc != 0) return reply;
  const bool creator = q->def.type == QueueType::model;
  reply.rc = check_quotas(s, creator);
  if (reply.rc != 0) return reply;
  if (creator) {
    q = create_dynamic(s, *q,
                       names::from_field(req.od.DynamicQName, KX_NAME_LENGTH),
                       &reply.rc);
    if (!q) return reply;
    names::to_field(q->def.name, reply.od.ObjectName, KX_NAME_LENGTH, '\0');
  } else {
    reply.rc = check_access(*q, req.options);
    if (reply.rc != 0) return reply;
  }
  reply.hobj = add_handle(s, q, req.options, creator);
  reply.cc = KXCC_OK;
  reply.rc = KXRC_NONE;
  return reply;
}

wire::StatusReply Core::close(Session& s, const wire::CloseRequest& req) {
  StateLock lock(mutex_);
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) return failed(KXRC_HOBJ_ERROR);
  if (req.options != KXCO_NONE) return failed(KXRC_OPTIONS_ERROR);
  release_handle(it->second);
  s.handles.erase(it);
  return status(KXCC_OK, KXRC_NONE);
}

// ------------------------------------------------------------ put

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

// Stores a DurablePut made under the state lock. Returns 0, or
// KXRC_UNEXPECTED_ERROR when the store failed (nothing was put).
KXLONG Core::store_durably(DurablePut* put, uint64_t writer) {
  std::function<void(bool)> publish = [put](bool ok) {
    state_lock_is_held();  // Store::apply_grouped holds it as publish lock
    put->publish(ok);
  };
  Status st = store_->apply_grouped(put->batch, writer, &publish);
  if (!put->stored) {
    log_failure(
        "could not store a persistent message for " + put->row.queue,
        st.ok() ? Status::error(KXRC_UNEXPECTED_ERROR, "out of memory") : st);
    return KXRC_UNEXPECTED_ERROR;
  }
  return 0;
}

wire::PutReply Core::put(Session& s, const wire::PutRequest& req) {
  StateLock lock(mutex_);
  wire::PutReply reply;
  reply.md = req.md;
  reply.pmo = req.pmo;
  reply.cc = KXCC_FAILED;
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) {
    reply.rc = KXRC_HOBJ_ERROR;
    return reply;
  }
  const Handle& h = it->second;
  const KXPMO& pmo = req.pmo;
  if (std::memcmp(pmo.Structid, KXPMO_STRUC_ID, 4) != 0 || pmo.Version < 1) {
    reply.rc = KXRC_PMO_ERROR;
    return reply;
  }
  if ((pmo.Options & ~kPutKnownBits) != 0 ||
      ((pmo.Options & KXPMO_SYNCPOINT) != 0 &&
       (pmo.Options & KXPMO_NO_SYNCPOINT) != 0)) {
    reply.rc = KXRC_OPTIONS_ERROR;
    return reply;
  }
  if ((h.options & KXOO_OUTPUT) == 0) {
    reply.rc = KXRC_NOT_OPEN_FOR_OUTPUT;
    return reply;
  }
  if ((pmo.Options & KXPMO_FAIL_IF_QUIESCING) != 0 && quiescing_) {
    reply.rc = KXRC_Q_MGR_QUIESCING;
    return reply;
  }
  bool persistent = false;
  int32_t priority = 0;
  KXLONG rc =
      check_put(*h.queue, req.md, req.data.size(), &persistent, &priority);
  if (rc != 0) {
    reply.rc = rc;
    return reply;
  }
  if (all_zero(reply.md.MsgId, KX_MSG_ID_LENGTH)) new_msg_id(reply.md.MsgId);
  fill_context(s, &reply.md);
  // A reply queue without a queue manager is one of ours.
  if (!names::from_field(reply.md.ReplyToQ, KX_NAME_LENGTH).empty() &&
      names::from_field(reply.md.ReplyToQMgr, KX_NAME_LENGTH).empty()) {
    names::to_field(name_, reply.md.ReplyToQMgr, KX_NAME_LENGTH, ' ');
  }
  StoredMessage m =
      make_message(*h.queue, reply.md, req.data, persistent, priority);
  m.origin = s.principal;
  std::shared_ptr<Queue> q = h.queue;
  // The reply is filled from copies: a durable put is stored without the
  // state lock.
  const std::string queue_name = q->def.name;
  // A request to the command queue outside a unit of work is run by this
  // connection's thread once the put is answered (command/admin.h).
  const bool claim = queue_name == command::kCommandQueue;
  std::optional<DurablePut> durable;
  if ((pmo.Options & KXPMO_SYNCPOINT) != 0) {
    q->uncommitted++;
    q->note_depth();
    s.puts.push_back({q, std::move(m)});
  } else if (m.persistent) {
    durable.emplace(q, std::move(m));
    durable->claim = claim;
  } else {
    // Claimed before the insert, so that nobody else is woken for it, and
    // by the session too: should the insert throw, the connection ends and
    // end_session gives the claim back.
    if (claim) {
      q->claimed++;
      s.claimed_requests++;
    }
    rc = insert_message(q, std::move(m));
    if (claim && rc != 0) {
      q->claimed--;
      s.claimed_requests--;
    }
  }
  lock.unlock();
  if (durable) {
    rc = store_durably(&*durable, s.id);
    if (durable->claimed) s.claimed_requests++;
  }
  if (rc != 0) {
    reply.rc = rc;
    return reply;
  }
  names::to_field(queue_name, reply.pmo.ResolvedQName, KX_NAME_LENGTH, ' ');
  names::to_field(name_, reply.pmo.ResolvedQMgrName, KX_NAME_LENGTH, ' ');
  reply.cc = KXCC_OK;
  reply.rc = KXRC_NONE;
  return reply;
}

// ------------------------------------------------------------ get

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
  auto hit = s.handles.find(req.hobj);
  if (req.hobj == 0 || hit == s.handles.end()) {
    reply->rc = KXRC_HOBJ_ERROR;
    return true;
  }
  Handle& h = hit->second;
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
  auto hit = s.handles.find(req.hobj);
  if (req.hobj == 0 || hit == s.handles.end()) return false;
  Handle& h = hit->second;
  if (static_cast<size_t>(req.taken) > h.lent.size()) return false;
  Queue& q = *h.queue;
  for (size_t i = 0; i < static_cast<size_t>(req.taken); ++i) {
    // An expired message may have been purged meanwhile.
    auto it = q.messages.find(h.lent[i]);
    if (it != q.messages.end()) {
      q.erase(it);
      q.count_get(now_ms());
    }
  }
  h.lent.clear();
  return true;
}

// Hands the message at `found` to a get: fills the reply, then removes the
// message, takes it into the unit of work, or moves the browse cursor.
void Core::deliver(Session& s, Handle& h, const wire::GetRequest& req,
                   Queue::Iterator found, wire::GetReply* reply,
                   std::string* data) {
  int32_t opt = req.gmo.Options;
  std::shared_ptr<Queue> q = h.queue;
  StoredMessage& m = found->second;
  size_t length = m.data.size();
  size_t room = static_cast<size_t>(req.buffer_length);
  bool truncated = length > room;
  bool accept = (opt & KXGMO_ACCEPT_TRUNCATED_MSG) != 0;
  data->assign(m.data, 0, truncated ? room : length);
  reply->data = *data;
  reply->data_length = static_cast<int32_t>(length);
  reply->md = m.md;
  if (m.expires_at_ms >= 0) {
    int64_t left = (m.expires_at_ms - now_ms() + 99) / 100;
    reply->md.Expiry = static_cast<int32_t>(left < 1 ? 1 : left);
  }
  names::to_field(q->def.name, reply->gmo.ResolvedQName, KX_NAME_LENGTH, ' ');
  reply->cc = truncated ? KXCC_WARNING : KXCC_OK;
  reply->rc = truncated ? (accept ? KXRC_TRUNCATED_MSG_ACCEPTED
                                  : KXRC_TRUNCATED_MSG_FAILED)
                        : KXRC_NONE;
  if (truncated && !accept) return;  // the message stays where it is
  if ((opt & (KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT)) != 0) {
    h.has_cursor = true;
    h.cursor = found->first;
    return;
  }
  if ((opt & KXGMO_SYNCPOINT) != 0) {
    q->uncommitted++;
    MessageKey key = found->first;
    StoredMessage taken = std::move(m);
    q->erase(found);
    s.gets.push_back({q, key, std::move(taken)});
    return;
  }
  if (m.persistent) {
    MessageBatch batch;
    batch.deletes.push_back(m.seq);
    Status st = store_->apply(batch);
    if (!st.ok()) {
      log_failure("could not remove a persistent message of " + q->def.name,
                  st);
      reply->cc = KXCC_FAILED;
      reply->rc = KXRC_UNEXPECTED_ERROR;
      reply->data = std::string_view();
      reply->data_length = 0;
      return;
    }
  }
  q->erase(found);
  q->count_get(now_ms());
}

// ------------------------------------------------------------ inquire / set

wire::InqReply Core::inquire(Session& s, const wire::InqRequest& req) {
  StateLock lock(mutex_);
  wire::InqReply reply;
  reply.cc = KXCC_FAILED;
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) {
    reply.rc = KXRC_HOBJ_ERROR;
    return reply;
  }
  const Handle& h = it->second;
  if ((h.options & KXOO_INQUIRE) == 0) {
    reply.rc = KXRC_NOT_OPEN_FOR_INQUIRE;
    return reply;
  }
  Queue& q = *h.queue;
  if (q.deleted) {
    reply.rc = KXRC_Q_DELETED;
    return reply;
  }
  purge_expired(q);
  std::vector<int32_t> ints;
  std::string chars;
  for (int32_t sel : req.selectors) {
    switch (sel) {
      case KXIA_CURRENT_Q_DEPTH:
        ints.push_back(q.depth());
        break;
      case KXIA_DEF_PERSISTENCE:
        ints.push_back(q.def.default_persistent ? KXPER_PERSISTENT
                                                : KXPER_NOT_PERSISTENT);
        break;
      case KXIA_DEF_PRIORITY:
        ints.push_back(q.def.default_priority);
        break;
      case KXIA_INHIBIT_GET:
        ints.push_back(q.def.get_enabled ? KXQA_GET_ALLOWED
                                         : KXQA_GET_INHIBITED);
        break;
      case KXIA_INHIBIT_PUT:
        ints.push_back(q.def.put_enabled ? KXQA_PUT_ALLOWED
                                         : KXQA_PUT_INHIBITED);
        break;
      case KXIA_MAX_MSG_LENGTH:
        ints.push_back(q.def.max_msg_length);
        break;
      case KXIA_MAX_Q_DEPTH:
        ints.push_back(q.def.max_depth);
        break;
      case KXIA_OPEN_INPUT_COUNT:
        ints.push_back(q.open_input);
        break;
      case KXIA_OPEN_OUTPUT_COUNT:
        ints.push_back(q.open_output);
        break;
      case KXIA_Q_TYPE:
        ints.push_back(q.def.type == QueueType::model ? KXQT_MODEL
                                                      : KXQT_LOCAL);
        break;
      case KXCA_Q_NAME: {
        char field[KX_NAME_LENGTH];
        names::to_field(q.def.name, field, sizeof field, ' ');
        chars.append(field, sizeof field);
        break;
      }
      case KXCA_Q_DESC: {
        char field[KX_DESCRIPTION_LENGTH];
        names::to_field(q.def.description, field, sizeof field, ' ');
        chars.append(field, sizeof field);
        break;
      }
      default:
        reply.rc = KXRC_SELECTOR_ERROR;
        return reply;
    }
  }
  if (static_cast<size_t>(req.int_attr_count) < ints.size() ||
      req.int_attr_count < 0) {
    reply.rc = KXRC_INT_ATTR_COUNT_ERROR;
    return reply;
  }
  if (static_cast<size_t>(req.char_attr_length) < chars.size() ||
      req.char_attr_length < 0) {
    reply.rc = KXRC_CHAR_ATTR_LENGTH_ERROR;
    return reply;
  }
  reply.int_attrs = std::move(ints);
  reply.char_attrs = std::move(chars);
  reply.cc = KXCC_OK;
  reply.rc = KXRC_NONE;
  return reply;
}

wire::StatusReply Core::set(Session& s, const wire::SetRequest& req) {
  StateLock lock(mutex_);
  auto it = s.handles.find(req.hobj);
  if (req.hobj == 0 || it == s.handles.end()) return failed(KXRC_HOBJ_ERROR);
  const Handle& h = it->second;
  if ((h.options & KXOO_SET) == 0) return failed(KXRC_NOT_OPEN_FOR_SET);
  Queue& q = *h.queue;
  if (q.deleted) return failed(KXRC_Q_DELETED);
  for (int32_t sel : req.selectors) {
    if (sel != KXIA_INHIBIT_GET && sel != KXIA_INHIBIT_PUT) {
      return failed(KXRC_SELECTOR_ERROR);
    }
  }
  if (req.int_attrs.size() < req.selectors.size()) {
    return failed(KXRC_INT_ATTR_COUNT_ERROR);
  }
  QueueDefinition d = q.def;
  for (size_t i = 0; i < req.selectors.size(); ++i) {
    int32_t v = req.int_attrs[i];
    if (v != 0 && v != 1) return failed(KXRC_INHIBIT_VALUE_ERROR);
    if (req.selectors[i] == KXIA_INHIBIT_GET) d.get_enabled = v == 0;
    if (req.selectors[i] == KXIA_INHIBIT_PUT) d.put_enabled = v == 0;
  }
  d.altered = timestamp_text();
  Status st = d.temporary_dynamic ? Status() : store_->save_queue(d);
  if (!st.ok()) {
    log_failure("could not store the attributes of " + d.name, st);
    return failed(KXRC_UNEXPECTED_ERROR);
  }
  q.def = d;
  q.changed.notify_all();  // a waiting get sees the inhibit at once
  return status(KXCC_OK, KXRC_NONE);
}

}  // namespace kx::qmgr
