/*
 * Runs one request and its reply at a time over a connection's stream, and ends the connection at
 * the first failure. An exchange puts any pending SETTLE before the request, then reads past
 * heartbeats until the matching reply. Callers hold the connection's mutex and encode the frame
 * with its current sequence, which the reply must repeat.
 */
#include "connection.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

namespace kx::lib {
namespace {

bool is_heartbeat(const Connection& c, const wire::Header& h,
                  const std::string& payload) {
  return c.heartbeat_ms > 0 && h.opcode == wire::kHeartbeatOpcode &&
         payload.empty();
}

// Answers a heartbeat while a waiting get is awaited. An answer that cannot
// be sent breaks nothing here: the reply, or its absence, tells.
void answer_heartbeat(Connection& c, const wire::Header& h) {
  if (!c.awaiting_wait) return;
  (void)wire::send_frame(c.stream(), wire::encode_heartbeat_answer(h.sequence));
}

}  // namespace

void Connection::set_send_timeout(int64_t ms) {
  if (ms == send_timeout_ms) return;
  stream().set_send_timeout(ms);
  send_timeout_ms = ms;
}

bool Connection::heartbeat_heard() {
  if (!has_deadline) return true;
  // The cast drops fractions, so 0.9 ms left counts as 0 and the deadline as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - Clock::now())
                        .count();
  if (left <= 0) return false;
  // With a 10000 ms silence bound and a 13000 ms deadline, a heartbeat at 5000 leaves 8000, so the
  // next read waits 8000 at most.
  if (left < receive_timeout_ms) set_receive_timeout(left);
  return true;
}

Connection::~Connection() {
  tls.reset();
  if (fd >= 0) ::close(fd);
}

void Connection::mark_broken() {
  broken = true;
  ahead = Ahead();
  reader.reset(-1);
  tls.reset();
  if (fd >= 0) {
    ::close(fd);
    // Keeps the destructor from closing a descriptor number that may by then belong to something
    // else.
    fd = -1;
  }
  login.reset();
}

std::string Connection::with_settle(std::string frame) {
  if (ahead.hobj == 0) return frame;
  wire::SettleRequest settle;
  settle.hobj = ahead.hobj;
  settle.taken = ahead.taken;
  // Cleared before the send, so one batch is settled once.
  ahead = Ahead();
  return wire::encode(sequence, settle) + frame;
}

bool exchange(Connection& c, wire::Opcode op, const std::string& frame,
              std::string* payload) {
  if (c.broken || c.fd < 0) return false;
  if (!wire::send_frame(c.stream(), c.with_settle(frame)).ok()) {
    c.mark_broken();
    return false;
  }
  wire::Header h;
  for (;;) {
    if (!c.reader.read(&h, payload).frame()) break;
    if (is_heartbeat(c, h, *payload)) {
      answer_heartbeat(c, h);
      if (!c.heartbeat_heard()) break;
      continue;
    }
    // A reply to anything else ends the connection instead of being skipped.
    if (h.opcode != (static_cast<uint16_t>(op) | wire::kReplyBit) ||
        h.sequence != c.sequence) {
      break;
    }
    c.peer_version = h.version;
    return true;
  }
  c.mark_broken();
  return false;
}

bool closed_between_requests(Connection& c) {
  for (;;) {
    pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    // A hang-up counts even when heartbeats are still unread.
    if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
        c.heartbeat_ms == 0) {
      return true;
    }
    wire::Header h;
    std::string payload;
    if (!c.reader.read(&h, &payload).frame() || !is_heartbeat(c, h, payload)) {
      return true;
    }
  }
}

}  // namespace kx::lib
