// What the Core's source files share and nothing outside them uses: the
// option bits each verb knows, limits, and small helpers.
#ifndef KX_QMGR_CORE_INTERNAL_H
#define KX_QMGR_CORE_INTERNAL_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/names.h"
#include "core.h"
#include "security/roles.h"

namespace kx::qmgr {

using admin::QueueDefinition;
using admin::QueueType;

// Any one of these makes a handle count in its queue's open_input; add_handle and release_handle
// must test the same mask or the count drifts.
constexpr int32_t kOpenInputBits =
    KXOO_INPUT_AS_QUEUE_DEFAULT | KXOO_INPUT_SHARED | KXOO_INPUT_EXCLUSIVE;
constexpr int32_t kOpenAccessBits =
    kOpenInputBits | KXOO_BROWSE | KXOO_OUTPUT | KXOO_INQUIRE | KXOO_SET;
constexpr int32_t kOpenKnownBits =
    kOpenAccessBits | KXOO_SAVE_ALL_CONTEXT | KXOO_FAIL_IF_QUIESCING;
constexpr int32_t kPutKnownBits = KXPMO_SYNCPOINT | KXPMO_NO_SYNCPOINT |
                                  KXPMO_DEFAULT_CONTEXT |
                                  KXPMO_FAIL_IF_QUIESCING;
constexpr int32_t kGetKnownBits =
    KXGMO_WAIT | KXGMO_SYNCPOINT | KXGMO_NO_SYNCPOINT | KXGMO_BROWSE_FIRST |
    KXGMO_BROWSE_NEXT | KXGMO_ACCEPT_TRUNCATED_MSG | KXGMO_FAIL_IF_QUIESCING |
    KXGMO_CONVERT;
constexpr int32_t kMaxDepthLimit = 999999999;

inline int64_t now_ms() { return wall_clock_ms(); }

// True for n of 0. lend_ahead uses it to tell that a get selects by neither MsgId nor CorrelId.
inline bool all_zero(const KXBYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Counts the sign bit like any other: -1 gives 32.
inline int bit_count(int32_t v) {
  return __builtin_popcount(static_cast<unsigned>(v));
}

inline wire::StatusReply status(KXLONG cc, KXLONG rc) {
  wire::StatusReply r;
  r.cc = cc;
  r.rc = rc;
  return r;
}
inline wire::StatusReply failed(KXLONG rc) { return status(KXCC_FAILED, rc); }

// Compares exactly four bytes, so Structid needs no terminator; Version has no upper bound here.
inline bool valid_md(const KXMD& md) {
  return std::memcmp(md.Structid, KXMD_STRUC_ID, 4) == 0 && md.Version >= 1;
}

// The session's handle `hobj`; null when it holds none of that number (0
// is never one).
inline Handle* find_handle(Session& s, int32_t hobj) REQUIRES(state_lock) {
  if (hobj == 0) return nullptr;
  auto it = s.handles.find(hobj);
  return it == s.handles.end() ? nullptr : &it->second;
}

}  // namespace kx::qmgr

#endif  // KX_QMGR_CORE_INTERNAL_H
