// DISPLAY QUEUE(*) over 1,000 and 10,000 queues, in process: the command
// run, its response encoded and put, against the in-memory stand-in of the
// store used by the command tests (so the figures are the command server's
// own cost, not the store's). Time per queue should stay flat from 1,000 to
// 10,000 queues.
#include <benchmark/benchmark.h>

#include <string>

#include "command/server.h"
#include "memory_qmgr.h"
#include "requests.h"

namespace {

void display_all_queues(benchmark::State& state, const char* command) {
  const int count = static_cast<int>(state.range(0));
  kx::testing::MemoryQueueManager qm;
  qm.add("REPLY", kx::admin::QueueType::local);
  qm.queues()["REPLY"].definition.max_depth = 999999999;
  for (int i = 0; i < count; ++i) {
    qm.add("BENCH.QUEUE." + std::to_string(100000 + i),
           kx::admin::QueueType::local);
  }
  const kx::admin::Message request =
      kx::testing::request_message(command, "REPLY");
  for (auto _ : state) {
    qm.messages(kx::command::kCommandQueue).push_back(request);
    kx::command::serve(qm);
    state.PauseTiming();
    if (qm.messages("REPLY").size() < static_cast<size_t>(count)) {
      state.SkipWithError("short response");
    }
    qm.messages("REPLY").clear();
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
