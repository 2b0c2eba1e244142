// Admission and refusals: whether a new connection may be served within
// the limits on connections in all, per peer, and of those that have not
// logged in yet (counted here, uncounted at login or end); and the log of
// refusals, at most once per peer and kind in each kLogIntervalSeconds.
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>

#include "common/names.h"
#include "security/audit.h"
#include "server.h"

namespace kx::qmgr {

// Checks and counts under one hold of mutex_, so two accepting threads cannot both take the last
// place. On false, nothing stays counted and *refusal holds the text that accept_one logs.
bool Server::admit(Connection& c, std::string* refusal) {
  MutexLock lock(mutex_);
  // Returns before any counter is touched, so an owner's connection takes no place under the
  // limits.
  if (c.owner) return true;  // the owner can always administer
  size_t& mine = per_peer_[c.peer_key];
  // The unauthenticated check comes last because it counts the connection when it passes; a
  // refusal after it would leave that count behind. With max_per_peer 10, a peer holding 9 gets
  // its tenth, and the next is refused.
  if (counted_ >= limits_.max_connections) {
    *refusal = std::to_string(counted_) +
               " connections are open, the most allowed (KX_MAX_CONNECTIONS)";
  } else if (mine >= limits_.max_per_peer) {
    *refusal = "it has " + std::to_string(mine) +
               " connections open, the most allowed for one peer "
               "(KX_MAX_CONNECTIONS_PER_PEER)";
  } else if (c.tcp && !admit_unauthenticated(c, refusal)) {
    // *refusal says which cap
  } else {
    ++mine;
    ++counted_;
    return true;
  }
  // The lookup above creates an entry for a new peer; a refused one must not leave a zero entry,
  // or the map would grow with each refused address.
  if (mine == 0) per_peer_.erase(c.peer_key);
  return false;
}

// Only the three reasons below are logged. Each has its own key suffix, so a run of one kind does
// not hold back the first line of another.
void Server::log_refused_open(const Connection& c, const wire::OpenRequest& req,
                              KXLONG reason) {
  const security::Principal* who = c.session.principal.get();
  const std::string queue =
      names::from_field(req.od.ObjectName, KX_NAME_LENGTH);
  if (reason == KXRC_NOT_AUTHORIZED) {
    // The audit tag sends this line to the audit log; the two other kinds pass none and go to the
    // ordinary log.
    log_limited(c.peer_key + " open refused",
                security::audit_open_refused(who, queue, req.options, reason),
                &kOpenAudit);
  } else if (reason == KXRC_HANDLE_NOT_AVAILABLE) {
    log_limited(c.peer_key + " handles",
                "open from " + c.peer + " refused (reason 2017): " +
                    std::to_string(limits_.quotas.handles) +
                    " handles are open on its connection, the most allowed "
                    "(KX_MAX_HANDLES)");
  } else if (reason == KXRC_RESOURCE_PROBLEM) {
    log_limited(c.peer_key + " dynamic queues",
                "open from " + c.peer + " refused (reason 2102): user " +
                    (who != nullptr ? who->user : std::string("(none)")) +
                    " holds " + std::to_string(limits_.quotas.dynamic_queues) +
                    " temporary dynamic queues, the most allowed for one "
                    "user (KX_MAX_DYNAMIC_QUEUES)");
  }
}

// Called by admit with mutex_ held.
bool Server::admit_unauthenticated(Connection& c, std::string* refusal) {
  // The owner can always administer, over TCP too.
  if (c.known_peer && c.uid == ::geteuid()) return true;
  size_t& mine = unauthenticated_per_peer_[c.peer_key];
  // A known peer is bound by its own cap alone, so strangers who fill the shared one cannot keep
  // it out.
  if (mine >= limits_.max_unauthenticated_per_peer) {
    *refusal = "it has " + std::to_string(mine) +
               " connections open that have not logged in, the most allowed "
               "for one peer (KX_MAX_UNAUTHENTICATED_PER_PEER)";
  } else if (!c.known_peer && unauthenticated_ >= limits_.max_unauthenticated) {
    *refusal = std::to_string(unauthenticated_) +
               " connections are open that have not logged in from peers "
               "not known to have logged in, the most allowed "
               "(KX_MAX_UNAUTHENTICATED)";
  } else {
    ++mine;
    if (!c.known_peer) ++unauthenticated_;
    // Marks that this connection was counted, so that uncount_unauthenticated takes it off exactly
    // once.
    c.unauthenticated = true;
    return true;
  }
  if (mine == 0) unauthenticated_per_peer_.erase(c.peer_key);
  return false;
}

// The caller holds mutex_. The flag makes a second call harmless, as when a connection logs in and
// later ends.
void Server::uncount_unauthenticated(Connection& c) {
  if (!c.unauthenticated) return;
  c.unauthenticated = false;
  auto it = unauthenticated_per_peer_.find(c.peer_key);
  if (it != unauthenticated_per_peer_.end() && --it->second == 0) {
    unauthenticated_per_peer_.erase(it);
  }
  // Mirrors the increment at admission, so known_peer must not change while the connection is
  // counted.
  if (!c.known_peer) --unauthenticated_;
}

// Called by authenticate once the proof is accepted; frees the place for another login while the
// connection still counts in the total and per peer.
void Server::logged_in(Connection& c) {
  MutexLock lock(mutex_);
  uncount_unauthenticated(c);
}

// Writes the first line for a key and only counts those that follow within the interval. Of five
// in a row, one is written; the next after the interval ends with "(and 4 more like it since the
// last such line)".
void Server::log_limited(const std::string& key, const std::string& line,
                         const AuditTag* audit) {
  const auto now = Clock::now();
  const auto interval = std::chrono::seconds(kLogIntervalSeconds);
  uint64_t held_back = 0;
  {
    MutexLock lock(log_mutex_);
    // The table stays small whatever the number of peers: entries whose
    // interval is over go first, and if that is not enough, all of them.
    if (log_state_.size() >= 1024) {
      for (auto it = log_state_.begin(); it != log_state_.end();) {
        it = now - it->second.last >= interval ? log_state_.erase(it)
                                               : std::next(it);
      }
      // Clearing also drops the held-back counts, and a key still within its interval may be
      // logged again at once.
      if (log_state_.size() >= 1024) log_state_.clear();
    }
    auto found = log_state_.find(key);
    if (found != log_state_.end() && now - found->second.last < interval) {
      ++found->second.held_back;
      return;
    }
    LogState& state = log_state_[key];
    held_back = state.held_back;
    state.last = now;
    state.held_back = 0;
  }
  // Built and written after log_mutex_ is released, so a slow log does not block other threads
  // that only need to count.
  const std::string text = held_back == 0
                               ? line
                               : line + " (and " + std::to_string(held_back) +
                                     " more like it since the last such line)";
  if (audit != nullptr) {
    core_.audit_refused(text, *audit);
  } else {
    core_.log(admin::LogLevel::refusal, text);
  }
}
}  // namespace kx::qmgr
