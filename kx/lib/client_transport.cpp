// Client connection: TCP to the address in KXSERVER ("host:port", IPv6 as
// "[addr]:port"), by default the loopback address and kDefaultPort.
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/users.h"
#include "transport.h"
#include "wire/wire.h"

namespace kx::lib {
namespace {

constexpr const char* kDefaultHost = "127.0.0.1";

// Splits KXSERVER into host and port. False when it has no usable form.
bool parse_server(const std::string& value, std::string* host,
                  std::string* port) {
  std::string rest;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() ||
        value[close + 1] != ':') {
      return false;
    }
    *host = value.substr(1, close - 1);
    *port = value.substr(close + 2);
  } else {
    size_t colon = value.rfind(':');
    if (colon == std::string::npos ||
        value.find(':') != colon) {  // bare IPv6 needs brackets
      return false;
    }
    *host = value.substr(0, colon);
    *port = value.substr(colon + 1);
  }
  if (host->empty() || port->empty() || port->size() > 5) return false;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  int n = std::atoi(port->c_str());
  return n > 0 && n < 65536;
}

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
  const char* server = std::getenv("KXSERVER");
  std::string host = kDefaultHost;
  std::string port = std::to_string(wire::kDefaultPort);
  if (server != nullptr && *server != '\0' &&
      !parse_server(server, &host, &port)) {
    t.rc = KXRC_Q_MGR_NOT_AVAILABLE;
    return t;
  }
  t.fd = connect_tcp(host, port);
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
