// The message side of the crash loop (tests/fault/crash_loop): a producer
// that keeps putting numbered persistent messages while the queue manager is
// killed and restarted under it, and a drain that reads back what survived.
//
//   crash_client produce QMNAME QUEUE ACKED DOUBT UNITS STOPFILE
//     Puts persistent messages "SEQ <n>", n = 1, 2, ..., to QUEUE, by turns
//     one put outside any unit of work, then a unit of work of three puts
//     under syncpoint ended by KXCMIT. A number is appended to the file
//     ACKED (one a line) once the queue manager has acknowledged it (its
//     KXPUT, or its unit's KXCMIT, returned completion code 0), before
//     anything else is sent: it must survive any crash, once. A number whose
//     put or commit failed is appended to DOUBT (it may or may not have been
//     stored) and never used again. Every unit is appended to UNITS as
//     "<outcome> n1 n2 n3": "committed"; "uncommitted" when a put failed, so
//     KXCMIT was never called and the unit must be backed out (none of its
//     messages may survive); "doubt" when KXCMIT failed (all of its messages
//     or none may survive, never some). A failed verb ends the connection;
//     the producer reconnects (every 20 ms while the queue manager is down)
//     and carries on, until STOPFILE exists. Exit 0.
//
//   crash_client drain QMNAME QUEUE
//     Gets every message from QUEUE without waiting and prints each one's
//     number, one a line, in the order got. Exit 0 when the queue ended
//     with no message available, 1 when a verb failed.
//
// Bindings connection (libkxbind). Exit status 2 on bad arguments.

#include <kx/kx.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kx_test_util.h"

namespace {

struct Connection {
  KXLONG hconn = 0;
  KXLONG hobj = 0;
  KXLONG cc = 0;
  KXLONG rc = 0;

  // Connects and opens the queue with the given options; false (and
  // everything closed again) when either failed.
  bool open(const char* qmgr, const char* queue, KXLONG options) {
    KXCHAR qmgr_name[KX_NAME_LENGTH];
    kx::test::set_field(qmgr_name, KX_NAME_LENGTH, qmgr, '\0');
    KXCONN(qmgr_name, &hconn, &cc, &rc);
    if (cc != KXCC_OK) return false;
    KXOD od = kx::test::make_od(queue);
    KXOPEN(hconn, &od, options, &hobj, &cc, &rc);
    if (cc != KXCC_OK) {
      end();
      return false;
    }
    return true;
  }

  void end() {
    KXLONG ignored_cc = 0, ignored_rc = 0;
    if (hobj != 0) KXCLOSE(hconn, &hobj, KXCO_NONE, &ignored_cc, &ignored_rc);
    if (hconn != 0) KXDISC(&hconn, &ignored_cc, &ignored_rc);
    hobj = 0;
    hconn = 0;
  }
};

// Appends one line to path, unbuffered, so that a reader sees it the moment
// this returns.
void append_line(const char* path, const std::string& line) {
  FILE* file = fopen(path, "a");
  if (file == nullptr) {
    perror(path);
    exit(1);
  }
  fprintf(file, "%s\n", line.c_str());
  fclose(file);
}

bool put_numbered(Connection& connection, long number, bool syncpoint) {
  char body[32];
  const int length = snprintf(body, sizeof body, "SEQ %ld", number);
  KXMD md = kx::test::make_md();
  md.MsgType = KXMT_DATAGRAM;
  md.Persistence = KXPER_PERSISTENT;
  KXPMO pmo =
      kx::test::make_pmo(syncpoint ? KXPMO_SYNCPOINT : KXPMO_NO_SYNCPOINT);
  KXPUT(connection.hconn, connection.hobj, &md, &pmo, length, body,
        &connection.cc, &connection.rc);
  return connection.cc == KXCC_OK;
}

struct Logs {
  const char* acked;
  const char* doubt;
  const char* units;
};

// One put outside any unit of work.
void single_put(Connection& connection, long number, const Logs& logs) {
  if (put_numbered(connection, number, false)) {
    append_line(logs.acked, std::to_string(number));
  } else {
    append_line(logs.doubt, std::to_string(number));
    connection.end();
  }
}

// A unit of work of three puts and KXCMIT. After a failed put the unit is
// backed out (KXBACK; when the connection is broken the queue manager backs
// it out itself) before the connection is ended, since KXDISC would commit.
void unit_of_puts(Connection& connection, long first, const Logs& logs) {
  const std::string numbers = std::to_string(first) + " " +
                              std::to_string(first + 1) + " " +
                              std::to_string(first + 2);
  bool put = true;
  for (long n = first; n < first + 3 && put; ++n) {
    put = put_numbered(connection, n, true);
  }
  const char* outcome = "uncommitted";
  if (put) {
    KXCMIT(connection.hconn, &connection.cc, &connection.rc);
    outcome = connection.cc == KXCC_OK ? "committed" : "doubt";
  } else {
    KXLONG cc = 0, rc = 0;
    KXBACK(connection.hconn, &cc, &rc);
  }
  for (long n = first; n < first + 3; ++n) {
    append_line(put && connection.cc == KXCC_OK ? logs.acked : logs.doubt,
                std::to_string(n));
  }
  append_line(logs.units, std::string(outcome) + " " + numbers);
  if (connection.cc != KXCC_OK) connection.end();
}

int produce(const char* qmgr, const char* queue, const Logs& logs,
            const char* stop_file) {
  Connection connection;
  long number = 1;
  bool unit_next = false;
  while (access(stop_file, F_OK) != 0) {
    if (connection.hconn == 0 && !connection.open(qmgr, queue, KXOO_OUTPUT)) {
      usleep(20000);
      continue;
    }
    if (unit_next) {
      unit_of_puts(connection, number, logs);
      number += 3;
    } else {
      single_put(connection, number, logs);
      number += 1;
    }
    unit_next = !unit_next;
  }
  connection.end();
  return 0;
}

int drain(const char* qmgr, const char* queue) {
  Connection connection;
  if (!connection.open(qmgr, queue, KXOO_INPUT_SHARED)) {
    fprintf(stderr, "crash_client: open %s failed: cc %d rc %d\n", queue,
            connection.cc, connection.rc);
    return 1;
  }
  for (;;) {
    KXMD md = kx::test::make_md();
    KXGMO gmo = kx::test::make_gmo(KXGMO_NO_SYNCPOINT);
    char body[64] = {};
    KXLONG length = 0;
    KXGET(connection.hconn, connection.hobj, &md, &gmo, sizeof body - 1, body,
          &length, &connection.cc, &connection.rc);
    if (connection.rc == KXRC_NO_MSG_AVAILABLE) break;
    if (connection.cc != KXCC_OK) {
      fprintf(stderr, "crash_client: get failed: cc %d rc %d\n", connection.cc,
              connection.rc);
      connection.end();
      return 1;
    }
    long number = 0;
    if (sscanf(body, "SEQ %ld", &number) != 1) {
      fprintf(stderr, "crash_client: unexpected message '%s'\n", body);
      connection.end();
      return 1;
    }
    printf("%ld\n", number);
  }
  connection.end();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && strcmp(argv[1], "produce") == 0) {
    const Logs logs = {argv[4], argv[5], argv[6]};
    return produce(argv[2], argv[3], logs, argv[7]);
  }
  if (argc == 4 && strcmp(argv[1], "drain") == 0) {
    return drain(argv[2], argv[3]);
  }
  fprintf(stderr,
          "usage: %s produce QMNAME QUEUE ACKED DOUBT UNITS STOPFILE\n"
          "       %s drain QMNAME QUEUE\n",
          argv[0], argv[0]);
  return 2;
}
