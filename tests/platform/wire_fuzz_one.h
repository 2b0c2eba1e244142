// What the wire fuzz target does with one input, shared with the corpus
// replay test: the input is read as a stream of frames, as the queue
// manager and the libraries read a socket, and each payload is decoded by
// the layout of its opcode. Nothing may crash, read out of bounds or
// allocate without bound.
#ifndef TESTS_PLATFORM_WIRE_FUZZ_ONE_H
#define TESTS_PLATFORM_WIRE_FUZZ_ONE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/wire.h"

namespace kx::test {

// Returns the number of frames whose header and payload both decoded.
inline int fuzz_wire_input(const uint8_t* data, size_t size) {
  int good = 0;
  while (size >= wire::kHeaderSize) {
    wire::Header h;
    if (wire::parse_header(data, size, &h) != wire::Status::ok) break;
    size_t available = size - wire::kHeaderSize;
    size_t n = h.payload_length < available ? h.payload_length : available;
    std::string_view payload(
        reinterpret_cast<const char*>(data) + wire::kHeaderSize, n);
    if (n == h.payload_length &&
        wire::decode_any(h.opcode, payload) == wire::Status::ok) {
      ++good;
    }
    data += wire::kHeaderSize + n;
    size -= wire::kHeaderSize + n;
  }
  return good;
}

}  // namespace kx::test

#endif  // TESTS_PLATFORM_WIRE_FUZZ_ONE_H
