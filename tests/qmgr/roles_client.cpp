// A small application over libkxbind for the roles test: connects to the
// queue manager NAME and tries each open, printing the codes of each verb.
//
//   roles_client NAME [QUEUE:OPTIONS[:DYNAMIC] | WAIT:PATH]...
//   roles_client NAME --hold=MODEL:DYNAMIC:FILE
//
// OPTIONS is the KXOO_* value in decimal. Prints "CONN cc rc", then one
// "OPEN QUEUE OPTIONS cc rc" line per open (each handle closed again), and
// disconnects. The connection failing ends it after the CONN line. A model
// queue's temporary dynamic queue is named DYNAMIC, by default ROLES.*.
// WAIT:PATH prints "WAIT" and waits, connected, until the file PATH exists
// (a minute at most), for the test to change something meanwhile. Each
// line is written as it is printed.
//
// With --hold it opens the model queue MODEL for exclusive input, prints
// "HOLD name cc rc" at once, and keeps the queue it made until FILE exists
// (a minute at most); then closes it and disconnects.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kx/kx.h"

namespace {

void set_field(char* field, size_t width, const std::string& value) {
  std::memset(field, ' ', width);
  std::memcpy(field, value.data(), value.size() < width ? value.size() : width);
}

// Makes a temporary dynamic queue and keeps it until `request`'s file exists.
int hold(KXLONG hconn, const std::string& request) {
  const size_t first = request.find(':');
  const size_t second = request.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return 2;
  KXOD od = KXOD_DEFAULT;
  set_field(od.ObjectName, sizeof od.ObjectName, request.substr(0, first));
  set_field(od.DynamicQName, sizeof od.DynamicQName,
            request.substr(first + 1, second - first - 1));
  KXLONG hobj = 0, cc = 0, rc = 0;
  KXOPEN(hconn, &od, KXOO_INPUT_EXCLUSIVE, &hobj, &cc, &rc);
  std::string name(od.ObjectName, strnlen(od.ObjectName, KX_NAME_LENGTH));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::printf("HOLD %s %d %d\n", name.c_str(), static_cast<int>(cc),
              static_cast<int>(rc));
  std::fflush(stdout);
  const std::string file = request.substr(second + 1);
  struct stat st {};
  for (int i = 0; i < 6000 && ::stat(file.c_str(), &st) != 0; ++i) {
    ::usleep(10000);
  }
  if (cc != KXCC_FAILED) KXCLOSE(hconn, &hobj, KXCO_NONE, &cc, &rc);
  KXDISC(&hconn, &cc, &rc);
  return 0;
}

// Waits until `path` exists, for at most a minute.
void wait_for(const std::string& path) {
  std::printf("WAIT\n");
  std::fflush(stdout);
  struct stat st {};
  for (int i = 0; i < 6000 && ::stat(path.c_str(), &st) != 0; ++i) {
    ::usleep(10000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: roles_client NAME [QUEUE:OPTIONS]...\n");
    return 2;
  }
  char name[KX_NAME_LENGTH];
  set_field(name, sizeof name, argv[1]);
  KXLONG hconn = 0, cc = 0, rc = 0;
  KXCONN(name, &hconn, &cc, &rc);
  std::printf("CONN %d %d\n", static_cast<int>(cc), static_cast<int>(rc));
  if (cc == KXCC_FAILED) return 0;
  const std::string hold_option = "--hold=";
  if (argc == 3 && std::string(argv[2]).rfind(hold_option, 0) == 0) {
    return hold(hconn, argv[2] + hold_option.size());
  }
  for (int i = 2; i < argc; ++i) {
    std::string op = argv[i];
    if (op.rfind("WAIT:", 0) == 0) {
      wait_for(op.substr(5));
      continue;
    }
    size_t colon = op.find(':');
    if (colon == std::string::npos) return 2;
    std::string queue = op.substr(0, colon);
    KXLONG options = std::atoi(op.c_str() + colon + 1);
    size_t second = op.find(':', colon + 1);
    // What an open of a model queue names its temporary dynamic queue.
    std::string dynamic =
        second == std::string::npos ? "ROLES.*" : op.substr(second + 1);
    KXOD od = KXOD_DEFAULT;
    set_field(od.ObjectName, sizeof od.ObjectName, queue);
    set_field(od.DynamicQName, sizeof od.DynamicQName, dynamic);
    KXLONG hobj = 0;
    KXOPEN(hconn, &od, options, &hobj, &cc, &rc);
    std::printf("OPEN %s %d %d %d\n", queue.c_str(), static_cast<int>(options),
                static_cast<int>(cc), static_cast<int>(rc));
    std::fflush(stdout);
    if (cc != KXCC_FAILED) {
      KXLONG close_cc = 0, close_rc = 0;
      KXCLOSE(hconn, &hobj, KXCO_NONE, &close_cc, &close_rc);
    }
  }
  KXDISC(&hconn, &cc, &rc);
  return 0;
}
