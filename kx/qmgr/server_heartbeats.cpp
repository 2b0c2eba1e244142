// The watcher, a thread of its own: it wakes the get of a connection whose
// peer hung up (the connection's thread then sees the broken session), and
// in rounds between those events sends the heartbeats due to connections
// whose get waits, takes their answers through the connection's own reader,
// and ends a connection whose library has answered none for two intervals
// (server.h says how the watcher and a connection's thread take turns).
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "security/stream.h"
#include "server.h"

namespace kx::qmgr {
namespace {

// The longest a heartbeat over TLS may take once the socket has room for
// it: one small record, which goes at once unless the peer stops reading
// in the middle of it.
constexpr int64_t kHeartbeatSendBoundMs = 100;

// Sends the heartbeat `frame` without waiting: false when it could not be
// sent whole (part of a frame on the wire spoils the stream, which must
// end) or the peer is gone. A full socket sends nothing and is tried next
// time.
bool send_heartbeat_now(int fd, const std::string& frame) {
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

// The one heartbeat frame.
const std::string& Server::heartbeat_frame() {
  static const std::string frame =
      wire::encode_empty(wire::Opcode::heartbeat, 0);
  return frame;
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
  if (!c.tls)
    return send_heartbeat_now(c.fd, heartbeat_frame()) ? Beat::fine
                                                       : Beat::failed;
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
}  // namespace kx::qmgr
