// How a connection library reaches a queue manager. The verbs (*_verbs.cpp)
// are shared by both libraries; each library provides find_transport and
// open_transport once:
// bind_transport.cpp (Unix-domain socket, libkxbind) or client_transport.cpp
// (TCP, libkxclient).
#ifndef KX_LIB_TRANSPORT_H
#define KX_LIB_TRANSPORT_H

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/connections.h"
#include "kx/kx.h"
#include "wire/wire.h"

namespace kx::lib {

// How long a caller waits for the queue manager, from the caller's
// environment in seconds (fractions allowed); a value that is not a
// positive number leaves the default. docs/functions.md lists them.
struct Timeouts {
  int64_t connect_ms = 10000;    // KX_CONNECT_TIMEOUT: reaching it, and its
                                 // answer to the connect
  int64_t reply_ms = 30000;      // KX_REPLY_TIMEOUT: silence while a reply
                                 // is due (a waiting get adds its wait)
  int64_t dead_peer_ms = 30000;  // KX_DEAD_PEER_TIMEOUT: a vanished TCP
                                 // peer is noticed within about this
  int64_t heartbeat_ms = 10000;  // KX_HEARTBEAT_INTERVAL: asked of the
                                 // queue manager; a waiting get that hears
                                 // nothing for two intervals ends
  // KX_SPIN_US: how long a reply is looked for before the caller sleeps
  // for it, in microseconds (wire/spin.h; 0: never).
  int spin_us = wire::kDefaultSpinMicros;

  static Timeouts from_environment() {
    Timeouts t;
    auto read = [](const char* name, int64_t fallback) {
      const char* text = std::getenv(name);
      if (text == nullptr || *text == '\0') return fallback;
      char* end = nullptr;
      double v = std::strtod(text, &end);
      if (end == text || *end != '\0' || !(v > 0) || v > 1e7) return fallback;
      int64_t ms = static_cast<int64_t>(v * 1000);
      return ms < 1 ? int64_t{1} : ms;
    };
    t.connect_ms = read("KX_CONNECT_TIMEOUT", t.connect_ms);
    t.reply_ms = read("KX_REPLY_TIMEOUT", t.reply_ms);
    t.dead_peer_ms = read("KX_DEAD_PEER_TIMEOUT", t.dead_peer_ms);
    t.heartbeat_ms = read("KX_HEARTBEAT_INTERVAL", t.heartbeat_ms);
    t.spin_us = wire::spin_micros_from(std::getenv("KX_SPIN_US"));
    return t;
  }
};

// Sets a socket's receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) timeout;
// 0 means none.
inline void set_socket_timeout(int fd, int option, int64_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000),
             static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Keeps the login secrets of libkxclient while it lives (client_auth.h);
// the bindings make none.
struct LoginHold;

struct Transport {
  int fd = -1;  // a connected stream socket, or -1 on failure
  // The TLS session over fd when there is one; frames then go through it.
  std::unique_ptr<wire::Stream> tls;
  KXLONG rc = 0;     // the reason code when fd is -1
  std::string qmgr;  // the name to send in the connect request ("" = any)
  std::string user;  // the user name the client claims ("" on bindings)
  Timeouts timeouts;
  // Where the transport leads, and as whom: two transports with one key
  // are interchangeable, so a kept one serves a later KXCONN (pool.h).
  // Set by open_transport (the address reached); find_transport fills
  // `keys` with the key of each place a kept transport may lead, in order.
  std::string key;
  std::vector<std::string> keys;
  std::string host, port;  // TCP: the address reached (at first the first)
  // TCP: where to try, in order (KXSERVER, or the connection table's
  // entry: common/connections.h), with the CA file for TLS ("" none).
  std::vector<connections::Address> addresses;
  std::string tls_ca;
  std::string dir;  // bindings: the queue manager's directory
  // TCP: held from the login to the transport's close (connection, kept
  // transport), so that the salted password lives no longer than it.
  std::shared_ptr<LoginHold> login;
};

// Finds the queue manager `name` (trimmed; "" means the default) without
// reaching it: fills everything but fd and tls. On failure rc is
// KXRC_Q_MGR_NAME_ERROR (bad or unknown name, no default, no usable home)
// or KXRC_Q_MGR_NOT_AVAILABLE (KXSERVER unusable, or a connection table that
// cannot be read: TCP). It asks nothing of the file system that a kept
// transport would not need: the bindings' directory checks are
// open_transport's.
Transport find_transport(const std::string& name);

// Opens a socket to the queue manager that find_transport found: over TCP,
// to the first of its addresses that can be reached (a refused connect,
// an unreachable host or one silent for the connect timeout moves on to
// the next; anything the queue manager there answers does not). On failure
// fd is -1 and rc is KXRC_NOT_AUTHORIZED (this user may not reach its
// socket: bindings; TCP: the queue manager refused its credentials,
// client_auth.h), KXRC_Q_MGR_NOT_AVAILABLE (nothing listening at any
// address; or, with a CA file (KX_TLS_CA, or the entry's tls-ca), a CA
// file that cannot be used or a TLS handshake that failed: a peer that
// does not speak TLS, or a certificate that is not trusted or not for the
// host of the address) or KXRC_UNEXPECTED_ERROR. On the bindings, before
// anything is opened: KXRC_Q_MGR_NAME_ERROR when the queue manager's
// directory is not there, KXRC_NOT_AUTHORIZED when this user may not reach
// it, KXRC_Q_MGR_NOT_AVAILABLE when KX_HOME, qmgrs or the queue manager's
// directory could be changed by another account (paths::check_home_dirs).
// Reaching each address takes at most timeouts.connect_ms (then
// KXRC_Q_MGR_NOT_AVAILABLE). The caller owns the returned descriptor.
void open_transport(Transport* t);

}  // namespace kx::lib

#endif  // KX_LIB_TRANSPORT_H
