// The queue manager's durable put rate: persistent messages put outside any
// unit of work, so each KXPUT returns only once its message is committed.
//
//   put_rate QMNAME QUEUE PRODUCERS PUTS [SIZE]
//
// PRODUCERS threads, each with its own connection, put PUTS persistent
// messages of SIZE bytes (default 100) each to the local queue QUEUE.<n>
// (n = 1..PRODUCERS; the queues must exist and hold PUTS more messages).
// Prints
//   RESULT put.persistent.p<PRODUCERS>.rate  n/s  messages per second, all
//                                                 producers together
// Exit status 0 on success, 1 when a verb failed (the failing verb and its
// codes on standard error), 2 on bad arguments.

#include <kx/kx.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kx_test_util.h"

namespace {

bool report(const char* verb, KXLONG cc, KXLONG rc) {
  if (cc == KXCC_OK) return true;
  fprintf(stderr, "put_rate: %s failed: cc %d rc %d\n", verb, cc, rc);
  return false;
}

// One producer: connect, open its queue for output, PUTS persistent puts,
// close, disconnect.
bool produce(const std::string& qmgr, const std::string& queue, long puts,
             size_t size) {
  KXCHAR qmgr_name[KX_NAME_LENGTH];
  kx::test::set_field(qmgr_name, KX_NAME_LENGTH, qmgr, '\0');
  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(qmgr_name, &hconn, &cc, &rc);
  if (!report("KXCONN", cc, rc)) return false;
  KXOD od = kx::test::make_od(queue);
  KXOPEN(hconn, &od, KXOO_OUTPUT | KXOO_FAIL_IF_QUIESCING, &hobj, &cc, &rc);
  bool ok = report("KXOPEN", cc, rc);
  const std::vector<char> body(size, 'p');
  for (long i = 0; i < puts && ok; ++i) {
    KXMD md = kx::test::make_md();
    md.MsgType = KXMT_DATAGRAM;
    md.Persistence = KXPER_PERSISTENT;
    KXPMO pmo =
        kx::test::make_pmo(KXPMO_NO_SYNCPOINT | KXPMO_FAIL_IF_QUIESCING);
    KXPUT(hconn, hobj, &md, &pmo, static_cast<KXLONG>(body.size()), body.data(),
          &cc, &rc);
    ok = report("KXPUT", cc, rc);
  }
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    fprintf(stderr, "usage: %s QMNAME QUEUE PRODUCERS PUTS [SIZE]\n", argv[0]);
    return 2;
  }
  const std::string qmgr = argv[1];
  const std::string queue = argv[2];
  const long producers = strtol(argv[3], nullptr, 10);
  const long puts = strtol(argv[4], nullptr, 10);
  const long size = argc == 6 ? strtol(argv[5], nullptr, 10) : 100;
  if (producers <= 0 || producers > 64 || puts <= 0 || size < 0) {
    fprintf(stderr, "%s: PRODUCERS 1-64, PUTS positive\n", argv[0]);
    return 2;
  }
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (long n = 1; n <= producers; ++n) {
    threads.emplace_back([&, n] {
      if (!produce(qmgr, queue + "." + std::to_string(n), puts,
                   static_cast<size_t>(size))) {
        ok = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (!ok) return 1;
  printf("RESULT put.persistent.p%ld.rate %.1f\n", producers,
         static_cast<double>(producers * puts) / seconds);
  return 0;
}
