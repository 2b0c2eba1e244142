// Fuzz target: any bytes as the data of a request on the command queue,
// served by the command server against a real queue-manager core on a
// temporary store (core_fixture.h). Every reply must be well formed and
// within the reply size limit, whatever the request holds, and the
// response complete unless the command changed the reply queue itself: then
// the request is on the dead-letter queue and the log says why. The core is
// made once per process and put back as it was after every input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command/executor.h"
#include "command/request.h"
#include "command/server.h"
#include "core_fixture.h"
#include "requests.h"

namespace {

kx::test::CoreFixture& core() {
  static kx::test::CoreFixture fixture;
  static const bool ready = [] {
    const bool defined =
        kx::command::execute("DEFINE QLOCAL(REPLY)", fixture.qm())
            .completion_code == 0;
    fixture.checkpoint();
    return defined;
  }();
  if (!ready) std::abort();
  return fixture;
}

// Whether the replies are well formed, in the limit and end with the last.
bool complete_response(const std::vector<kx::admin::Message>& replies) {
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].data.size() > kx::command::kMaxReplyLength) std::abort();
    const kx::testing::Reply r = kx::testing::read_reply(replies[i].data);
    if (!r.well_formed || r.line.size() < 8) std::abort();
    if (r.control == 1) {
      if (i + 1 != replies.size()) std::abort();
      return true;
    }
    if (r.control != 0) std::abort();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::test::CoreFixture& fixture = core();
  kx::admin::Message request;
  request.descriptor = kx::testing::request_descriptor("REPLY");
  request.data.assign(reinterpret_cast<const char*>(data), size);
  if (fixture.put(kx::command::kCommandQueue, request) != KXRC_NONE) {
    std::abort();
  }
  kx::command::serve(fixture.qm());
  if (!complete_response(fixture.take_all("REPLY"))) {
    // The command changed the reply queue so that it could not take the
    // rest: the request went to the dead-letter queue, and the log says so.
    const bool dead_lettered =
        !fixture.take_all(kx::command::kDeadLetterQueue).empty();
    const std::vector<std::string> log = fixture.log_lines();
    if (!dead_lettered || log.empty()) std::abort();
  }
  if (!fixture.restore()) std::abort();
  return 0;
}
