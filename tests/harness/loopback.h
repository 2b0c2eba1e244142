// A TCP connection to a port on the loopback address, for tests that speak
// to a queue manager frame by frame.
#ifndef TESTS_HARNESS_LOOPBACK_H
#define TESTS_HARNESS_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kx::test {

// A socket connected to 127.0.0.1:`port` (close-on-exec), or -1 when the
// socket cannot be made or nothing there accepts the connection.
inline int tcp_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kx::test

#endif  // TESTS_HARNESS_LOOPBACK_H
