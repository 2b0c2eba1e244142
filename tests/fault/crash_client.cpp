// The message side of the crash loop (tests/fault/crash_loop): a producer
// that keeps putting numbered persistent messages while the queue manager is
// killed and restarted under it, and a drain that reads back what survived.
//
//   crash_client produce QMNAME QUEUE ACKED DOUBT STOPFILE
//     Puts persistent messages "SEQ <n>", n = 1, 2, ..., outside any unit of
//     work, to QUEUE. Each n whose KXPUT returned completion code 0 is
//     appended to the file ACKED (one number a line) before the next put:
//     the queue manager has acknowledged it, so it must survive any crash.
//     An n whose put failed is appended to DOUBT (it may or may not have
//     been stored) and never used again. A failed verb ends the connection;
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

namespace {

void set_name(KXCHAR* field, const char* name) {
  memset(field, 0, KX_NAME_LENGTH);
  memcpy(field, name, strnlen(name, KX_NAME_LENGTH));
}

struct Connection {
  KXLONG hconn = 0;
  KXLONG hobj = 0;
  KXLONG cc = 0;
  KXLONG rc = 0;

  // Connects and opens the queue with the given options; false (and
  // everything closed again) when either failed.
  bool open(const char* qmgr, const char* queue, KXLONG options) {
    KXCHAR qmgr_name[KX_NAME_LENGTH];
    set_name(qmgr_name, qmgr);
    KXCONN(qmgr_name, &hconn, &cc, &rc);
    if (cc != KXCC_OK) return false;
    KXOD od{};
    memcpy(od.Structid, KXOD_STRUC_ID, 4);
    od.Version = KX_RECORD_VERSION_1;
    od.ObjectType = KXOT_QUEUE;
    set_name(od.ObjectName, queue);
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

// Appends one number and a newline to path, unbuffered, so that a reader
// sees every line the moment this returns.
void append_number(const char* path, long number) {
  FILE* file = fopen(path, "a");
  if (file == nullptr) {
    perror(path);
    exit(1);
  }
  fprintf(file, "%ld\n", number);
  fclose(file);
}

bool put_numbered(Connection& connection, long number) {
  char body[32];
  const int length = snprintf(body, sizeof body, "SEQ %ld", number);
  KXMD md{};
  memcpy(md.Structid, KXMD_STRUC_ID, 4);
  md.Version = KX_RECORD_VERSION_1;
  md.MsgType = KXMT_DATAGRAM;
  md.Expiry = KX_EXPIRY_UNLIMITED;
  md.Encoding = KX_ENCODING_NATIVE;
  memcpy(md.Format, KX_FORMAT_NONE, KX_FORMAT_LENGTH);
  md.Priority = KX_PRIORITY_AS_QUEUE_DEFAULT;
  md.Persistence = KXPER_PERSISTENT;
  KXPMO pmo{};
  memcpy(pmo.Structid, KXPMO_STRUC_ID, 4);
  pmo.Version = KX_RECORD_VERSION_1;
  pmo.Options = KXPMO_NO_SYNCPOINT;
  KXPUT(connection.hconn, connection.hobj, &md, &pmo, length, body,
        &connection.cc, &connection.rc);
  return connection.cc == KXCC_OK;
}

int produce(const char* qmgr, const char* queue, const char* acked,
            const char* doubt, const char* stop_file) {
  Connection connection;
  long number = 1;
  while (access(stop_file, F_OK) != 0) {
    if (connection.hconn == 0 && !connection.open(qmgr, queue, KXOO_OUTPUT)) {
      usleep(20000);
      continue;
    }
    if (put_numbered(connection, number)) {
      append_number(acked, number);
    } else {
      append_number(doubt, number);
      connection.end();
    }
    ++number;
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
    KXMD md{};
    memcpy(md.Structid, KXMD_STRUC_ID, 4);
    md.Version = KX_RECORD_VERSION_1;
    KXGMO gmo{};
    memcpy(gmo.Structid, KXGMO_STRUC_ID, 4);
    gmo.Version = KX_RECORD_VERSION_1;
    gmo.Options = KXGMO_NO_SYNCPOINT;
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
  if (argc == 7 && strcmp(argv[1], "produce") == 0) {
    return produce(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  if (argc == 4 && strcmp(argv[1], "drain") == 0) {
    return drain(argv[2], argv[3]);
  }
  fprintf(stderr,
          "usage: %s produce QMNAME QUEUE ACKED DOUBT STOPFILE\n"
          "       %s drain QMNAME QUEUE\n",
          argv[0], argv[0]);
  return 2;
}
