// KXINQ and KXSET (docs/kx-interface.md): the attributes of an open queue
// a connection may read, and the inhibits it may change.
#include "core_internal.h"

namespace kx::qmgr {

// The queue an inquire or a set acts on: that of the session's handle
// `hobj`, which must be open with `needed`. Null with *rc set when there
// is none: KXRC_HOBJ_ERROR (no such handle), `not_open` (not open with
// `needed`) or KXRC_Q_DELETED.
Queue* Core::attribute_target(Session& s, int32_t hobj, int32_t needed,
                              KXLONG not_open, KXLONG* rc) {
  const Handle* h = find_handle(s, hobj);
  if (h == nullptr) {
    *rc = KXRC_HOBJ_ERROR;
  } else if ((h->options & needed) == 0) {
    *rc = not_open;
  } else if (h->queue->deleted) {
    *rc = KXRC_Q_DELETED;
  } else {
    return h->queue.get();
  }
  return nullptr;
}

// The value of the integer attribute `selector` of q in *value; false when
// the selector names no integer attribute.
bool Core::int_attribute(const Queue& q, int32_t selector, int32_t* value) {
  switch (selector) {
    case KXIA_CURRENT_Q_DEPTH:
      *value = q.depth();
      return true;
    case KXIA_DEF_PERSISTENCE:
      *value =
          q.def.default_persistent ? KXPER_PERSISTENT : KXPER_NOT_PERSISTENT;
      return true;
    case KXIA_DEF_PRIORITY:
      *value = q.def.default_priority;
      return true;
    case KXIA_INHIBIT_GET:
      *value = q.def.get_enabled ? KXQA_GET_ALLOWED : KXQA_GET_INHIBITED;
      return true;
    case KXIA_INHIBIT_PUT:
      *value = q.def.put_enabled ? KXQA_PUT_ALLOWED : KXQA_PUT_INHIBITED;
      return true;
    case KXIA_MAX_MSG_LENGTH:
      *value = q.def.max_msg_length;
      return true;
    case KXIA_MAX_Q_DEPTH:
      *value = q.def.max_depth;
      return true;
    case KXIA_OPEN_INPUT_COUNT:
      *value = q.open_input;
      return true;
    case KXIA_OPEN_OUTPUT_COUNT:
      *value = q.open_output;
      return true;
    case KXIA_Q_TYPE:
      *value = q.def.type == QueueType::model ? KXQT_MODEL : KXQT_LOCAL;
      return true;
    default:
      return false;
  }
}

// Appends the character attribute `selector` of q to *chars, blank-padded
// to its field's length; false when the selector names no character
// attribute.
bool Core::append_char_attribute(const Queue& q, int32_t selector,
                                 std::string* chars) {
  if (selector == KXCA_Q_NAME) {
    char field[KX_NAME_LENGTH];
    names::to_field(q.def.name, field, sizeof field, ' ');
    chars->append(field, sizeof field);
    return true;
  }
  if (selector == KXCA_Q_DESC) {
    char field[KX_DESCRIPTION_LENGTH];
    names::to_field(q.def.description, field, sizeof field, ' ');
    chars->append(field, sizeof field);
    return true;
  }
  return false;
}

namespace {

// Whether the room an inquire gave holds `ints` integer attributes and
// `chars` bytes of character attributes: 0, KXRC_INT_ATTR_COUNT_ERROR or
// KXRC_CHAR_ATTR_LENGTH_ERROR.
KXLONG check_attribute_room(const wire::InqRequest& req, size_t ints,
                            size_t chars) {
  if (static_cast<size_t>(req.int_attr_count) < ints ||
      req.int_attr_count < 0) {
    return KXRC_INT_ATTR_COUNT_ERROR;
  }
  if (static_cast<size_t>(req.char_attr_length) < chars ||
      req.char_attr_length < 0) {
    return KXRC_CHAR_ATTR_LENGTH_ERROR;
  }
  return 0;
}

}  // namespace

wire::InqReply Core::inquire(Session& s, const wire::InqRequest& req) {
  StateLock lock(mutex_);
  wire::InqReply reply;
  reply.cc = KXCC_FAILED;
  Queue* q = attribute_target(s, req.hobj, KXOO_INQUIRE,
                              KXRC_NOT_OPEN_FOR_INQUIRE, &reply.rc);
  if (q == nullptr) return reply;
  purge_expired(*q);
  std::vector<int32_t> ints;
  std::string chars;
  for (int32_t sel : req.selectors) {
    int32_t value = 0;
    if (int_attribute(*q, sel, &value)) {
      ints.push_back(value);
    } else if (!append_char_attribute(*q, sel, &chars)) {
      reply.rc = KXRC_SELECTOR_ERROR;
      return reply;
    }
  }
  reply.rc = check_attribute_room(req, ints.size(), chars.size());
  if (reply.rc != 0) return reply;
  reply.int_attrs = std::move(ints);
  reply.char_attrs = std::move(chars);
  reply.cc = KXCC_OK;
  reply.rc = KXRC_NONE;
  return reply;
}

wire::StatusReply Core::set(Session& s, const wire::SetRequest& req) {
  StateLock lock(mutex_);
  KXLONG rc = 0;
  Queue* target =
      attribute_target(s, req.hobj, KXOO_SET, KXRC_NOT_OPEN_FOR_SET, &rc);
  if (target == nullptr) return failed(rc);
  Queue& q = *target;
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
