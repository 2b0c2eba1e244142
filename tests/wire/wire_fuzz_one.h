// What the wire fuzz target does with one input, shared with the corpus
// replay test: the input is read as a stream of frames, as the queue
// manager and the libraries read a socket, and each payload is decoded by
// the layout of its opcode. Nothing may crash, read out of bounds or
// allocate without bound. The same bytes are also sent through a socket
// pair to a FrameReader, which must deliver exactly the whole frames the
// direct parse finds, in order; it aborts otherwise, so the fuzzer reports
// the input.
#ifndef TESTS_WIRE_WIRE_FUZZ_ONE_H
#define TESTS_WIRE_WIRE_FUZZ_ONE_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire.h"

namespace kx::test {

struct WholeFrame {
  uint16_t opcode;
  uint32_t sequence;
  std::string payload;
  bool operator==(const WholeFrame& o) const {
    return opcode == o.opcode && sequence == o.sequence && payload == o.payload;
  }
};

// The whole frames a FrameReader reads from a socket carrying the input
// (written at once; inputs are far smaller than a socket's buffer).
inline std::vector<WholeFrame> frames_through_reader(const uint8_t* data,
                                                     size_t size) {
  std::vector<WholeFrame> frames;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, 0);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  wire::FrameReader reader(fds[0]);
  wire::Header h;
  std::string payload;
  while (reader.read(&h, &payload).frame()) {
    frames.push_back(WholeFrame{h.opcode, h.sequence, payload});
  }
  ::close(fds[0]);
  return frames;
}

// Returns the number of frames whose header and payload both decoded.
inline int fuzz_wire_input(const uint8_t* data, size_t size) {
  const std::vector<WholeFrame> read = frames_through_reader(data, size);
  std::vector<WholeFrame> parsed;
  int good = 0;
  while (size >= wire::kHeaderSize) {
    wire::Header h;
    if (!wire::parse_header(data, size, &h).ok()) break;
    size_t available = size - wire::kHeaderSize;
    size_t n = h.payload_length < available ? h.payload_length : available;
    std::string_view payload(
        reinterpret_cast<const char*>(data) + wire::kHeaderSize, n);
    if (n == h.payload_length) {
      parsed.push_back(WholeFrame{h.opcode, h.sequence, std::string(payload)});
      if (wire::decode_any(h.opcode, payload, h.version).ok()) ++good;
    }
    data += wire::kHeaderSize + n;
    size -= wire::kHeaderSize + n;
  }
  if (!(read == parsed)) std::abort();
  return good;
}

}  // namespace kx::test

#endif  // TESTS_WIRE_WIRE_FUZZ_ONE_H
