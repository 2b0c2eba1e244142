// libFuzzer target for the wire protocol's frame parser and decoders
// (built with -DZEPH_FUZZ=ON and clang). Seed corpus: wire_corpus/.
#include <cstddef>
#include <cstdint>

#include "wire_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::test::fuzz_wire_input(data, size);
  return 0;
}
