// A small application over libkxbind for the roles test: connects to the
// queue manager NAME and tries each open, printing the codes of each verb.
//
//   roles_client NAME [QUEUE:OPTIONS]...
//
// OPTIONS is the KXOO_* value in decimal. Prints "CONN cc rc", then one
// "OPEN QUEUE OPTIONS cc rc" line per open (each handle closed again), and
// disconnects. The connection failing ends it after the CONN line. A model
// queue's temporary dynamic queue is named ROLES.*.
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
  for (int i = 2; i < argc; ++i) {
    std::string op = argv[i];
    size_t colon = op.rfind(':');
    if (colon == std::string::npos) return 2;
    std::string queue = op.substr(0, colon);
    KXLONG options = std::atoi(op.c_str() + colon + 1);
    KXOD od = KXOD_DEFAULT;
    set_field(od.ObjectName, sizeof od.ObjectName, queue);
    // What an open of a model queue names its temporary dynamic queue.
    set_field(od.DynamicQName, sizeof od.DynamicQName, "ROLES.*");
    KXLONG hobj = 0;
    KXOPEN(hconn, &od, options, &hobj, &cc, &rc);
    std::printf("OPEN %s %d %d %d\n", queue.c_str(), static_cast<int>(options),
                static_cast<int>(cc), static_cast<int>(rc));
    if (cc != KXCC_FAILED) {
      KXLONG close_cc = 0, close_rc = 0;
      KXCLOSE(hconn, &hobj, KXCO_NONE, &close_cc, &close_rc);
    }
  }
  KXDISC(&hconn, &cc, &rc);
  return 0;
}
