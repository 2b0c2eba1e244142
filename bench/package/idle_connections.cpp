// What a queue manager spends on connections that stay open and idle: opens
// CONNECTIONS connections to QMNAME (each opens and closes the command
// queue once, so that the queue manager's side of each has read requests
// and waits for the next), then reads the processor time of the queue
// manager's process QM_PID (clock_getcpuclockid: every thread, to the
// nanosecond) over SECONDS while all of them stay idle. Built twice, against
// libkxbind (idle_connections_bind) and libkxclient (idle_connections_client,
// address in KXSERVER).
//
//   idle_connections_bind|idle_connections_client LABEL QMNAME QM_PID
//                                                 CONNECTIONS SECONDS
// Prints
//   RESULT LABEL.qm_cpu_pct   the queue manager's processor use, % of one
//                             processor, over the idle SECONDS
//   RESULT LABEL.qm_cpu_ms    the same in ms
// Exit status 0 on success, 1 when a verb failed (verb and codes on
// standard error), 2 on bad arguments.

#include <kx/kx.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr KXLONG kCommandQueueOpenOptions = 8208;

void set_name(KXCHAR* field, const char* name) {
  memset(field, 0, KX_NAME_LENGTH);
  memcpy(field, name, strnlen(name, KX_NAME_LENGTH));
}

bool check(const char* verb, KXLONG cc, KXLONG rc) {
  if (cc == KXCC_OK) return true;
  fprintf(stderr, "idle_connections: %s failed: cc %d rc %d\n", verb, cc, rc);
  return false;
}

// One connection to `qmgr` that has opened and closed the command queue;
// its handle in *hconn.
bool connect_once(const char* qmgr, KXLONG* hconn) {
  KXCHAR name[KX_NAME_LENGTH];
  set_name(name, qmgr);
  KXLONG cc = 0, rc = 0, hobj = 0;
  KXCONN(name, hconn, &cc, &rc);
  if (!check("KXCONN", cc, rc)) return false;
  KXOD od = KXOD_DEFAULT;
  set_name(od.ObjectName, "SYSTEM.ADMIN.COMMAND.QUEUE");
  KXOPEN(*hconn, &od, kCommandQueueOpenOptions, &hobj, &cc, &rc);
  if (!check("KXOPEN", cc, rc)) return false;
  KXCLOSE(*hconn, &hobj, KXCO_NONE, &cc, &rc);
  return check("KXCLOSE", cc, rc);
}

// The processor time of process `pid` in ns, or -1 when it cannot be read.
long long process_cpu_ns(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr,
            "usage: idle_connections LABEL QMNAME QM_PID CONNECTIONS "
            "SECONDS\n");
    return 2;
  }
  const char* label = argv[1];
  const pid_t qm = static_cast<pid_t>(strtol(argv[3], nullptr, 10));
  const long connections = strtol(argv[4], nullptr, 10);
  const double seconds = strtod(argv[5], nullptr);
  if (qm <= 0 || process_cpu_ns(qm) < 0 || connections <= 0 ||
      connections > 1000 || seconds <= 0 || seconds > 3600) {
    fprintf(stderr,
            "idle_connections: QM_PID a running process, CONNECTIONS "
            "1-1000, SECONDS 0-3600\n");
    return 2;
  }
  std::vector<KXLONG> handles(static_cast<size_t>(connections), 0);
  for (KXLONG& h : handles) {
    if (!connect_once(argv[2], &h)) return 1;
  }
  usleep(200000);  // the last replies' looks and wake-ups are not idle time
  const long long before = process_cpu_ns(qm);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const long long used = process_cpu_ns(qm) - before;
  printf("RESULT %s.qm_cpu_pct %.4f\n", label, used / 1e7 / seconds);
  printf("RESULT %s.qm_cpu_ms %.3f\n", label, used / 1e6);
  bool ok = true;
  for (KXLONG& h : handles) {
    KXLONG cc = 0, rc = 0;
    KXDISC(&h, &cc, &rc);
    ok = check("KXDISC", cc, rc) && ok;
  }
  return ok ? 0 : 1;
}
