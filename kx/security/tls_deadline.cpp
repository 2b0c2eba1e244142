// Bounded waits on a TLS stream's non-blocking socket.
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "security/tls_internal.h"

namespace kx::security::tls {

// Elapsed time is cut to whole milliseconds, so what is left rounds up: with a bound of 100 and
// 99.9 ms spent, this gives 1, not 0.
int Deadline::remaining() const {
  if (timeout_ms_ < 0) return -1;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
                   .count();
  return spent >= timeout_ms_ ? 0 : static_cast<int>(timeout_ms_ - spent);
}

Status wait_for(int fd, short events, const Deadline& deadline, int32_t reason,
                const std::string& what) {
  for (;;) {
    // Taken afresh each round, so a poll() broken off by a signal does not restart the bound. A
    // timeout of 0 fails here without polling, even if the socket is ready.
    int left = deadline.remaining();
    if (left == 0) {
      return Status::error(reason, what + " timed out after " +
                                       std::to_string(deadline.timeout_ms()) +
                                       " ms");
    }
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, left);
    if (n > 0) return Status();
    if (n < 0 && errno != EINTR) {
      return Status::error(reason, what + ": poll: " + std::strerror(errno));
    }
  }
}

}  // namespace kx::security::tls
