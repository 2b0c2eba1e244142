// The floor under every KX verb: raw round trips of small messages over the
// two kinds of socket the platform uses, to a server that does nothing but
// answer. A verb cannot cost less than one of these; the other benchmarks
// report their figures as multiples of them.
//
//   RawRoundTrip/<transport>            one 64-byte request and its answer
//   ConnectAndRoundTrips/<transport>/N  a new connection, N round trips,
//                                       close: the floor of one command
//                                       function call of N verbs

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMessageSize = 64;

bool read_exact(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool write_exact(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Answers every 64-byte message on every connection, one thread each.
class EchoServer {
 public:
  explicit EchoServer(bool tcp) : tcp_(tcp) {
    listener_ = tcp ? listen_tcp() : listen_unix();
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EchoServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    if (!tcp_) unlink(path_.c_str());
  }

  int connect_client() const {
    int fd = -1;
    if (tcp_) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0) {
        close(fd);
        return -1;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0) {
        close(fd);
        return -1;
      }
    }
    return fd;
  }

 private:
  int listen_tcp() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd, 128);
    return fd;
  }

  int listen_unix() {
    char directory[] = "/tmp/kx_floor_XXXXXX";
    path_ = std::string(mkdtemp(directory)) + "/socket";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 128);
    return fd;
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (tcp_) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      workers_.emplace_back([fd] {
        char buffer[kMessageSize];
        while (read_exact(fd, buffer, sizeof buffer) &&
               write_exact(fd, buffer, sizeof buffer)) {
        }
        close(fd);
      });
    }
  }

  bool tcp_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

bool round_trip(int fd) {
  char buffer[kMessageSize] = {};
  return write_exact(fd, buffer, sizeof buffer) &&
         read_exact(fd, buffer, sizeof buffer);
}

void RawRoundTrip(benchmark::State& state, bool tcp) {
  EchoServer server(tcp);
  const int fd = server.connect_client();
  for (auto _ : state) {
    if (!round_trip(fd)) state.SkipWithError("round trip failed");
  }
  close(fd);
}

void ConnectAndRoundTrips(benchmark::State& state, bool tcp) {
  EchoServer server(tcp);
  const int64_t trips = state.range(0);
  for (auto _ : state) {
    const int fd = server.connect_client();
    for (int64_t i = 0; i < trips; ++i) {
      if (!round_trip(fd)) state.SkipWithError("round trip failed");
    }
    close(fd);
  }
}

BENCHMARK_CAPTURE(RawRoundTrip, unix, false);
BENCHMARK_CAPTURE(RawRoundTrip, tcp, true);
BENCHMARK_CAPTURE(ConnectAndRoundTrips, unix, false)->Arg(8);
BENCHMARK_CAPTURE(ConnectAndRoundTrips, tcp, true)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
