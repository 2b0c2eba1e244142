// A server that does nothing but answer: every fixed-size message read on a
// connection is written straight back. The floor benchmarks time round trips
// against it over the two kinds of socket the platform uses.
//
// Not thread-safe as an object: construct, use connect_client() from any
// thread, destroy once every client connection is closed.

#ifndef ZEPH_BENCH_FLOOR_ECHO_SERVER_H
#define ZEPH_BENCH_FLOOR_ECHO_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeph_floor {

// Reads exactly size bytes; false when the peer closed or failed first.
inline bool read_exact(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Writes exactly size bytes; false when the peer is gone.
inline bool write_exact(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Answers every message of message_size bytes on every connection, one
// thread per connection at a time, threads kept for the next connection as
// a queue manager keeps its connection threads.
class EchoServer {
 public:
  EchoServer(bool tcp, size_t message_size)
      : tcp_(tcp), message_size_(message_size) {
    listener_ = tcp ? listen_tcp() : listen_unix();
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    if (!tcp_) {
      unlink(path_.c_str());
      rmdir(directory_.c_str());
    }
  }

  // A new client connection (TCP_NODELAY on TCP, as the platform sets it),
  // or -1 when the connect failed.
  int connect_client() const { return connect_to(tcp_, port_, path_); }

  // Where it listens: a loopback port, or a socket's path.
  uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }

  static int connect_to(bool tcp, uint16_t port, const std::string& path) {
    int fd = -1;
    if (tcp) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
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
      strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0) {
        close(fd);
        return -1;
      }
    }
    return fd;
  }

  size_t message_size() const { return message_size_; }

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
    directory_ = mkdtemp(directory);
    path_ = directory_ + "/socket";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 128);
    return fd;
  }

  // Like the queue manager, the server hands each new connection to a
  // thread that waits for one, and starts a thread only when none waits.
  void accept_loop() {
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      if (tcp_) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      handed_.push_back(fd);
      if (idle_ > 0) {
        --idle_;
        changed_.notify_one();
      } else {
        workers_.emplace_back([this] { work(); });
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  void work() {
    std::vector<char> buffer(message_size_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !handed_.empty() || stopping_; });
      if (handed_.empty()) return;
      const int fd = handed_.front();
      handed_.pop_front();
      lock.unlock();
      while (read_exact(fd, buffer.data(), message_size_) &&
             write_exact(fd, buffer.data(), message_size_)) {
      }
      close(fd);
      lock.lock();
      ++idle_;
    }
  }

  bool tcp_;
  size_t message_size_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string directory_;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> handed_;  // accepted, not yet taken by a worker
  size_t idle_ = 0;         // workers waiting for a connection
  std::vector<std::thread> workers_;
};

// An EchoServer in a process of its own, as the queue manager is: a round
// trip to it wakes another process, as a verb does. Construct it before the
// program starts any thread (it forks); close every connection to it before
// destroying it.
class EchoProcess {
 public:
  EchoProcess(bool tcp, size_t message_size) : tcp_(tcp) {
    // One channel to the child: it says where it listens, then waits for
    // the parent's end to close.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(channel[0]);
      serve(tcp, message_size, channel[1]);
    }
    close(channel[1]);
    control_ = channel[0];
    if (child_ > 0) read_address();
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  ~EchoProcess() {
    if (control_ >= 0) close(control_);  // the child's signal to end
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  // A new connection to it, or -1 (also when the process did not start).
  int connect_client() const {
    if (!ready_) return -1;
    return EchoServer::connect_to(tcp_, port_, path_);
  }

 private:
  // The child: serves until the parent closes its end of `channel`.
  [[noreturn]] static void serve(bool tcp, size_t message_size, int channel) {
    {
      EchoServer server(tcp, message_size);
      const uint16_t port = server.port();
      const std::string& path = server.path();
      const bool told =
          write_exact(channel, reinterpret_cast<const char*>(&port),
                      sizeof port) &&
          write_exact(channel, path.c_str(), path.size() + 1);
      char byte;
      while (told && recv(channel, &byte, 1, 0) > 0) {
      }
    }
    _exit(0);
  }

  void read_address() {
    if (!read_exact(control_, reinterpret_cast<char*>(&port_), sizeof port_)) {
      return;
    }
    char c = 1;
    while (read_exact(control_, &c, 1) && c != '\0') path_ += c;
    ready_ = c == '\0';
  }

  bool tcp_;
  pid_t child_ = -1;
  int control_ = -1;
  uint16_t port_ = 0;
  std::string path_;
  bool ready_ = false;
};

// One request of the server's message size and its answer.
inline bool round_trip(int fd, std::vector<char>& buffer) {
  return write_exact(fd, buffer.data(), buffer.size()) &&
         read_exact(fd, buffer.data(), buffer.size());
}

}  // namespace zeph_floor

#endif  // ZEPH_BENCH_FLOOR_ECHO_SERVER_H
