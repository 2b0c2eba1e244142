// One connection to a queue manager as the verbs hold it, and the
// request/reply exchange on it.
//
// A connection whose peer is gone, or that sends a frame we cannot parse, is
// marked broken: every later verb on it gives KXRC_CONNECTION_BROKEN at
// once.
//
// While a get waits, and on an idle connection, the queue manager sends
// heartbeats (wire version 3); a waiting get answers each one it reads
// before its reply, and every verb drops those that came while it was
// idle. A waiting get that hears nothing, neither its reply nor a
// heartbeat, for two heartbeat intervals ends with KXRC_CONNECTION_BROKEN:
// the queue manager is stopped, or the network between is gone.
//
// Thread-safety: a Connection is used only under its mutex, which keeps one
// verb at a time on the socket.
#ifndef KX_LIB_CONNECTION_H
#define KX_LIB_CONNECTION_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ahead.h"
#include "wire/wire.h"

namespace kx::lib {

struct LoginHold;

// One connection to a queue manager. Its mutex keeps one verb at a time on
// the socket, so two threads sharing a handle by mistake cannot interleave
// frames.
struct Connection {
  std::mutex mutex;
  int fd = -1;
  // What frames travel on: the socket itself, or a TLS session over it.
  wire::SocketStream socket;
  std::unique_ptr<wire::Stream> tls;
  bool broken = false;
  uint32_t sequence = 0;
  wire::FrameReader reader;
  // Looks for each reply before the caller sleeps for it.
  wire::Spinner spinner{0};
  Ahead ahead;
  // The longest silence while a reply is due (Timeouts::reply_ms), the
  // connection's heartbeat interval (0: the queue manager sends none), the
  // receive timeout of the waits to come and the socket's send timeout
  // (0: none).
  int64_t reply_ms = 0;
  int64_t heartbeat_ms = 0;
  int64_t receive_timeout_ms = 0;
  int64_t send_timeout_ms = 0;
  // A waiting get whose wait is longer than the heartbeats' bound is held
  // to its whole length too: the heartbeats only show the queue manager is
  // there, not that it will answer.
  bool has_deadline = false;
  Clock::time_point deadline;
  // A get that waits is awaited: the queue manager wants its heartbeats
  // answered. (Between requests nothing need be answered: the next
  // request itself shows the library is there.)
  bool awaiting_wait = false;
  // Where the transport leads (Transport::key), the process that made the
  // connection, and the protocol version its CONN was answered in: with
  // those a KXDISC can keep the transport for the next KXCONN.
  std::string key;
  pid_t pid = 0;
  uint16_t peer_version = 0;
  // Keeps the login secrets while the connection lives (client_auth.h).
  std::shared_ptr<LoginHold> login;

  // The socket's receive timeout is set only when a read is about to wait
  // (FrameReader::wait_at_most): a reply found by a look costs nothing.
  void set_receive_timeout(int64_t ms) {
    reader.wait_at_most(ms);
    receive_timeout_ms = ms;
  }
  void set_send_timeout(int64_t ms);

  // Sets how long the reply to the next request may take: the reply bound
  // plus `wait_ms` (a waiting get's interval; -1: no bound at all). While a
  // get waits on a connection with heartbeats, silence is also bounded by
  // two intervals. Each exchange sets its own first; the socket is touched
  // only on a change, so a run of gets with one wait interval costs nothing
  // more.
  void expect_reply_within(int64_t wait_ms) {
    if (fd < 0) return;
    const int64_t total = wait_ms < 0 ? -1 : reply_ms + wait_ms;
    int64_t ms = total < 0 ? 0 : total;
    has_deadline = false;
    awaiting_wait = wait_ms != 0;
    if (wait_ms != 0 && heartbeat_ms > 0) {
      const int64_t silence = 2 * heartbeat_ms;
      if (total < 0 || total > silence) ms = silence;
      if (total > silence) {
        has_deadline = true;
        deadline = Clock::now() + std::chrono::milliseconds(total);
      }
    }
    set_receive_timeout(ms);
  }
  // A heartbeat came while a reply is due: the silence starts again, but
  // the wait's deadline stays. False when it has passed.
  bool heartbeat_heard();

  wire::Stream& stream() { return tls ? *tls : socket; }

  ~Connection();
  // Closes the transport and drops what was sent ahead and the login
  // secrets; the connection stays broken.
  void mark_broken();
  // The frame to send for a request: with a SETTLE in front when messages
  // were sent ahead, which ends them (those not taken stay on the queue).
  std::string with_settle(std::string frame);
};

// Sends a request and reads its reply, answering the heartbeats that come
// before it. True with the reply's payload in *payload; false when the
// connection broke (it is then marked broken).
bool exchange(Connection& c, wire::Opcode op, const std::string& frame,
              std::string* payload);

// True when the queue manager has closed (or reset) the connection: between
// requests it sends nothing but heartbeats (read and dropped here), so
// anything else readable means it is gone.
bool closed_between_requests(Connection& c);

}  // namespace kx::lib

#endif  // KX_LIB_CONNECTION_H
