/*
 * Proof checks are gated by three failure throttles and two expiring sets of keys. try_check runs
 * the whole cycle under mutex_: it computes the wait, calls the check only when that is zero, and
 * records the outcome before another caller can look.
 */
#include "security/login_guard.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kx::security {

using std::chrono::milliseconds;

namespace {

ThrottleSettings with_most(ThrottleSettings s, size_t most) {
  s.max_peers = most;
  return s;
}

}  // namespace

void LoginGuard::Recent::forget_old(Time now) {
  // touch adds at the back, so the scan can stop at the first entry still young enough. One
  // exactly keep_ old is dropped.
  while (!order_.empty() && now - order_.front().at >= keep_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

void LoginGuard::Recent::touch(const std::string& key, Time now) {
  forget_old(now);
  // Removing the key first avoids a second list entry and a needless eviction: with room for two
  // and a, b held, touching b keeps a.
  erase(key);
  while (!order_.empty() && order_.size() >= most_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{key, now});
  // List iterators stay valid while other entries come and go, so the index can hold them.
  index_[key] = std::prev(order_.end());
}

bool LoginGuard::Recent::contains(const std::string& key, Time now) {
  // Looking a key up does not renew its time; only touch does.
  forget_old(now);
  return index_.count(key) != 0;
}

void LoginGuard::Recent::erase(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

LoginGuard::LoginGuard(LoginGuardSettings settings, Clock clock)
    : clock_(clock),
      peers_(settings.throttle, clock),
      pairs_(settings.throttle, clock),
      users_(with_most(settings.throttle, settings.max_users), clock),
      trusted_pairs_(settings.trust_for, settings.max_trusted),
      known_peers_(settings.trust_for, settings.max_trusted) {}

std::string LoginGuard::pair_key(std::string_view peer, std::string_view user) {
  // A NUL cannot be in a peer's key or a user name.
  std::string key(peer);
  // Without a separator, "ab" with "c" and "a" with "bc" would share one key.
  key += '\0';
  key += user;
  return key;
}

milliseconds LoginGuard::wait_locked(std::string_view peer,
                                     std::string_view user, Time now) {
  const std::string pair = pair_key(peer, user);
  milliseconds wait = pairs_.wait(pair);
  if (trusted_pairs_.contains(pair, now)) return wait;
  // With waits of 0 for the pair, 250 ms for the peer and 1 s for the name, an untrusted pair
  // waits 1 s and a trusted one not at all.
  return std::max({wait, peers_.wait(peer), users_.wait(user)});
}

milliseconds LoginGuard::wait(std::string_view peer, std::string_view user) {
  const Time now = clock_();
  MutexLock lock(mutex_);
  return wait_locked(peer, user, now);
}

milliseconds LoginGuard::record_failure(std::string_view peer,
                                        std::string_view user) {
  const std::string pair = pair_key(peer, user);
  trusted_pairs_.erase(pair);
  // All three calls are made before the maximum is taken, so each table counts the failure.
  return std::max(
      {peers_.failed(peer), pairs_.failed(pair), users_.failed(user)});
}

LoginGuard::Checked LoginGuard::try_check(
    std::string_view peer, std::string_view user,
    const std::function<Status()>& check) {
  Checked out;
  const Time now = clock_();
  MutexLock lock(mutex_);
  out.delay = wait_locked(peer, user, now);
  if (out.delay.count() > 0) return out;
  out.done = true;
  // The check runs with mutex_ held, so it must not call back into methods that take it, and a
  // slow check delays other callers.
  out.result = check();
  if (!out.result.ok()) {
    out.delay = record_failure(peer, user);
    return out;
  }
  const std::string pair = pair_key(peer, user);
  pairs_.succeeded(pair);
  trusted_pairs_.touch(pair, now);
  known_peers_.touch(std::string(peer), now);
  return out;
}

milliseconds LoginGuard::failed_before_proof(std::string_view peer) {
  MutexLock lock(mutex_);
  return peers_.failed(peer);
}

bool LoginGuard::known_peer(std::string_view peer) {
  const Time now = clock_();
  MutexLock lock(mutex_);
  return known_peers_.contains(std::string(peer), now);
}

// This and the two counters below read only the throttles, not the sets mutex_ guards, so they do
// not wait for a running check.
int LoginGuard::peer_failures(std::string_view peer) {
  return peers_.failures(peer);
}

int LoginGuard::pair_failures(std::string_view peer, std::string_view user) {
  return pairs_.failures(pair_key(peer, user));
}

int LoginGuard::user_failures(std::string_view user) {
  return users_.failures(user);
}

}  // namespace kx::security
