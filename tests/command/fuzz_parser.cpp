// Fuzz target: any bytes as a command text, parsed and, when valid, run
// against the in-memory stand-in of the store. A syntax error must point
// into the text; every response starts with a message line and keeps every
// line within the limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command/executor.h"
#include "command/parser.h"
#include "memory_qmgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kx::command::Command command;
  kx::command::ParseError error;
  if (!kx::command::parse(text, &command, &error)) {
    if (error.column < 1 ||
        static_cast<size_t>(error.column) > text.size() + 1) {
      std::abort();
    }
    if (error.message.size() < 8 || error.message[6] != 'E') std::abort();
  }
  kx::testing::MemoryQueueManager qm;
  const kx::command::Response response = kx::command::execute(text, qm);
  if (response.lines.empty() || response.lines[0].rfind("KX", 0) != 0) {
    std::abort();
  }
  for (const std::string& line : response.lines) {
    if (line.size() > kx::command::kMaxLineLength) std::abort();
  }
  return 0;
}
