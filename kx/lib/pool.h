// Transports kept after KXDISC for the next KXCONN of this process to the
// same place.
//
// The package connects and disconnects on every call; a new socket (and,
// over TCP, a new handshake) each time would cost more than the call. So a
// KXDISC that the queue manager answered in a version that keeps transports
// (wire::kFirstReusableVersion) hands its transport here, and the next
// KXCONN with the same key takes it instead of opening one. The queue
// manager has ended the connection at the DISC; the CONN on a kept
// transport is decided afresh.
//
// A kept transport is closed when it has been idle for
// KX_POOL_IDLE_TIMEOUT seconds (default kDefaultIdleMs; 0 keeps none) by a
// thread that runs only while something is kept, and at exit. A child made
// by fork() never uses its parent's: the child drops what it inherited
// (closing its copies of the descriptors, which leaves the parent's
// transports as they are), and nothing is taken in a process other than the
// one that kept it.
//
// Thread-safety: every function may be called from any thread.
#ifndef KX_LIB_POOL_H
#define KX_LIB_POOL_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "wire/wire.h"

namespace kx::lib {

struct LoginHold;

constexpr int64_t kDefaultIdleMs = 3000;

// How long a transport may be kept idle, from KX_POOL_IDLE_TIMEOUT: a
// number of seconds (fractions allowed), 0 for not at all; anything else
// leaves kDefaultIdleMs. It stays below the queue manager's default
// handshake bound (5 s), which closes a kept transport on its side.
int64_t pool_idle_ms();

struct KeptTransport {
  std::string key;  // where it leads (transport.h, Transport::key)
  int fd = -1;
  std::unique_ptr<wire::Stream> tls;  // the TLS session over fd, if any
  // The socket's timeouts as they were left (ms, 0: none), so that the
  // next connection sets only those it changes.
  int64_t receive_timeout_ms = 0;
  int64_t send_timeout_ms = 0;
  pid_t pid = 0;  // the process that kept it
  // Keeps the login secrets while the transport is kept (client_auth.h).
  std::shared_ptr<LoginHold> login;
  std::chrono::steady_clock::time_point idle_until;
};

// Keeps `t` (its idle_until and pid are set here) for `idle_ms`; closes it
// instead when idle_ms is 0, the process is exiting, or nothing can watch
// the idle time.
void keep_transport(KeptTransport t, int64_t idle_ms);

// Takes the transport kept last for `key` by this process. False when
// there is none.
bool take_transport(const std::string& key, KeptTransport* out);

// Closes a transport that will not be used again.
void close_transport(KeptTransport* t);

}  // namespace kx::lib

#endif  // KX_LIB_POOL_H
