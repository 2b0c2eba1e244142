// The verbs that begin and end a connection's use of the queue manager and
// its queues (docs/kx-interface.md): KXCONN, KXOPEN (with the temporary
// dynamic queue an open of a model queue makes) and KXCLOSE; their checks,
// and what each does to the queues and the connection's state.
#include "core_internal.h"

namespace kx::qmgr {

wire::ConnReply Core::connect(Session& s, const wire::ConnRequest& req,
                              const std::string& peer_user) {
  // The names first, outside the lock every verb takes.
  wire::ConnReply reply;
  names::to_field(name_, reply.qmgr_name, KX_NAME_LENGTH, ' ');
  const std::string asked = names::from_field(req.qmgr_name, KX_NAME_LENGTH);
  StateLock lock(mutex_);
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
  // The names first, outside the lock every verb takes.
  const std::string name = names::from_field(req.od.ObjectName, KX_NAME_LENGTH);
  const bool name_valid = names::valid_name(name);
  const std::string pattern =
      names::from_field(req.od.DynamicQName, KX_NAME_LENGTH);
  StateLock lock(mutex_);
  wire::OpenReply reply;
  reply.od = req.od;
  reply.cc = KXCC_FAILED;
  reply.rc = check_open(req);
  if (reply.rc != 0) return reply;
  std::shared_ptr<Queue> q = name_valid ? find(name) : std::shared_ptr<Queue>();
  reply.rc = check_rights(s, name, q.get(), req.options);
  if (reply.rc != 0) return reply;
  const bool creator = q->def.type == QueueType::model;
  reply.rc = check_quotas(s, creator);
  if (reply.rc != 0) return reply;
  if (creator) {
    q = create_dynamic(s, *q, pattern, &reply.rc);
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

}  // namespace kx::qmgr
