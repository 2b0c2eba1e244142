// Slows down whatever keeps failing to authenticate, so that guessing
// passwords over the network is impractical while a user who mistypes once
// barely notices.
//
// Per key (the caller's: the login guard, login_guard.h, keeps one throttle
// of peers, one of peer and user name pairs, and one of user names), the
// n-th failure in a row earns a delay of base_delay * 2^(n-1), at most
// max_delay. The queue manager holds its answer to a failed attempt for
// that long, and checks the key's next attempt (on this connection or a
// new one) no earlier than when the delay ends. succeeded() forgets the
// key. A key that has not failed for forget_after is forgotten too.
//
// Memory is bounded: at most max_peers keys are remembered. Forgotten
// keys go first; when every entry is still live, the key whose last
// failure is oldest makes room. (An attacker with more addresses than
// max_peers can push its own entries out; it still pays the first delays
// on each address, and a per-address limit is all a server without a
// shared view of the network can do.)
//
// Thread-safety: every method may be called from any thread.
#ifndef KX_SECURITY_THROTTLE_H
#define KX_SECURITY_THROTTLE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/locks.h"

namespace kx::security {

struct ThrottleSettings {
  std::chrono::milliseconds base_delay{250};
  std::chrono::milliseconds max_delay{std::chrono::seconds(30)};
  std::chrono::milliseconds forget_after{std::chrono::minutes(15)};
  size_t max_peers = 4096;
};

class FailedLoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` gives the time; the steady clock unless a test gives its own.
  explicit FailedLoginThrottle(ThrottleSettings settings = ThrottleSettings(),
                               Clock clock = std::chrono::steady_clock::now);
  FailedLoginThrottle(const FailedLoginThrottle&) = delete;
  FailedLoginThrottle& operator=(const FailedLoginThrottle&) = delete;

  // How long `peer` (any key) must still wait before its next attempt is
  // served: zero when it may go ahead.
  std::chrono::milliseconds wait(std::string_view peer) EXCLUDES(mutex_);

  // Records a failed attempt of `peer` and gives the delay it earned (see
  // above), from now.
  std::chrono::milliseconds failed(std::string_view peer) EXCLUDES(mutex_);

  // Forgets `peer`: it authenticated.
  void succeeded(std::string_view peer) EXCLUDES(mutex_);

  // The failures in a row recorded for `peer` and not yet forgotten.
  int failures(std::string_view peer) EXCLUDES(mutex_);
  // The number of peers remembered.
  size_t size() EXCLUDES(mutex_);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Entry {
    std::string peer;
    int failures = 0;
    Time last_failure;
    Time free_at;  // when the next attempt may be served
  };
  using Order = std::list<Entry>;  // by last failure, oldest first

  std::chrono::milliseconds delay_for(int failures) const;
  // Drops entries not failed for forget_after.
  void forget_old(Time now) REQUIRES(mutex_);
  // The live entry of `peer`, or end().
  Order::iterator find(std::string_view peer, Time now) REQUIRES(mutex_);

  const ThrottleSettings settings_;
  const Clock clock_;
  Mutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Order::iterator> index_ GUARDED_BY(mutex_);
};

}  // namespace kx::security

#endif  // KX_SECURITY_THROTTLE_H
