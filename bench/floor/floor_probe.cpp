// The socket floor for bench/run: the same measurements as floor_bench, as
// plain "RESULT name microseconds" lines that the script collects.
//
//   floor_probe unix|tcp CALLS TRIPS [SIZE]
//
// prints, for the transport,
//   RESULT floor.<transport>.trip  us   one raw round trip on an open
//                                       connection (mean of CALLS*TRIPS)
//   RESULT floor.<transport>.call  us   connect, TRIPS round trips, close
//                                       (mean of CALLS): the floor of one
//                                       command-function call of TRIPS verbs
// Exit status 0 on success, 1 when a connect or round trip failed, 2 on bad
// arguments.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "echo_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start)
      .count();
}

// Mean microseconds of one round trip over one open connection.
bool time_round_trips(const zeph_floor::EchoServer& server, long count,
                      double* mean) {
  std::vector<char> buffer(server.message_size());
  const int fd = server.connect_client();
  if (fd < 0) return false;
  for (int i = 0; i < 100; ++i) zeph_floor::round_trip(fd, buffer);
  const Clock::time_point start = Clock::now();
  bool ok = true;
  for (long i = 0; i < count && ok; ++i) {
    ok = zeph_floor::round_trip(fd, buffer);
  }
  *mean = microseconds_since(start) / static_cast<double>(count);
  close(fd);
  return ok;
}

// Mean microseconds of connect + trips round trips + close.
bool time_calls(const zeph_floor::EchoServer& server, long calls, long trips,
                double* mean) {
  std::vector<char> buffer(server.message_size());
  const Clock::time_point start = Clock::now();
  for (long call = 0; call < calls; ++call) {
    const int fd = server.connect_client();
    if (fd < 0) return false;
    for (long i = 0; i < trips; ++i) {
      if (!zeph_floor::round_trip(fd, buffer)) {
        close(fd);
        return false;
      }
    }
    close(fd);
  }
  *mean = microseconds_since(start) / static_cast<double>(calls);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 ||
      (strcmp(argv[1], "unix") != 0 && strcmp(argv[1], "tcp") != 0)) {
    fprintf(stderr, "usage: %s unix|tcp CALLS TRIPS [SIZE]\n", argv[0]);
    return 2;
  }
  const bool tcp = strcmp(argv[1], "tcp") == 0;
  const long calls = strtol(argv[2], nullptr, 10);
  const long trips = strtol(argv[3], nullptr, 10);
  const long size = argc == 5 ? strtol(argv[4], nullptr, 10) : 64;
  if (calls <= 0 || trips <= 0 || size <= 0 || size > 65536) {
    fprintf(stderr, "%s: CALLS, TRIPS and SIZE must be positive\n", argv[0]);
    return 2;
  }
  double trip = 0;
  double call = 0;
  bool ok = true;
  {
    zeph_floor::EchoServer server(tcp, static_cast<size_t>(size));
    ok = time_round_trips(server, calls * trips, &trip) &&
         time_calls(server, calls, trips, &call);
  }
  if (!ok) {
    fprintf(stderr, "%s: a connect or round trip failed\n", argv[0]);
    return 1;
  }
  printf("RESULT floor.%s.trip %.3f\n", argv[1], trip);
  printf("RESULT floor.%s.call %.3f\n", argv[1], call);
  return 0;
}
