// DISPLAY QUEUE(*) over 1,000 and 10,000 queues through a real queue
// manager (kx_fixture.h) and libkxbind: the request put, every reply got.
// Time per queue should stay flat from 1,000 to 10,000 queues.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "requests.h"

namespace {

// One connection, the command queue open for output and a dynamic reply
// queue, closed (and the reply queue deleted) when it goes.
class Session {
 public:
  explicit Session(const kx::test::QueueManagerFixture& qm) {
    KXLONG cc = 0, rc = 0;
    KXCONN(qm.name_field(), &hconn_, &cc, &rc);
    KXOD od = kx::test::make_od("SYSTEM.ADMIN.COMMAND.QUEUE");
    KXOPEN(hconn_, &od, KXOO_OUTPUT, &command_, &cc, &rc);
    od = kx::test::make_od("SYSTEM.KXSC.REPLY.QUEUE", "BENCH.*");
    KXOPEN(hconn_, &od, KXOO_INPUT_EXCLUSIVE, &reply_, &cc, &rc);
    reply_queue_.assign(od.ObjectName, strnlen(od.ObjectName, 48));
  }
  ~Session() {
    KXLONG cc = 0, rc = 0;
    if (reply_ != 0) KXCLOSE(hconn_, &reply_, KXCO_NONE, &cc, &rc);
    if (command_ != 0) KXCLOSE(hconn_, &command_, KXCO_NONE, &cc, &rc);
    if (hconn_ != 0) KXDISC(&hconn_, &cc, &rc);
  }

  // Sends one command; returns the number of reply lines, -1 on failure.
  int run(const std::string& command) {
    const std::string data = kx::pcf::escape_request(command);
    KXMD md = kx::testing::request_descriptor(reply_queue_);
    KXPMO pmo = kx::test::make_pmo(KXPMO_NO_SYNCPOINT);
    KXLONG cc = 0, rc = 0;
    KXPUT(hconn_, command_, &md, &pmo, static_cast<KXLONG>(data.size()),
          data.data(), &cc, &rc);
    if (cc != KXCC_OK) return -1;
    for (int lines = 1;; ++lines) {
      KXMD reply = kx::test::make_md();
      KXGMO gmo = kx::test::make_gmo(KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 30000);
      KXLONG length = 0;
      KXGET(hconn_, reply_, &reply, &gmo, static_cast<KXLONG>(buffer_.size()),
            buffer_.data(), &length, &cc, &rc);
      if (cc != KXCC_OK) return -1;
      if (kx::testing::read_reply(std::string(buffer_.data(), length))
              .control == 1) {
        return lines;
      }
    }
  }

 private:
  KXLONG hconn_ = 0, command_ = 0, reply_ = 0;
  std::string reply_queue_;
  std::vector<char> buffer_ = std::vector<char>(10000);
};

void BM_DisplayQueueThroughQueueManager(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  kx::test::QueueManagerFixture qm;
  Session session(qm);
  for (int i = 0; i < count; ++i) {
    if (session.run("DEFINE QLOCAL(BENCH.Q." + std::to_string(100000 + i) +
                    ")") != 1) {
      state.SkipWithError("DEFINE failed");
      return;
    }
  }
  for (auto _ : state) {
    if (session.run("DISPLAY QUEUE(BENCH.Q.*) ALL") != count + 1) {
      state.SkipWithError("DISPLAY failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_DisplayQueueThroughQueueManager)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
