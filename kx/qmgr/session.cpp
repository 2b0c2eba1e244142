// A session's handles, and the messages sent ahead on them.
#include <algorithm>

#include "core_internal.h"

namespace kx::qmgr {

int32_t Core::add_handle(Session& s, const std::shared_ptr<Queue>& q,
                         int32_t opt, bool creator) {
  int32_t h = next_handle_;
  next_handle_ = next_handle_ == INT32_MAX ? 1 : next_handle_ + 1;
  Handle& handle = s.handles[h];
  handle.queue = q;
  handle.options = opt;
  handle.creator = creator;
  q->open_handles++;
  if ((opt & kOpenInputBits) != 0) q->open_input++;
  if ((opt & KXOO_INPUT_EXCLUSIVE) != 0) q->exclusive = true;
  if ((opt & KXOO_OUTPUT) != 0) q->open_output++;
  return h;
}

void Core::release_handle(Handle& h) {
  Queue& q = *h.queue;
  q.open_handles--;
  if ((h.options & kOpenInputBits) != 0) q.open_input--;
  if ((h.options & KXOO_INPUT_EXCLUSIVE) != 0) q.exclusive = false;
  if ((h.options & KXOO_OUTPUT) != 0) q.open_output--;
  if (h.creator && q.def.temporary_dynamic && !q.deleted) {
    remove_queue(h.queue);
  }
}

// Messages are sent ahead only where nobody but this handle can take them
// and where the queue, with everything on it, ends with the handle: a
// temporary dynamic queue opened for exclusive input by the open that
// created it. So a broken connection or a close loses nothing that the
// queue would have kept. Only a removing get without a unit of work or any
// selection, that removed its message, sends messages ahead, and none while
// quiescing (a fail-if-quiescing get must then reach the queue manager).
void Core::lend_ahead(Handle& h, const wire::GetRequest& req,
                      const wire::GetReply& reply,
                      const wire::GetAheadRequest& limits,
                      std::vector<wire::AheadMessage>* ahead) {
  int32_t opt = req.gmo.Options;
  Queue& q = *h.queue;
  bool eligible =
      h.creator && q.def.temporary_dynamic && !q.deleted &&
      (h.options & KXOO_INPUT_EXCLUSIVE) != 0 &&
      (opt & (KXGMO_SYNCPOINT | KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT)) == 0 &&
      all_zero(req.md.MsgId, KX_MSG_ID_LENGTH) &&
      all_zero(req.md.CorrelId, KX_CORREL_ID_LENGTH) && !quiescing_ &&
      reply.cc != KXCC_FAILED && reply.rc != KXRC_TRUNCATED_MSG_FAILED &&
      q.def.get_enabled;
  if (!eligible) return;
  int32_t max_count = std::min(limits.max_count, wire::kMaxAheadCount);
  size_t budget =
      static_cast<size_t>(std::min(limits.max_bytes, wire::kMaxAheadBytes));
  int64_t now = now_ms();
  for (auto it = q.messages.begin();
       it != q.messages.end() &&
       static_cast<int32_t>(ahead->size()) < max_count;
       ++it) {
    const StoredMessage& m = it->second;
    if (m.persistent || m.data.size() > budget) break;
    if (m.expires_at_ms >= 0 && m.expires_at_ms - now < 1) break;
    budget -= m.data.size();
    wire::AheadMessage copy;
    copy.md = m.md;
    copy.expiry_ms = m.expires_at_ms < 0
                         ? -1
                         : static_cast<int32_t>(std::min<int64_t>(
                               m.expires_at_ms - now, INT32_MAX));
    copy.data = m.data;
    ahead->push_back(std::move(copy));
    h.lent.push_back(it->first);
  }
}

}  // namespace kx::qmgr
