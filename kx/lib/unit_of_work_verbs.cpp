// KXCMIT and KXBACK: the end of the connection's unit of work, each an
// empty request with a status reply.
#include <string>

#include "call.h"
#include "kx/kx.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

template <wire::Opcode op>
void status_verb(KXLONG hconn, KXLONG* cc, KXLONG* rc) {
  wire::StatusReply reply;
  std::string payload;
  KXLONG r = call_message<op>(
      hconn, wire::Empty{}, &reply, [](const auto&) { return true; }, &payload);
  if (r != 0) return fail(cc, rc, r);
  set_codes(cc, rc, reply.cc, reply.rc);
}

}  // namespace
}  // namespace kx::lib

extern "C" {

KX_API void KXCMIT(KXLONG hconn, KXLONG* cc, KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] {
    kx::lib::status_verb<kx::wire::Opcode::cmit>(hconn, cc, rc);
  });
}

KX_API void KXBACK(KXLONG hconn, KXLONG* cc, KXLONG* rc) {
  kx::lib::guarded(cc, rc, [&] {
    kx::lib::status_verb<kx::wire::Opcode::back>(hconn, cc, rc);
  });
}

}  // extern "C"
