// What peers may hold, as the queue manager's environment sets it
// (Server::Limits), held within what this process can serve.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "server.h"

namespace kx::qmgr {
namespace {

// A positive number from the environment, or `fallback`.
double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 1e9) return fallback;
  return v;
}

}  // namespace

Server::Limits Server::Limits::from_environment() {
  Limits l;
  auto count = [](const char* name, size_t fallback) {
    double v = env_number(name, static_cast<double>(fallback));
    return v < 1 ? fallback : static_cast<size_t>(v);
  };
  auto ms = [](const char* name, int64_t fallback) {
    return static_cast<int64_t>(
        env_number(name, static_cast<double>(fallback) / 1000) * 1000);
  };
  l.max_connections = count("KX_MAX_CONNECTIONS", l.max_connections);
  l.max_per_peer = count("KX_MAX_CONNECTIONS_PER_PEER", l.max_per_peer);
  l.max_unauthenticated =
      count("KX_MAX_UNAUTHENTICATED", l.max_unauthenticated);
  l.max_unauthenticated_per_peer =
      count("KX_MAX_UNAUTHENTICATED_PER_PEER", l.max_unauthenticated_per_peer);
  l.handshake_ms = ms("KX_HANDSHAKE_TIMEOUT", l.handshake_ms);
  l.stall_ms = ms("KX_FRAME_STALL_TIMEOUT", l.stall_ms);
  l.dead_peer_ms = ms("KX_DEAD_PEER_TIMEOUT", l.dead_peer_ms);
  l.spin_us = wire::spin_micros_from(std::getenv("KX_SPIN_US"));
  l.quotas.handles = count("KX_MAX_HANDLES", l.quotas.handles);
  l.quotas.dynamic_queues =
      count("KX_MAX_DYNAMIC_QUEUES", l.quotas.dynamic_queues);
  l.frame_memory =
      static_cast<size_t>(env_number("KX_MAX_FRAME_MEMORY",
                                     static_cast<double>(l.frame_memory >> 20)))
      << 20;
  return fitted(l);
}

Server::Limits Server::Limits::fitted(Limits l) {
  if (l.handshake_ms < 1) l.handshake_ms = 1;
  if (l.stall_ms < 1) l.stall_ms = 1;
  if (l.dead_peer_ms < 1000) l.dead_peer_ms = 1000;
  // Every connection is a descriptor: the limit stays below the process's
  // own, with room for the store, the log and the listeners.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur != RLIM_INFINITY) {
    size_t room = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
    if (l.max_connections > room) l.max_connections = room;
  }
  // At most half the connections may wait for their login (one, of a
  // limit of one).
  l.max_unauthenticated = std::min(l.max_unauthenticated,
                                   std::max<size_t>(1, l.max_connections / 2));
  l.max_unauthenticated_per_peer =
      std::min(l.max_unauthenticated_per_peer, l.max_unauthenticated);
  return l;
}
}  // namespace kx::qmgr
