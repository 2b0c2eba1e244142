// Fuzz target: any bytes as a command text, parsed and, when valid, run
// against a real queue-manager core on a temporary store (core_fixture.h).
// A syntax error must point into the text; every response starts with a
// message line and keeps every line within the limit. The core is made
// once per process and put back as it was after every input, so that no
// input sees another's changes and the store stays small.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command/executor.h"
#include "command/parser.h"
#include "core_fixture.h"

namespace {

kx::test::CoreFixture& core() {
  static kx::test::CoreFixture fixture;
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kx::command::Command command;
  kx::command::ParseError error;
  if (!kx::command::parse(text, &command, &error).ok()) {
    if (error.column < 1 ||
        static_cast<size_t>(error.column) > text.size() + 1) {
      std::abort();
    }
    if (error.message.size() < 8 || error.message[6] != 'E') std::abort();
  }
  const kx::command::Response response =
      kx::command::execute(text, core().qm());
  if (response.lines.empty() || response.lines[0].rfind("KX", 0) != 0) {
    std::abort();
  }
  for (const std::string& line : response.lines) {
    if (line.size() > kx::command::kMaxLineLength) std::abort();
  }
  if (!core().restore()) std::abort();
  return 0;
}
