#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/names.h"
#include "common/users.h"
#include "security/audit.h"
#include "security/peer.h"
#include "security/stream.h"
#include "wire/unix_socket.h"

namespace kx::qmgr {
namespace {

// A positive number from the environment, or `fallback`.
double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 1e9) return fallback;
  return v;
}

}  // namespace

namespace {

// A payload buffer larger than this is given back after its frame, so that
// a peer that once sent a large message does not keep its memory.
constexpr size_t kKeptPayloadBytes = 64 * 1024;

// The longest a heartbeat over TLS may take once the socket has room for
// it: one small record, which goes at once unless the peer stops reading
// in the middle of it.
constexpr int64_t kHeartbeatSendBoundMs = 100;

// The one heartbeat frame.
const std::string& heartbeat_frame() {
  static const std::string frame =
      wire::encode_empty(wire::Opcode::heartbeat, 0);
  return frame;
}

// Sends one heartbeat without waiting: false when it could not be sent
// whole (part of a frame on the wire spoils the stream, which must end) or
// the peer is gone. A full socket sends nothing and is tried next time.
bool send_heartbeat_now(int fd) {
  const std::string& frame = heartbeat_frame();
  ssize_t n;
  do {
    n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return static_cast<size_t>(n) == frame.size();
}

// While the connection's get waits, its thread reads nothing: this takes
// the heartbeat answers that have come whole, from what was read ahead and
// from what has arrived, without waiting. It stops at anything else
// (another frame, a bad header), which stays for the thread's next read and
// its bounds; answers reach only the reader's fixed buffer, so they cost no
// frame memory. At most kAnswersEachTime answers and as many reads (over
// TLS each read gives one record, and the library sends each answer in its
// own), so that one peer flooding answers cannot hold the watcher, yet a
// peer that sends far more than it should still never fills its socket.
// True when it took one.
bool take_heartbeat_answers(wire::FrameReader& reader) {
  constexpr int kAnswersEachTime = 1024;
  return reader.take_empty_frames_now(wire::kHeartbeatOpcode | wire::kReplyBit,
                                      kAnswersEachTime) > 0;
}

// The watcher's heartbeat round comes this often: a fraction of the
// interval, so that each heartbeat goes out close to when it is due.
int64_t beat_tick_ms(int64_t heartbeat_ms) {
  int64_t tick = heartbeat_ms / 4;
  return tick < 25 ? 25 : tick > 1000 ? 1000 : tick;
}

}  // namespace

Server::Limits Server::Limits::from_environment() {
  Limits l;
  auto count = [](const char* name, size_t fallback) {
    double v = env_number(name, static_cast<double>(fallback));
    return v < 1 ? fallback : static_cast<size_t>(v);
  };
  auto ms = [](const char* name, int64_t fallback) {
    return static_cast<int64_t>(
        env_number(name, static_cast<double>(fallback) / 1000) * 1000);
  };
  l.max_connections = count("KX_MAX_CONNECTIONS", l.max_connections);
  l.max_per_peer = count("KX_MAX_CONNECTIONS_PER_PEER", l.max_per_peer);
  l.max_unauthenticated =
      count("KX_MAX_UNAUTHENTICATED", l.max_unauthenticated);
  l.max_unauthenticated_per_peer =
      count("KX_MAX_UNAUTHENTICATED_PER_PEER", l.max_unauthenticated_per_peer);
  l.handshake_ms = ms("KX_HANDSHAKE_TIMEOUT", l.handshake_ms);
  l.stall_ms = ms("KX_FRAME_STALL_TIMEOUT", l.stall_ms);
  l.dead_peer_ms = ms("KX_DEAD_PEER_TIMEOUT", l.dead_peer_ms);
  l.spin_us = wire::spin_micros_from(std::getenv("KX_SPIN_US"));
  l.quotas.handles = count("KX_MAX_HANDLES", l.quotas.handles);
  l.quotas.dynamic_queues =
      count("KX_MAX_DYNAMIC_QUEUES", l.quotas.dynamic_queues);
  l.frame_memory =
      static_cast<size_t>(env_number("KX_MAX_FRAME_MEMORY",
                                     static_cast<double>(l.frame_memory >> 20)))
      << 20;
  return fitted(l);
}

Server::Limits Server::Limits::fitted(Limits l) {
  if (l.handshake_ms < 1) l.handshake_ms = 1;
  if (l.stall_ms < 1) l.stall_ms = 1;
  if (l.dead_peer_ms < 1000) l.dead_peer_ms = 1000;
  // Every connection is a descriptor: the limit stays below the process's
  // own, with room for the store, the log and the listeners.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur != RLIM_INFINITY) {
    size_t room = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
    if (l.max_connections > room) l.max_connections = room;
  }
  // At most half the connections may wait for their login (one, of a
  // limit of one).
  l.max_unauthenticated = std::min(l.max_unauthenticated,
                                   std::max<size_t>(1, l.max_connections / 2));
  l.max_unauthenticated_per_peer =
      std::min(l.max_unauthenticated_per_peer, l.max_unauthenticated);
  return l;
}

Server::Server(Core& core) : Server(core, Limits::from_environment()) {}

Server::Server(Core& core, const Limits& limits)
    : core_(core), limits_(limits), frame_memory_(limits.frame_memory) {
  core_.set_quotas(limits.quotas);
}

Server::~Server() {
  shutdown();
  for (auto& l : listeners_) ::close(l.fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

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

bool Server::start_thread(size_t listener) {
  {
    MutexLock lock(pool_mutex_);
    ++workers_;
    ++accepting_;
    ++waiting_[listener];
  }
  try {
    std::thread([this, listener] { work(listener); }).detach();
    return true;
  } catch (const std::system_error&) {
    MutexLock lock(pool_mutex_);
    --workers_;
    --accepting_;
    --waiting_[listener];
    pool_changed_.notify_all();
    return false;
  }
}

bool Server::count_out_if_leaving(size_t listener, bool idle) {
  MutexLock lock(pool_mutex_);
  if (!stopping_ && !(idle && waiting_[listener] > 1)) return false;
  --waiting_[listener];
  --accepting_;
  --workers_;
  pool_changed_.notify_all();
  return true;
}

bool Server::count_out_of_waiting(size_t listener) {
  MutexLock lock(pool_mutex_);
  --waiting_[listener];
  --accepting_;
  return waiting_[listener] == 0 && !stopping_;
}

bool Server::count_back_as_waiting(size_t listener) {
  MutexLock lock(pool_mutex_);
  if (stopping_) {
    --workers_;
    pool_changed_.notify_all();
    return false;
  }
  ++waiting_[listener];
  ++accepting_;
  return true;
}

// Every thread waits for connections itself, in accept on its listener:
// the thread a connect wakes serves that connection, so its first request
// is read with no second thread to wake on the way, and no thread hands
// anything to another. Starting a thread costs more than a short
// connection's whole exchange, so threads stay for the next connection;
// one that has waited kIdleWorkerSeconds in vain leaves, unless it is the
// last on its listener. Threads are detached; shutdown() waits until the
// last has left.
void Server::work(size_t listener) {
  const Listener& l = listeners_[listener];
  for (;;) {
    bool idle = false;
    std::shared_ptr<Connection> c = accept_one(l, &idle);
    if (!c) {
      if (count_out_if_leaving(listener, idle)) return;
      continue;
    }
    // This thread serves the connection: another is to wait meanwhile.
    if (count_out_of_waiting(listener) && !start_thread(listener)) {
      // Nobody else would accept on the listener: the connection goes
      // and this thread goes on accepting.
      core_.log(admin::LogLevel::error, "cannot start a connection thread");
      finish(c);
      c.reset();
    }
    if (c) serve(std::move(c));
    if (!count_back_as_waiting(listener)) return;
  }
}

// A peer that hangs up while its connection waits in a get: the get is
// woken and the connection ends (its thread sees the broken session).
// Between events, the heartbeat rounds.
void Server::watch_loop() {
  epoll_event events[64];
  const auto tick =
      std::chrono::milliseconds(beat_tick_ms(limits_.heartbeat_ms));
  auto next_round = Clock::now() + tick;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    next_round - Clock::now())
                    .count();
    int n = ::epoll_wait(epoll_fd_, events, 64,
                         left > 0 ? static_cast<int>(left) : 0);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;  // shutdown
      MutexLock lock(mutex_);
      auto it = connections_.find(id);
      if (it != connections_.end()) core_.break_session(it->second->session);
    }
    if (Clock::now() >= next_round) {
      beat_all();
      next_round = Clock::now() + tick;
    }
  }
}

bool Server::start_tls(Connection& c, const std::string& who) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          c.accepted + std::chrono::milliseconds(limits_.handshake_ms) -
          Clock::now())
          .count();
  std::unique_ptr<security::TlsStream> stream;
  Status st = security::TlsStream::accept(*tls_, c.fd, "the client",
                                          left < 1 ? 1 : static_cast<int>(left),
                                          &stream);
  if (!st.ok()) {
    log_limited(c.peer_key + " tls", who + st.text() + "; disconnected");
    return false;
  }
  c.tls = std::move(stream);
  return true;
}

void Server::beat_all() {
  std::vector<std::string> ended;  // log lines, written without the lock
  {
    MutexLock lock(mutex_);
    const auto now = Clock::now();
    for (auto& entry : connections_) {
      Connection& c = *entry.second;
      const Beat b = beat(c, now);
      if (b == Beat::fine || c.fd < 0) continue;
      int64_t interval_ms = 0;
      {
        MutexLock beat_lock(c.beat_mutex);
        interval_ms = c.heartbeat_ms;
      }
      ::shutdown(c.fd, SHUT_RDWR);
      core_.break_session(c.session);
      ended.push_back(c.peer_key);
      ended.push_back(
          "connection " + std::to_string(c.id) + " (" + c.peer + "): " +
          (b == Beat::silent ? "no answer to its heartbeats for " +
                                   std::to_string(2 * interval_ms) +
                                   " ms while its get waited"
                             : std::string("a heartbeat could not be sent")) +
          "; disconnected");
    }
  }
  for (size_t i = 0; i + 1 < ended.size(); i += 2) {
    log_limited(ended[i] + " heartbeat", ended[i + 1]);
  }
}

Server::Beat Server::beat(Connection& c, Clock::time_point now) {
  MutexLock lock(c.beat_mutex);
  if (!c.waiting || c.fd < 0 || c.reader == nullptr) return Beat::fine;
  if (take_heartbeat_answers(*c.reader)) c.last_heard = now;
  const auto interval = std::chrono::milliseconds(c.heartbeat_ms);
  if (now - c.last_heard >= 2 * interval) return Beat::silent;
  if (now - c.last_beat < interval) return Beat::fine;
  c.last_beat = now;
  if (!c.tls) return send_heartbeat_now(c.fd) ? Beat::fine : Beat::failed;
  // This thread holds the table of connections: a peer that reads nothing
  // must not keep it waiting. A full socket is tried at the next beat, as
  // in plaintext.
  switch (wire::send_frame_if_room(*c.tls, heartbeat_frame(),
                                   kHeartbeatSendBoundMs)) {
    case wire::RoomToSend::sent:
    case wire::RoomToSend::no_room:
      return Beat::fine;
    case wire::RoomToSend::failed:
      break;
  }
  return Beat::failed;
}

void Server::set_waiting(Connection& c, bool waiting) {
  MutexLock lock(c.beat_mutex);
  if (waiting) {
    const auto now = Clock::now();
    c.last_heard = now;  // the request, just read
    c.last_beat = now;   // the first heartbeat an interval into the wait
  }
  c.waiting = waiting;
}

wire::FrameBounds Server::bounds_for(const Connection& c,
                                     bool beat_unanswered) {
  wire::FrameBounds bounds;
  bounds.stall_ms = limits_.stall_ms;
  if (!c.session.connected) {
    bounds.max_payload = limits_.max_payload_before_connect;
    bounds.has_deadline = true;
    bounds.deadline = (c.pooled ? c.pooled_since : c.accepted) +
                      std::chrono::milliseconds(limits_.handshake_ms);
  }
  // An idle connection with heartbeats sends one after an interval of
  // silence, and the next only once its peer has been heard from again.
  if (c.heartbeat_ms > 0 && c.session.connected && !beat_unanswered) {
    bounds.idle_ms = c.heartbeat_ms;
  }
  return bounds;
}

void Server::log_read_end(const Connection& c, const std::string& who,
                          wire::ReadResult st, const wire::Header& h,
                          const wire::FrameReader& reader) {
  switch (st) {
    case wire::ReadResult::bad_header:
    case wire::ReadResult::truncated: {
      const std::string what =
          st == wire::ReadResult::truncated
              ? "truncated frame (the peer closed inside it)"
              : reader.header_error().text();
      log_limited(c.peer_key + " " + what, who + what + "; disconnected");
      return;
    }
    case wire::ReadResult::too_early:
      log_limited(c.peer_key + " early",
                  who + "frame of " + std::to_string(h.payload_length) +
                      " bytes before its connect (at most " +
                      std::to_string(limits_.max_payload_before_connect) +
                      "); disconnected");
      return;
    case wire::ReadResult::handshake_late:
      log_limited(c.peer_key + " late",
                  who + "connect not completed within " +
                      std::to_string(limits_.handshake_ms) +
                      " ms; disconnected");
      return;
    case wire::ReadResult::no_memory:
      log_limited(c.peer_key + " memory",
                  who + "no memory for its frame of " +
                      std::to_string(h.payload_length) + " bytes within " +
                      std::to_string(limits_.stall_ms) +
                      " ms (KX_MAX_FRAME_MEMORY); disconnected");
      return;
    case wire::ReadResult::stalled:
      log_limited(c.peer_key + " stalled",
                  who + "no byte of its frame for " +
                      std::to_string(limits_.stall_ms) + " ms; disconnected");
      return;
    default:
      return;  // a close, an error, or not an end at all: nothing to say
  }
}

bool Server::serve_frame(Connection& c, const std::string& who,
                         const wire::Header& h, std::string* payload) {
  bool end = false;
  bool handled = false;
  std::string malformed;
  try {
    handled = handle_frame(c, h, *payload, &end, &malformed);
  } catch (const std::exception& e) {
    // Out of memory or worse while serving this peer: it is cut off (its
    // unit of work backed out) and the others are served on.
    core_.log(admin::LogLevel::refusal, who + e.what() + "; disconnected");
    return false;
  }
  if (!handled) {
    log_limited(c.peer_key + " malformed request",
                who + "malformed request (opcode " + std::to_string(h.opcode) +
                    ", payload " + std::to_string(h.payload_length) +
                    " bytes): " + malformed + "; disconnected");
    return false;
  }
  if (payload->capacity() > kKeptPayloadBytes) std::string().swap(*payload);
  if (end) return false;
  return h.opcode != static_cast<uint16_t>(wire::Opcode::disc) ||
         keep_for_next_connect(c);
}

void Server::serve(std::shared_ptr<Connection> c) {
  const std::string who =
      "connection " + std::to_string(c->id) + " (" + c->peer + "): ";
  if (c->tcp && tls_ && !start_tls(*c, who)) {
    finish(c);
    return;
  }
  c->peer_user = c->tcp ? "" : users::name_of(c->uid);
  if (!c->tcp && c->uid == static_cast<uid_t>(-1)) c->peer_user = "unknown";
  c->session.user = c->peer_user;
  wire::Header h;
  std::string payload;
  // A new socket, or a TLS session just made, has no receive timeout.
  wire::FrameReader reader(&c->stream());
  reader.stream_timeout_is(0);
  reader.take_payload_memory_from(&frame_memory_);
  wire::Spinner spinner(limits_.spin_us);
  reader.look_first(&spinner);
  set_reader(*c, &reader);
  bool beat_unanswered = false;  // an idle heartbeat not yet followed
  for (;;) {
    const wire::ReadResult st =
        reader.read_within(bounds_for(*c, beat_unanswered), &h, &payload);
    if (st == wire::ReadResult::idle) {
      beat_unanswered = true;
      if (!wire::send_frame(c->stream(), heartbeat_frame()).ok()) break;
      continue;
    }
    if (st == wire::ReadResult::handshake_late && c->pooled) {
      break;  // kept longer than its client keeps it: nothing to report
    }
    if (st != wire::ReadResult::ok) {
      log_read_end(*c, who, st, h, reader);
      break;
    }
    beat_unanswered = false;
    // A heartbeat's answer has done its work by arriving.
    if (h.opcode == (wire::kHeartbeatOpcode | wire::kReplyBit) &&
        c->heartbeat_ms > 0 && h.payload_length == 0) {
      continue;
    }
    if (!serve_frame(*c, who, h, &payload)) break;
  }
  // A connection that ends without its DISC backs out its unit of work.
  if (c->session.connected) core_.end_session(c->session, false);
  set_reader(*c, nullptr);
  finish(c);
}

void Server::set_reader(Connection& c, wire::FrameReader* reader) {
  MutexLock lock(c.beat_mutex);
  c.reader = reader;
}

bool Server::keep_for_next_connect(Connection& c) {
  {
    // A kept transport has no heartbeats: its client reads nothing from it
    // until its next CONN, which sets them afresh.
    MutexLock beat_lock(c.beat_mutex);
    c.heartbeat_ms = 0;
  }
  MutexLock lock(mutex_);
  if (pool_closed_) return false;
  c.pooled = true;
  c.pooled_since = Clock::now();
  return true;
}

void Server::leave_pool(Connection& c) {
  MutexLock lock(mutex_);
  c.pooled = false;
}

void Server::close_pooled() {
  MutexLock lock(mutex_);
  pool_closed_ = true;
  for (auto& entry : connections_) {
    Connection& c = *entry.second;
    if (c.pooled && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
}

// Who the peer of this CONN is, into its session's principal. A bindings
// peer is who the kernel says it is, with the rights the policy gives it
// now (so a changed role counts from the next CONN, pooled or not); the
// error says why it may not connect. A TCP client is the user it
// authenticated as, never the name its CONN claims.
Status Server::identify(Connection& c) {
  Session& s = c.session;
  s.transport = !c.tcp  ? admin::Transport::bindings
                : c.tls ? admin::Transport::tls
                        : admin::Transport::tcp;
  if (!c.tcp) {
    // Read at the first CONN only: they are what the kernel recorded when
    // the peer connected, the same for every CONN on the connection.
    if (!c.credentials) {
      security::PeerCredentials cred;
      Status st = security::peer_credentials(c.fd, &cred);
      if (!st.ok()) return Status::error(KXRC_NOT_AUTHORIZED, st.text());
      c.credentials = std::move(cred);
    }
    return identify_bindings_peer(c);
  }
  // Over TCP: the user it authenticated as (still_authenticated came
  // first, and holds its rights), with the role the users table gives it
  // now.
  auto user = std::make_shared<security::Principal>();
  user->user = c.auth.user;
  user->role = c.auth.role;
  user->peer = c.peer;
  user->authenticated = true;
  s.principal = std::move(user);
  MutexLock lock(mutex_);
  c.rights.principal = s.principal;
  if (c.rights.ended) s.principal->revoke();
  return Status();
}

bool Server::admit(Connection& c, std::string* refusal) {
  MutexLock lock(mutex_);
  if (c.owner) return true;  // the owner can always administer
  size_t& mine = per_peer_[c.peer_key];
  if (counted_ >= limits_.max_connections) {
    *refusal = std::to_string(counted_) +
               " connections are open, the most allowed (KX_MAX_CONNECTIONS)";
  } else if (mine >= limits_.max_per_peer) {
    *refusal = "it has " + std::to_string(mine) +
               " connections open, the most allowed for one peer "
               "(KX_MAX_CONNECTIONS_PER_PEER)";
  } else if (c.tcp && !admit_unauthenticated(c, refusal)) {
    // *refusal says which cap
  } else {
    ++mine;
    ++counted_;
    return true;
  }
  if (mine == 0) per_peer_.erase(c.peer_key);
  return false;
}

void Server::log_refused_open(const Connection& c, const wire::OpenRequest& req,
                              KXLONG reason) {
  const security::Principal* who = c.session.principal.get();
  const std::string queue =
      names::from_field(req.od.ObjectName, KX_NAME_LENGTH);
  if (reason == KXRC_NOT_AUTHORIZED) {
    log_limited(c.peer_key + " open refused",
                security::audit_open_refused(who, queue, req.options, reason),
                &kOpenAudit);
  } else if (reason == KXRC_HANDLE_NOT_AVAILABLE) {
    log_limited(c.peer_key + " handles",
                "open from " + c.peer + " refused (reason 2017): " +
                    std::to_string(limits_.quotas.handles) +
                    " handles are open on its connection, the most allowed "
                    "(KX_MAX_HANDLES)");
  } else if (reason == KXRC_RESOURCE_PROBLEM) {
    log_limited(c.peer_key + " dynamic queues",
                "open from " + c.peer + " refused (reason 2102): user " +
                    (who != nullptr ? who->user : std::string("(none)")) +
                    " holds " + std::to_string(limits_.quotas.dynamic_queues) +
                    " temporary dynamic queues, the most allowed for one "
                    "user (KX_MAX_DYNAMIC_QUEUES)");
  }
}

bool Server::admit_unauthenticated(Connection& c, std::string* refusal) {
  // The owner can always administer, over TCP too.
  if (c.known_peer && c.uid == ::geteuid()) return true;
  size_t& mine = unauthenticated_per_peer_[c.peer_key];
  if (mine >= limits_.max_unauthenticated_per_peer) {
    *refusal = "it has " + std::to_string(mine) +
               " connections open that have not logged in, the most allowed "
               "for one peer (KX_MAX_UNAUTHENTICATED_PER_PEER)";
  } else if (!c.known_peer && unauthenticated_ >= limits_.max_unauthenticated) {
    *refusal = std::to_string(unauthenticated_) +
               " connections are open that have not logged in from peers "
               "not known to have logged in, the most allowed "
               "(KX_MAX_UNAUTHENTICATED)";
  } else {
    ++mine;
    if (!c.known_peer) ++unauthenticated_;
    c.unauthenticated = true;
    return true;
  }
  if (mine == 0) unauthenticated_per_peer_.erase(c.peer_key);
  return false;
}

void Server::uncount_unauthenticated(Connection& c) {
  if (!c.unauthenticated) return;
  c.unauthenticated = false;
  auto it = unauthenticated_per_peer_.find(c.peer_key);
  if (it != unauthenticated_per_peer_.end() && --it->second == 0) {
    unauthenticated_per_peer_.erase(it);
  }
  if (!c.known_peer) --unauthenticated_;
}

void Server::logged_in(Connection& c) {
  MutexLock lock(mutex_);
  uncount_unauthenticated(c);
}

void Server::log_limited(const std::string& key, const std::string& line,
                         const AuditTag* audit) {
  const auto now = Clock::now();
  const auto interval = std::chrono::seconds(kLogIntervalSeconds);
  uint64_t held_back = 0;
  {
    MutexLock lock(log_mutex_);
    // The table stays small whatever the number of peers: entries whose
    // interval is over go first, and if that is not enough, all of them.
    if (log_state_.size() >= 1024) {
      for (auto it = log_state_.begin(); it != log_state_.end();) {
        it = now - it->second.last >= interval ? log_state_.erase(it)
                                               : std::next(it);
      }
      if (log_state_.size() >= 1024) log_state_.clear();
    }
    auto found = log_state_.find(key);
    if (found != log_state_.end() && now - found->second.last < interval) {
      ++found->second.held_back;
      return;
    }
    LogState& state = log_state_[key];
    held_back = state.held_back;
    state.last = now;
    state.held_back = 0;
  }
  const std::string text = held_back == 0
                               ? line
                               : line + " (and " + std::to_string(held_back) +
                                     " more like it since the last such line)";
  if (audit != nullptr) {
    core_.audit_refused(text, *audit);
  } else {
    core_.log(admin::LogLevel::refusal, text);
  }
}

void Server::unwatch(Connection& c) {
  if (!c.watched) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.watched = false;
}

void Server::finish(const std::shared_ptr<Connection>& c) {
  unwatch(*c);
  c->tls.reset();  // only this connection's own thread uses it
  MutexLock lock(mutex_);
  ::close(c->fd);
  c->fd = -1;
  connections_.erase(c->id);
  uncount_unauthenticated(*c);
  if (!c->owner) {
    auto it = per_peer_.find(c->peer_key);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    --counted_;
  }
  // Only the last connection's end is awaited, and only by a caller of
  // wait_for_no_connections (the flags have notify()): the main thread,
  // which waits for a flag all along, is not woken at every connection's
  // end.
  if (connections_.empty() && awaiting_no_connections_ > 0) {
    changed_.notify_all();
  }
}

bool Server::wait_for_no_connections(int64_t deadline_ms,
                                     const std::atomic<bool>* interrupt) {
  MutexLock lock(mutex_);
  ++awaiting_no_connections_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  while (!connections_.empty() && !(interrupt != nullptr && *interrupt)) {
    if (deadline_ms < 0) {
      changed_.wait(lock);
    } else if (!changed_.wait_until(lock, deadline)) {
      break;
    }
  }
  --awaiting_no_connections_;
  return connections_.empty();
}

void Server::wait_for_flag(const std::atomic<bool>& flag) {
  MutexLock lock(mutex_);
  while (!flag.load()) changed_.wait(lock);
}

void Server::notify() {
  MutexLock lock(mutex_);
  changed_.notify_all();
}

void Server::break_all() {
  MutexLock lock(mutex_);
  for (auto& entry : connections_) {
    Connection& c = *entry.second;
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    core_.break_session(c.session);
  }
}

void Server::shutdown() {
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t w = ::write(wake_fd_, &one, sizeof one);
    (void)w;
  }
  // Ends every wait in accept; a thread that comes to one later finds it
  // ended too.
  for (auto& l : listeners_) ::shutdown(l.fd, SHUT_RDWR);
  {
    // No connection is accepted after this: every connection that exists
    // is broken below.
    MutexLock lock(pool_mutex_);
    pool_changed_.notify_all();
    while (accepting_ != 0) pool_changed_.wait(lock);
  }
  break_all();
  wait_for_no_connections(-1, nullptr);
  {
    MutexLock lock(pool_mutex_);
    pool_changed_.notify_all();
    while (workers_ != 0) pool_changed_.wait(lock);
  }
  if (watcher_.joinable()) watcher_.join();
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

}  // namespace kx::qmgr
