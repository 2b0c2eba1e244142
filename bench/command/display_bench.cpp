// DISPLAY QUEUE(*) over 1,000 and 10,000 queues, in process: the command
// run, its response encoded and put, against a real queue-manager core on a
// temporary store (core_fixture.h). No connection is involved, so the
// figures are the command server's and the core's own cost (a display
// reads no store). Time per queue should stay flat from 1,000 to 10,000
// queues.
#include <benchmark/benchmark.h>

#include <string>

#include "command/executor.h"
#include "command/server.h"
#include "core_fixture.h"
#include "requests.h"

namespace {

bool define(kx::test::CoreFixture& core, const std::string& command) {
  return kx::command::execute(command, core.qm()).completion_code == 0;
}

void display_all_queues(benchmark::State& state, const char* command) {
  const int count = static_cast<int>(state.range(0));
  kx::test::CoreFixture core;
  bool ready = define(core, "DEFINE QLOCAL(REPLY) MAXDEPTH(999999999)");
  for (int i = 0; ready && i < count; ++i) {
    ready = define(
        core, "DEFINE QLOCAL(BENCH.QUEUE." + std::to_string(100000 + i) + ")");
  }
  if (!ready) {
    state.SkipWithError("DEFINE failed");
    return;
  }
  const kx::admin::Message request =
      kx::testing::request_message(command, "REPLY");
  for (auto _ : state) {
    if (core.put(kx::command::kCommandQueue, request) != KXRC_NONE) {
      state.SkipWithError("the request could not be put");
      break;
    }
    kx::command::serve(core.qm());
    state.PauseTiming();
    if (core.take_all("REPLY").size() < static_cast<size_t>(count)) {
      state.SkipWithError("short response");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_DisplayQueueAll(benchmark::State& state) {
  display_all_queues(state, "DISPLAY QUEUE(*) ALL");
}
void BM_DisplayQueue(benchmark::State& state) {
  display_all_queues(state, "DISPLAY QUEUE(*)");
}

BENCHMARK(BM_DisplayQueueAll)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayQueue)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
