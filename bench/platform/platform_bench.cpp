// The cost of a put+get pair of a 100-byte non-persistent message on one
// connection, next to two raw round trips of 100 bytes over the same kind of
// socket (Unix-domain for libkxbind, TCP loopback for libkxclient), both
// measured by this program; and the cost of one get of a response line with
// and without messages sent ahead. Built once per library.
//
//   bench_platform_bind / bench_platform_client [benchmark options]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"

namespace {

constexpr size_t kMessageSize = 100;

// Started on first use; stopped and deleted when the program exits.
kx::test::QueueManagerFixture& queue_manager() {
  static kx::test::QueueManagerFixture qm;
  return qm;
}

void check(KXLONG cc, KXLONG rc, const char* what) {
  if (cc != KXCC_OK) {
    throw std::runtime_error(std::string(what) + " failed, reason " +
                             std::to_string(rc));
  }
}

void BM_PutGetPair(benchmark::State& state) {
  kx::test::QueueManagerFixture& qm = queue_manager();
  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(qm.name_field(), &hconn, &cc, &rc);
  check(cc, rc, "KXCONN");
  KXOD od = kx::test::make_od("SYSTEM.DEFAULT.MODEL.QUEUE", "BENCH.*");
  KXOPEN(hconn, &od, KXOO_INPUT_EXCLUSIVE | KXOO_OUTPUT, &hobj, &cc, &rc);
  check(cc, rc, "KXOPEN");
  char data[kMessageSize];
  std::memset(data, 'b', sizeof data);
  char buffer[kMessageSize];
  for (auto _ : state) {
    KXMD md = kx::test::make_md();
    md.Persistence = KXPER_NOT_PERSISTENT;
    KXPMO pmo = kx::test::make_pmo(KXPMO_NO_SYNCPOINT | KXPMO_DEFAULT_CONTEXT);
    KXPUT(hconn, hobj, &md, &pmo, sizeof data, data, &cc, &rc);
    check(cc, rc, "KXPUT");
    KXMD got = kx::test::make_md();
    KXGMO gmo = kx::test::make_gmo(KXGMO_NO_SYNCPOINT);
    KXLONG length = 0;
    KXGET(hconn, hobj, &got, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    check(cc, rc, "KXGET");
    benchmark::DoNotOptimize(length);
  }
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
}

// One get of a response line (a 300-byte message, got with the command
// package's reply options: wait, no syncpoint, accept truncated, fail if
// quiescing) from a temporary dynamic queue holding a response of
// kResponseLines messages, refilled untimed whenever it is empty. With
// exclusive input the queue manager sends messages ahead and most gets are
// answered without a request; with shared input each get is a request.
constexpr int kResponseLines = 1000;
constexpr size_t kLineSize = 300;

void get_lines(benchmark::State& state, KXLONG input_option) {
  kx::test::QueueManagerFixture& qm = queue_manager();
  KXLONG hconn = 0, hobj = 0, cc = 0, rc = 0;
  KXCONN(qm.name_field(), &hconn, &cc, &rc);
  check(cc, rc, "KXCONN");
  KXOD od = kx::test::make_od("SYSTEM.DEFAULT.MODEL.QUEUE", "BENCH.*");
  KXOPEN(hconn, &od, input_option | KXOO_OUTPUT, &hobj, &cc, &rc);
  check(cc, rc, "KXOPEN");
  char line[kLineSize];
  std::memset(line, 'l', sizeof line);
  char buffer[kLineSize];
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      for (int i = 0; i < kResponseLines; ++i) {
        KXMD md = kx::test::make_md();
        md.Persistence = KXPER_NOT_PERSISTENT;
        KXPMO pmo = kx::test::make_pmo(KXPMO_NO_SYNCPOINT);
        KXPUT(hconn, hobj, &md, &pmo, sizeof line, line, &cc, &rc);
        check(cc, rc, "KXPUT");
      }
      left = kResponseLines;
      state.ResumeTiming();
    }
    KXMD got = kx::test::make_md();
    KXGMO gmo = kx::test::make_gmo(KXGMO_WAIT | KXGMO_NO_SYNCPOINT |
                                       KXGMO_ACCEPT_TRUNCATED_MSG |
                                       KXGMO_FAIL_IF_QUIESCING,
                                   5000);
    KXLONG length = 0;
    KXGET(hconn, hobj, &got, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    check(cc, rc, "KXGET");
    benchmark::DoNotOptimize(length);
    --left;
  }
  KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
}

void BM_ResponseLineGetAhead(benchmark::State& state) {
  get_lines(state, KXOO_INPUT_EXCLUSIVE);
}
void BM_ResponseLineGetEach(benchmark::State& state) {
  get_lines(state, KXOO_INPUT_SHARED);
}

// An echo peer on its own thread, over the socket kind of this build.
class EchoPeer {
 public:
  EchoPeer() {
#ifdef KX_BENCH_CLIENT
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 1);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#else
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_ = fds[0];
    server_ = fds[1];
#endif
    thread_ = std::thread([this] { echo(); });
  }
  ~EchoPeer() {
    ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(client_);
    ::close(server_);
  }
  void round_trip(char* buf) {
    send_all(client_, buf);
    recv_all(client_, buf);
  }

 private:
  static bool send_all(int fd, const char* p) {
    size_t n = kMessageSize;
    while (n > 0) {
      ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL);
      if (s <= 0) return false;
      p += s;
      n -= static_cast<size_t>(s);
    }
    return true;
  }
  static bool recv_all(int fd, char* p) {
    size_t n = kMessageSize;
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void echo() {
    char buf[kMessageSize];
    while (recv_all(server_, buf) && send_all(server_, buf)) {
    }
  }
  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
};

void BM_TwoRawRoundTrips(benchmark::State& state) {
  EchoPeer peer;
  char buf[kMessageSize];
  std::memset(buf, 'r', sizeof buf);
  for (auto _ : state) {
    peer.round_trip(buf);
    peer.round_trip(buf);
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

BENCHMARK(BM_PutGetPair)->UseRealTime();
BENCHMARK(BM_TwoRawRoundTrips)->UseRealTime();
BENCHMARK(BM_ResponseLineGetAhead)->UseRealTime();
BENCHMARK(BM_ResponseLineGetEach)->UseRealTime();

BENCHMARK_MAIN();
