// KXOPEN, KXCLOSE, KXINQ and KXSET: the verbs on an object handle, each one
// call (call.h).
#include <cstring>
#include <string>

#include "call.h"
#include "kx/kx.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

// The caller's handle is zeroed before the descriptor is checked, so every failure after the null
// check on hobj leaves 0 there and not a stale handle.
void open(KXLONG hconn, KXOD* od, KXLONG options, KXLONG* hobj, KXLONG* cc,
          KXLONG* rc) {
  if (hobj == nullptr) return fail(cc, rc, KXRC_HOBJ_ERROR);
  *hobj = 0;
  if (od == nullptr) return fail(cc, rc, KXRC_OD_ERROR);
  wire::OpenRequest req;
  // The request works on a copy; the caller's descriptor changes only when the open did not fail.
  req.od = *od;
  req.options = options;
  wire::OpenReply reply;
  KXLONG r = call(hconn, req, &reply);
  // Two failures are kept apart: a non-zero result of the call means there is no reply to use,
  // while a reply carries its own completion and reason codes.
  if (r != 0) return fail(cc, rc, r);
  if (reply.cc != KXCC_FAILED) {
    *od = reply.od;
    *hobj = reply.hobj;
  }
  set_codes(cc, rc, reply.cc, reply.rc);
}

// The handle is passed by pointer because a close that did not fail sets it to 0. After a failed
// one it keeps its value, so the caller can still name the object.
void close(KXLONG hconn, KXLONG* hobj, KXLONG options, KXLONG* cc, KXLONG* rc) {
  if (hobj == nullptr) return fail(cc, rc, KXRC_HOBJ_ERROR);
  wire::CloseRequest req;
  req.hobj = *hobj;
  req.options = options;
  wire::StatusReply reply;
  KXLONG r = call(hconn, req, &reply);
  if (r != 0) return fail(cc, rc, r);
  if (reply.cc != KXCC_FAILED) *hobj = 0;
  set_codes(cc, rc, reply.cc, reply.rc);
}

// The argument checks KXINQ and KXSET share; 0 when the lists can be read.
KXLONG check_attr_lists(KXLONG selector_count, const KXLONG* selectors,
                        KXLONG int_attr_count, const KXLONG* int_attrs,
                        KXLONG char_attr_length, const KXCHAR* char_attrs) {
  // The lists are checked in the order selectors, integers, characters, and the first bad one
  // gives the reason. A null pointer is accepted with a count of 0, but not with a positive count.
  // The upper limits hold before anything is copied from the caller.
  if (selector_count < 0 || selector_count > wire::kMaxSelectors ||
      (selector_count > 0 && selectors == nullptr)) {
    return KXRC_SELECTOR_COUNT_ERROR;
  }
  if (int_attr_count < 0 || int_attr_count > wire::kMaxSelectors ||
      (int_attr_count > 0 && int_attrs == nullptr)) {
    return KXRC_INT_ATTR_COUNT_ERROR;
  }
  if (char_attr_length < 0 || char_attr_length > wire::kMaxCharAttrLength ||
      (char_attr_length > 0 && char_attrs == nullptr)) {
    return KXRC_CHAR_ATTR_LENGTH_ERROR;
  }
  return 0;
}

// Copies what an inquiry answered into the caller's lists.
void deliver_attrs(const wire::InqReply& reply, KXLONG* int_attrs,
                   KXCHAR* char_attrs) {
  // Writes as many entries as the reply holds, without looking at the size of the caller's arrays:
  // inq must have bounded the reply first. Entries past the reply's keep their old values, and no
  // terminator is added to the characters.
  for (size_t i = 0; i < reply.int_attrs.size(); ++i) {
    int_attrs[i] = reply.int_attrs[i];
  }
  // An empty answer skips the copy, as char_attrs may then be null, which memcpy does not allow
  // even for 0 bytes.
  if (!reply.char_attrs.empty()) {
    std::memcpy(char_attrs, reply.char_attrs.data(), reply.char_attrs.size());
  }
}

void inq(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
         const KXLONG* selectors, KXLONG int_attr_count, KXLONG* int_attrs,
         KXLONG char_attr_length, KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  KXLONG bad = check_attr_lists(selector_count, selectors, int_attr_count,
                                int_attrs, char_attr_length, char_attrs);
  if (bad != 0) return fail(cc, rc, bad);
  wire::InqRequest req;
  req.hobj = hobj;
  req.selectors.assign(selectors, selectors + selector_count);
  // The capacities of the caller's arrays go with the request, and the reply is held to the same
  // two numbers below.
  req.int_attr_count = int_attr_count;
  req.char_attr_length = char_attr_length;
  wire::InqReply reply;
  std::string payload;
  KXLONG r = call(
      hconn, req, &reply,
      [&](const wire::InqReply& q) {
        // Bounds the reply by the caller's arrays before deliver_attrs writes to them. With
        // int_attr_count 2, a reply of 3 integers gives 3 <= 2, which is false. Fewer than asked
        // for is accepted.
        return q.int_attrs.size() <= static_cast<size_t>(int_attr_count) &&
               q.char_attrs.size() <= static_cast<size_t>(char_attr_length);
      },
      &payload);
  if (r != 0) return fail(cc, rc, r);
  // A warning delivers its attributes too; only a failed inquiry leaves the caller's arrays as
  // they were.
  if (reply.cc != KXCC_FAILED) deliver_attrs(reply, int_attrs, char_attrs);
  set_codes(cc, rc, reply.cc, reply.rc);
}

// Takes the same arguments as inq, but here both attribute arrays are input: they are copied into
// the request and never written, so the reply is a bare status.
void set(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
         const KXLONG* selectors, KXLONG int_attr_count, KXLONG* int_attrs,
         KXLONG char_attr_length, KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  KXLONG bad = check_attr_lists(selector_count, selectors, int_attr_count,
                                int_attrs, char_attr_length, char_attrs);
  if (bad != 0) return fail(cc, rc, bad);
  wire::SetRequest req;
  req.hobj = hobj;
  req.selectors.assign(selectors, selectors + selector_count);
  req.int_attrs.assign(int_attrs, int_attrs + int_attr_count);
  // The length is explicit, so the caller's characters need no terminator and a zero byte among
  // them is sent like any other.
  req.char_attrs.assign(char_attrs, static_cast<size_t>(char_attr_length));
  wire::StatusReply reply;
  KXLONG r = call(hconn, req, &reply);
  if (r != 0) return fail(cc, rc, r);
  set_codes(cc, rc, reply.cc, reply.rc);
}

}  // namespace
}  // namespace kx::lib

extern "C" {

KX_API void KXOPEN(KXLONG hconn, KXOD* od, KXLONG options, KXLONG* hobj,
                   KXLONG* cc, KXLONG* rc) {
  kx::lib::guarded(cc, rc,
                   [&] { kx::lib::open(hconn, od, options, hobj, cc, rc); });
}

KX_API void KXCLOSE(KXLONG hconn, KXLONG* hobj, KXLONG options, KXLONG* cc,
                    KXLONG* rc) {
  kx::lib::guarded(cc, rc,
                   [&] { kx::lib::close(hconn, hobj, options, cc, rc); });
}

KX_API void KXINQ(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
                  const KXLONG* selectors, KXLONG int_attr_count,
                  KXLONG* int_attrs, KXLONG char_attr_length,
                  KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] {
    kx::lib::inq(hconn, hobj, selector_count, selectors, int_attr_count,
                 int_attrs, char_attr_length, char_attrs, cc, rc);
  });
}

KX_API void KXSET(KXLONG hconn, KXLONG hobj, KXLONG selector_count,
                  const KXLONG* selectors, KXLONG int_attr_count,
                  KXLONG* int_attrs, KXLONG char_attr_length,
                  KXCHAR* char_attrs, KXLONG* cc, KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] {
    kx::lib::set(hconn, hobj, selector_count, selectors, int_attr_count,
                 int_attrs, char_attr_length, char_attrs, cc, rc);
  });
}

}  // extern "C"
