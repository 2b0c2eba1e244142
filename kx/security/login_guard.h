// Bounds password guessing against each target, whoever guesses and however
// many connections they open: the proof of every login (SCRAM client-final)
// is checked only when the guard lets it, and one at a time.
//
// Failures are counted three ways (each a FailedLoginThrottle, throttle.h):
// per peer (the caller's key: a uid on loopback, else an address), per peer
// and user name, and per user name across all peers. A proof of `user` from
// `peer` waits until the delays that all three have earned are over; so a
// user name that is being guessed is slowed for every peer, and a peer that
// guesses many names is slowed for all of them. The check itself is made
// under the guard's lock, and its failure recorded before the lock is let
// go: connections that wait together are served one after another, each
// after the delay the one before earned, so a burst of connections gains
// nothing over one connection.
//
// A success clears only the failures of its own peer and user name (never
// the peer's other names, never the name's other peers) and makes that pair
// trusted for trust_for: a trusted pair's next proof waits only for its own
// failures, so a user keeps logging in from where it did while another
// peer guesses its password. A trusted pair's failure ends its trust (and
// counts like any other), so an attacker sharing a trusted pair's peer gets
// at most one guess more per success of that pair.
//
// With the default delays (250 ms doubling to 30 s, forgotten after 15
// minutes without a failure), the proofs of one user name that are checked
// and fail number at most 8 in the first 31.75 s and one per 30 s after:
// fewer than 2,900 a day, whatever the number of peers.
//
// Memory is bounded: each table keeps at most its settings' max_peers
// entries (the user names' table max_users), the oldest out first.
//
// Thread-safety: every method may be called from any thread.
#ifndef KX_SECURITY_LOGIN_GUARD_H
#define KX_SECURITY_LOGIN_GUARD_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/locks.h"
#include "common/status.h"
#include "security/throttle.h"

namespace kx::security {

struct LoginGuardSettings {
  ThrottleSettings throttle;  // delays and forgetting; max_peers per table
  size_t max_users = 16384;   // user names remembered
  std::chrono::milliseconds trust_for{std::chrono::hours(24)};
  size_t max_trusted = 4096;  // trusted pairs (and peers) remembered
};

class LoginGuard {
 public:
  using Clock = FailedLoginThrottle::Clock;

  explicit LoginGuard(LoginGuardSettings settings = LoginGuardSettings(),
                      Clock clock = std::chrono::steady_clock::now);
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // How long a proof of `user` from `peer` must still wait: zero when it
  // may be checked now.
  std::chrono::milliseconds wait(std::string_view peer, std::string_view user)
      EXCLUDES(mutex_);

  // What try_check did.
  struct Checked {
    bool done = false;  // the proof was checked (else: wait, and try again)
    Status result;      // what `check` gave, when done
    // Done and failed: the delay the failure earned (its answer is held
    // that long). Not done: how long it must still wait.
    std::chrono::milliseconds delay{0};
  };
  // Checks a proof of `user` from `peer` (`check`: ok when it is right) if
  // its wait is over, with no other check at the same moment, and records
  // its outcome: a failure for the peer, the pair and the name, or the
  // pair's success.
  Checked try_check(std::string_view peer, std::string_view user,
                    const std::function<Status()>& check) EXCLUDES(mutex_);

  // Records a failure that checked no proof (an exchange that failed before
  // it, whose user name is unknown: only the peer's count grows); the delay
  // it earned.
  std::chrono::milliseconds failed_before_proof(std::string_view peer)
      EXCLUDES(mutex_);

  // Whether `peer` logged in (as any user) within trust_for.
  bool known_peer(std::string_view peer) EXCLUDES(mutex_);

  // The failures in a row counted for `peer`, for `user` from `peer`, and
  // for `user` from anywhere, not yet forgotten (for tests and the log).
  int peer_failures(std::string_view peer);
  int pair_failures(std::string_view peer, std::string_view user);
  int user_failures(std::string_view user);

 private:
  using Time = std::chrono::steady_clock::time_point;
  // Keys remembered for a while, bounded, the least recently touched out
  // first.
  class Recent {
   public:
    Recent(std::chrono::milliseconds keep, size_t most)
        : keep_(keep), most_(most) {}
    void touch(const std::string& key, Time now);
    bool contains(const std::string& key, Time now);
    void erase(const std::string& key);

   private:
    void forget_old(Time now);
    struct Entry {
      std::string key;
      Time at;
    };
    std::chrono::milliseconds keep_;
    size_t most_;
    std::list<Entry> order_;  // oldest first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  };

  static std::string pair_key(std::string_view peer, std::string_view user);
  std::chrono::milliseconds wait_locked(std::string_view peer,
                                        std::string_view user, Time now)
      REQUIRES(mutex_);
  std::chrono::milliseconds record_failure(std::string_view peer,
                                           std::string_view user)
      REQUIRES(mutex_);

  const Clock clock_;
  FailedLoginThrottle peers_;
  FailedLoginThrottle pairs_;
  FailedLoginThrottle users_;
  // Held from a proof's last look at its wait until its outcome is
  // recorded: the check of one proof at a time.
  Mutex mutex_;
  Recent trusted_pairs_ GUARDED_BY(mutex_);
  Recent known_peers_ GUARDED_BY(mutex_);
};

}  // namespace kx::security

#endif  // KX_SECURITY_LOGIN_GUARD_H
