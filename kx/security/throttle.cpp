/*
 * Keeps an entry per failing peer in a list ordered by last failure, with a hash map from peer to
 * list position. Each query or update takes the mutex, and those that read the clock first drop
 * expired entries from the front. A failure moves the peer's entry to the back with a new count
 * and release time, which wait then measures against the clock. List and map must change together,
 * or the map would hold dangling iterators.
 */
#include "security/throttle.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kx::security {

using std::chrono::milliseconds;

FailedLoginThrottle::FailedLoginThrottle(ThrottleSettings settings, Clock clock)
    : settings_(settings), clock_(std::move(clock)) {}

milliseconds FailedLoginThrottle::delay_for(int failures) const {
  if (failures <= 0) return milliseconds(0);
  milliseconds delay = settings_.base_delay;
  // With a base of 250 ms, 4 failures give 2000 ms; 8 reach 32000 ms and are cut to a maximum of
  // 30000 ms.
  for (int i = 1; i < failures && delay < settings_.max_delay; ++i) {
    delay *= 2;
  }
  return std::min(delay, settings_.max_delay);
}

void FailedLoginThrottle::forget_old(Time now) {
  while (!order_.empty() &&
         now - order_.front().last_failure >= settings_.forget_after) {
    // The map goes first, since the key is read from the list entry.
    index_.erase(order_.front().peer);
    order_.pop_front();
  }
}

FailedLoginThrottle::Order::iterator FailedLoginThrottle::find(
    std::string_view peer, Time now) {
  forget_old(now);
  auto it = index_.find(std::string(peer));
  return it == index_.end() ? order_.end() : it->second;
}

milliseconds FailedLoginThrottle::wait(std::string_view peer) {
  Time now = clock_();
  MutexLock lock(mutex_);
  auto it = find(peer, now);
  if (it == order_.end() || it->free_at <= now) return milliseconds(0);
  // Rounded up, so that a caller who sleeps this long is never early.
  return std::chrono::ceil<milliseconds>(it->free_at - now);
}

milliseconds FailedLoginThrottle::failed(std::string_view peer) {
  Time now = clock_();
  MutexLock lock(mutex_);
  auto it = find(peer, now);
  Entry entry;
  if (it != order_.end()) {
    entry = std::move(*it);
    index_.erase(entry.peer);
    order_.erase(it);
  } else {
    entry.peer = std::string(peer);
    while (!order_.empty() && order_.size() >= settings_.max_peers) {
      index_.erase(order_.front().peer);
      order_.pop_front();
    }
  }
  // Capped, so that a peer failing for ever cannot overflow the count.
  entry.failures = std::min(entry.failures + 1, 1000);
  entry.last_failure = now;
  milliseconds delay = delay_for(entry.failures);
  entry.free_at = now + delay;
  order_.push_back(std::move(entry));
  // The name is read back from the list, since entry has been moved from.
  index_[order_.back().peer] = std::prev(order_.end());
  return delay;
}

void FailedLoginThrottle::succeeded(std::string_view peer) {
  MutexLock lock(mutex_);
  auto it = index_.find(std::string(peer));
  if (it == index_.end()) return;
  // The list entry goes first, while the map iterator that leads to it is still valid.
  order_.erase(it->second);
  index_.erase(it);
}

int FailedLoginThrottle::failures(std::string_view peer) {
  Time now = clock_();
  MutexLock lock(mutex_);
  auto it = find(peer, now);
  return it == order_.end() ? 0 : it->failures;
}

size_t FailedLoginThrottle::size() {
  Time now = clock_();
  MutexLock lock(mutex_);
  forget_old(now);
  return order_.size();
}

}  // namespace kx::security
