// The server's life and each connection's: its construction, the loop of
// a connection's thread (its TLS handshake, its frames read under the
// bounds its peer is held to and served, the heartbeat of an idle one), a
// transport kept for its client's next CONN, the end of a connection, the
// waits of the main thread, and the shutdown. The listeners, the pool of
// threads, the watcher's heartbeats, the limits and admission, the
// dispatch, logins and rights have files of their own (server_*.cpp,
// dispatch.cpp).
#include "server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/users.h"
#include "security/stream.h"

namespace kx::qmgr {
namespace {

// A payload buffer larger than this is given back after its frame, so that
// a peer that once sent a large message does not keep its memory.
constexpr size_t kKeptPayloadBytes = 64 * 1024;

}  // namespace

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
