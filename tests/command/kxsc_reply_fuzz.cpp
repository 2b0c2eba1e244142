// Fuzz target: any bytes as a reply to kxsc. Its reader must refuse what it
// cannot read whole without reading past the bytes, leaving the reply it was
// given as it was, and every line it keeps must lie within the bytes, each
// in a string structure of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pcf.h"
#include "messages.h"

namespace {

// What a refused reply must still hold afterwards.
kxsc::Reply untouched() {
  kxsc::Reply reply;
  reply.completion_code = -7;
  reply.last = true;
  reply.lines = {"untouched"};
  return reply;
}

bool same(const kxsc::Reply& a, const kxsc::Reply& b) {
  return a.completion_code == b.completion_code && a.last == b.last &&
         a.lines == b.lines;
}

// The least room the kept lines need: the header, then for each line a
// string structure's fixed part and its text.
size_t room_needed(const kxsc::Reply& reply) {
  size_t room = static_cast<size_t>(kx::pcf::kHeaderLength);
  for (const auto& line : reply.lines) {
    room += static_cast<size_t>(kx::pcf::kStringFixedLength) + line.size();
  }
  return room;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kxsc::Reply reply = untouched();
  if (!kxsc::read_reply(bytes, &reply)) {
    if (!same(reply, untouched())) std::abort();
    return 0;
  }
  if (room_needed(reply) > size) std::abort();
  return 0;
}
