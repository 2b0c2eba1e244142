// Fuzz target: any bytes as the data of a request on the command queue,
// served by the command server against the in-memory stand-in of the
// store. Every request must get a well-formed response within the reply
// size limit, whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command/request.h"
#include "command/server.h"
#include "memory_qmgr.h"
#include "requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::testing::MemoryQueueManager qm;
  qm.add("REPLY", kx::admin::QueueType::local);
  kx::admin::Message request;
  request.descriptor = kx::testing::request_descriptor("REPLY");
  request.data.assign(reinterpret_cast<const char*>(data), size);
  qm.messages(kx::command::kCommandQueue).push_back(request);
  kx::command::serve(qm);

  const auto& replies = qm.messages("REPLY");
  if (replies.empty()) std::abort();
  for (size_t i = 0; i < replies.size(); ++i) {
    const auto& reply = replies[i];
    if (reply.data.size() > kx::command::kMaxReplyLength) std::abort();
    const kx::testing::Reply r = kx::testing::read_reply(reply.data);
    if (!r.well_formed || r.line.size() < 8) std::abort();
    if (r.control != (i + 1 == replies.size() ? 1 : 0)) std::abort();
  }
  return 0;
}
