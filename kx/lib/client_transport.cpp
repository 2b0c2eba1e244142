// Client connection: TCP to the address in KXSERVER ("host:port", IPv6 as
// "[addr]:port"), by default the loopback address and kDefaultPort.
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/address.h"
#include "common/users.h"
#include "transport.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

int connect_tcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  return fd;
}

}  // namespace

Transport open_transport(const std::string& name) {
  Transport t;
  const address::Server server = address::server_address(wire::kDefaultPort);
  if (!server.valid) {
    t.rc = KXRC_Q_MGR_NOT_AVAILABLE;
    return t;
  }
  t.fd = connect_tcp(server.host, server.port);
  if (t.fd < 0) {
    t.rc = KXRC_Q_MGR_NOT_AVAILABLE;
    return t;
  }
  wire::prepare_socket(t.fd, true);
  t.qmgr = name;
  t.user = users::name_of(getuid());
  return t;
}

}  // namespace kx::lib
