// The command function's own work, without the interpreter: exactly the verb
// calls one ZEPHSVC/ZEPHCLC call makes for one command, with the same
// records, options and buffers, in a C++ loop. Built twice, against
// libkxbind (ping_verbs_bind) and libkxclient (ping_verbs_client, address in
// KXSERVER).
//
//   ping_verbs_bind|ping_verbs_client [--floor TRIPS] QMNAME CALLS [COMMAND]
//
// One call: KXCONN; KXOPEN the command queue for output (8208); KXOPEN the
// reply model queue with DynamicQName "<prefix>.*" (8324); KXPUT the escape
// request (PCF command 38, escape type 1, the command text padded to a
// multiple of 4 with blanks; put options 8228); KXGET into a zero-filled
// 10,000-byte buffer (get options 8261, wait 5,000 ms) until the reply whose
// control is 1; KXCLOSE both queues; KXDISC. COMMAND defaults to PING QMGR.
// Prints
//   RESULT verbs.<prefix>.call   us   mean time of one call
//   RESULT verbs.<prefix>.lines  n    response lines of the last call
// With --floor, after every call TRIPS raw round trips go to a server
// process that does nothing but answer, over the library's kind of socket
// (Unix-domain for the bindings, loopback TCP for the client), and it also
// prints
//   RESULT verbs.<prefix>.floor  us   mean time of TRIPS round trips
// the floor of one call measured between the calls themselves, so that
// both see the machine in the same state.
// Exit status 0 on success, 1 when a verb failed (verb and codes on standard
// error), 2 on bad arguments.

#include <kx/kx.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/pcf.h"
#include "echo_server.h"

#ifndef PING_VERBS_TCP
#error "PING_VERBS_TCP must say which socket the library uses (0 or 1)"
#endif

#ifndef PING_VERBS_PREFIX
#error "PING_VERBS_PREFIX must name the package build (ZEPHSV or ZEPHCL)"
#endif

namespace {

constexpr size_t kReplyBufferSize = 10000;
constexpr KXLONG kCommandQueueOpenOptions = 8208;
constexpr KXLONG kReplyQueueOpenOptions = 8324;
constexpr KXLONG kPutOptions = 8228;
constexpr KXLONG kGetOptions = 8261;
constexpr KXLONG kWaitInterval = 5000;

void set_name(KXCHAR* field, const char* name) {
  memset(field, 0, KX_NAME_LENGTH);
  memcpy(field, name, strnlen(name, KX_NAME_LENGTH));
}

bool check(const char* verb, KXLONG cc, KXLONG rc) {
  if (cc == KXCC_OK) return true;
  fprintf(stderr, "ping_verbs: %s failed: cc %d rc %d\n", verb, cc, rc);
  return false;
}

// One call of the command function's verbs; the number of replies in *lines.
bool one_call(const char* qmgr, const std::string& request,
              unsigned char* reply, long* lines) {
  KXCHAR qmgr_name[KX_NAME_LENGTH];
  set_name(qmgr_name, qmgr);
  KXLONG hconn = 0, command_queue = 0, reply_queue = 0, cc = 0, rc = 0;
  KXCONN(qmgr_name, &hconn, &cc, &rc);
  bool ok = check("KXCONN", cc, rc);

  KXOD command_od = KXOD_DEFAULT;
  set_name(command_od.ObjectName, "SYSTEM.ADMIN.COMMAND.QUEUE");
  if (ok) {
    KXOPEN(hconn, &command_od, kCommandQueueOpenOptions, &command_queue, &cc,
           &rc);
    ok = check("KXOPEN command queue", cc, rc);
  }

  KXOD reply_od = KXOD_DEFAULT;
  set_name(reply_od.ObjectName, "SYSTEM.KXSC.REPLY.QUEUE");
  set_name(reply_od.DynamicQName, PING_VERBS_PREFIX ".*");
  if (ok) {
    KXOPEN(hconn, &reply_od, kReplyQueueOpenOptions, &reply_queue, &cc, &rc);
    ok = check("KXOPEN reply model queue", cc, rc);
  }

  if (ok) {
    KXMD md = KXMD_DEFAULT;
    md.MsgType = KXMT_REQUEST;
    memcpy(md.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
    md.Persistence = KXPER_NOT_PERSISTENT;
    memcpy(md.ReplyToQ, reply_od.ObjectName, KX_NAME_LENGTH);
    KXPMO pmo = KXPMO_DEFAULT;
    pmo.Options = kPutOptions;
    KXPUT(hconn, command_queue, &md, &pmo, static_cast<KXLONG>(request.size()),
          request.data(), &cc, &rc);
    ok = check("KXPUT", cc, rc);
  }

  *lines = 0;
  bool last = false;
  while (ok && !last) {
    KXGMO gmo = KXGMO_DEFAULT;
    gmo.Options = kGetOptions;
    gmo.WaitInterval = kWaitInterval;
    KXMD md = KXMD_DEFAULT;
    memset(reply, 0, kReplyBufferSize);
    KXLONG data_length = 0;
    KXGET(hconn, reply_queue, &md, &gmo, kReplyBufferSize, reply, &data_length,
          &cc, &rc);
    ok = check("KXGET", cc, rc);
    if (ok) {
      ++*lines;
      last = kx::pcf::read_int32(reply + kx::pcf::HeaderOffset::kControl) ==
             kx::pcf::kControlLast;
    }
  }

  KXCLOSE(hconn, &reply_queue, KXCO_NONE, &cc, &rc);
  KXCLOSE(hconn, &command_queue, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
  return ok;
}

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// TRIPS round trips on the floor connection; false when one failed.
bool floor_trips(int fd, long trips, std::vector<char>& buffer) {
  for (long i = 0; i < trips; ++i) {
    if (!zeph_floor::round_trip(fd, buffer)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long trips = 0;
  if (argc >= 3 && strcmp(argv[1], "--floor") == 0) {
    trips = strtol(argv[2], nullptr, 10);
    argc -= 2;
    argv += 2;
    if (trips <= 0) {
      fprintf(stderr, "ping_verbs: --floor takes a positive TRIPS\n");
      return 2;
    }
  }
  if (argc < 3 || argc > 4) {
    fprintf(stderr,
            "usage: ping_verbs [--floor TRIPS] QMNAME CALLS [COMMAND]\n");
    return 2;
  }
  const long calls = strtol(argv[2], nullptr, 10);
  const std::string command = argc == 4 ? argv[3] : "PING QMGR";
  if (calls <= 0 || command.empty() || command.size() > 5000) {
    fprintf(stderr, "ping_verbs: CALLS positive, COMMAND 1-5000 bytes\n");
    return 2;
  }
  // Started before the library starts any thread of its own: it forks.
  std::unique_ptr<zeph_floor::EchoProcess> echo;
  int floor_fd = -1;
  std::vector<char> floor_buffer(64);
  if (trips > 0) {
    echo = std::make_unique<zeph_floor::EchoProcess>(PING_VERBS_TCP != 0,
                                                     floor_buffer.size());
    floor_fd = echo->connect_client();
    if (floor_fd < 0 || !floor_trips(floor_fd, 100, floor_buffer)) {
      fprintf(stderr, "ping_verbs: the floor's server did not answer\n");
      return 1;
    }
  }
  // The escape request, laid out as the package lays it out.
  const std::string request = kx::pcf::escape_request(command);
  // Like the package: one heap block per call for the replies.
  long lines = 0;
  for (int i = 0; i < 10; ++i) {  // warm-up, not timed
    std::vector<unsigned char> reply(kReplyBufferSize);
    if (!one_call(argv[1], request, reply.data(), &lines)) return 1;
  }
  Clock::duration in_calls{};
  Clock::duration in_floor{};
  for (long i = 0; i < calls; ++i) {
    const Clock::time_point start = Clock::now();
    auto* reply = static_cast<unsigned char*>(calloc(kReplyBufferSize, 1));
    const bool ok =
        reply != nullptr && one_call(argv[1], request, reply, &lines);
    free(reply);
    if (!ok) return 1;
    const Clock::time_point called = Clock::now();
    in_calls += called - start;
    if (floor_fd >= 0) {
      if (!floor_trips(floor_fd, trips, floor_buffer)) {
        fprintf(stderr, "ping_verbs: a floor round trip failed\n");
        return 1;
      }
      in_floor += Clock::now() - called;
    }
  }
  if (floor_fd >= 0) close(floor_fd);
  const double n = static_cast<double>(calls);
  printf("RESULT verbs.%s.call %.3f\n", PING_VERBS_PREFIX,
         microseconds(in_calls) / n);
  printf("RESULT verbs.%s.lines %ld\n", PING_VERBS_PREFIX, lines);
  if (trips > 0) {
    printf("RESULT verbs.%s.floor %.3f\n", PING_VERBS_PREFIX,
           microseconds(in_floor) / n);
  }
  return 0;
}
