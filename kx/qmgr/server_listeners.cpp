// The listeners: the Unix-domain socket of the bindings and the TCP
// listener of clients, the start of the watcher and of a thread on each
// listener, and the accept of one connection, which is described (its
// peer's uid and address), admitted or refused, prepared and registered.
#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "security/peer.h"
#include "server.h"
#include "wire/unix_socket.h"

namespace kx::qmgr {

Status Server::listen_unix(const std::string& path) {
  // A path too long for sun_path is bound through its directory's
  // descriptor, as the bindings library connects to it.
  const size_t slash = path.rfind('/');
  const wire::UnixAddress address(path.substr(0, slash),
                                  path.substr(slash + 1));
  if (address.error() != 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "cannot open " + path.substr(0, slash) + ": " +
                             std::strerror(address.error()));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         std::string("socket: ") + std::strerror(errno));
  }
  ::unlink(path.c_str());  // a socket left by a process that was killed
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, address.get(), address.size());
  ::umask(old);
  if (rc != 0 || ::listen(fd, 1024) != 0) {
    const Status failed =
        Status::error(KXRC_UNEXPECTED_ERROR,
                      "cannot listen on " + path + ": " + std::strerror(errno));
    ::close(fd);
    return failed;
  }
  Status mode = prepare_socket(path, bindings_);
  if (!mode.ok()) {
    ::close(fd);
    return Status::error(KXRC_UNEXPECTED_ERROR, mode.text());
  }
  unix_path_ = path;
  listeners_.push_back(Listener{fd, false});
  return Status();
}

Status Server::listen_tcp(const std::string& host, int port, int* bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port_text = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list);
  if (gai != 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         "cannot resolve " + host + ": " + gai_strerror(gai));
  }
  int fd = -1;
  std::string last_error = "no address";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      break;
    }
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        "cannot listen on " + host + " port " + port_text + ": " + last_error);
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound_port = addr.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listeners_.push_back(Listener{fd, true});
  return Status();
}

void Server::use_tls(std::shared_ptr<const security::TlsContext> context) {
  tls_ = std::move(context);
}

Status Server::start() {
  // Buffers of large frames and messages are mapped on their own and so go
  // back to the system when freed; a fixed threshold keeps malloc from
  // raising it as they are freed, which would leave the next ones in the
  // heap for good.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         std::string("epoll: ") + std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  watcher_ = std::thread([this] { watch_loop(); });
  // A thread waiting in accept that has had no connection for this long
  // leaves, unless it is the last one waiting on its listener.
  timeval idle{kIdleWorkerSeconds, 0};
  {
    MutexLock lock(pool_mutex_);
    waiting_.assign(listeners_.size(), 0);
  }
  for (size_t i = 0; i < listeners_.size(); ++i) {
    setsockopt(listeners_[i].fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    if (!start_thread(i)) {
      return Status::error(KXRC_UNEXPECTED_ERROR,
                           "cannot start a thread to accept connections");
    }
  }
  return Status();
}

// Waits for one connection on the listener and registers it; null when
// there was none (refused, an error, the server stopping, or
// kIdleWorkerSeconds without one: then *idle is set).
std::shared_ptr<Server::Connection> Server::accept_one(const Listener& l,
                                                       bool* idle) {
  // Blocking: of the threads waiting here, the kernel wakes one for each
  // connection. Shutting the listener down ends every wait (EINVAL).
  int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *idle = true;
    } else if (!stopping_ && (errno == EMFILE || errno == ENFILE ||
                              errno == ENOMEM || errno == ENOBUFS)) {
      core_.log(admin::LogLevel::error,
                std::string("accept: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
  const bool tcp = l.tcp;
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  c->socket.reset(fd);
  c->tcp = tcp;
  c->accepted = Clock::now();
  security::describe_peer(fd, tcp, &c->uid, &c->peer, &c->peer_key);
  c->owner = !tcp && c->uid == ::geteuid();
  // Asked before the Server's lock is taken: the guard has its own.
  c->known_peer =
      tcp && (c->uid == ::geteuid() ||
              (auth_ != nullptr && auth_->guard().known_peer(c->peer_key)));
  std::string refusal;
  if (!admit(*c, &refusal)) {
    // Closed at once, by the thread that accepts: a flood of them costs no
    // thread and holds nothing.
    ::close(fd);
    log_limited(c->peer_key + " refused",
                "connection from " + c->peer + " refused: " + refusal);
    return nullptr;
  }
  wire::prepare_socket(fd, tcp);
  if (tcp) wire::set_dead_peer_timeout(fd, limits_.dead_peer_ms);
  {
    MutexLock lock(mutex_);
    c->id = next_id_++;
    c->session.id = c->id;
    connections_[c->id] = c;
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  c->watched = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  return c;
}
}  // namespace kx::qmgr
