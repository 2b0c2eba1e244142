// The floor under every KX verb: raw round trips of small messages over the
// two kinds of socket the platform uses, to a server that does nothing but
// answer. A verb cannot cost less than one of these; the other benchmarks
// report their figures as multiples of them.
//
//   RawRoundTrip/<transport>            one 64-byte request and its answer
//   ConnectAndRoundTrips/<transport>/N  a new connection, N round trips,
//                                       close: the floor of one command
//                                       function call of N verbs
//
// floor_probe.cpp measures the same for bench/run, without this library.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "echo_server.h"

namespace {

constexpr size_t kMessageSize = 64;

void RawRoundTrip(benchmark::State& state, bool tcp) {
  zeph_floor::EchoServer server(tcp, kMessageSize);
  std::vector<char> buffer(kMessageSize);
  const int fd = server.connect_client();
  for (auto _ : state) {
    if (!zeph_floor::round_trip(fd, buffer)) {
      state.SkipWithError("round trip failed");
    }
  }
  close(fd);
}

void ConnectAndRoundTrips(benchmark::State& state, bool tcp) {
  zeph_floor::EchoServer server(tcp, kMessageSize);
  std::vector<char> buffer(kMessageSize);
  const int64_t trips = state.range(0);
  for (auto _ : state) {
    const int fd = server.connect_client();
    for (int64_t i = 0; i < trips; ++i) {
      if (!zeph_floor::round_trip(fd, buffer)) {
        state.SkipWithError("round trip failed");
      }
    }
    close(fd);
  }
}

BENCHMARK_CAPTURE(RawRoundTrip, unix, false);
BENCHMARK_CAPTURE(RawRoundTrip, tcp, true);
BENCHMARK_CAPTURE(ConnectAndRoundTrips, unix, false)->Arg(8);
BENCHMARK_CAPTURE(ConnectAndRoundTrips, tcp, true)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
