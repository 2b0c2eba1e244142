/*
 * Maps integer handles to shared connections under one mutex. A found connection is shared with
 * the caller, so removing its handle meanwhile does not destroy it under a running verb.
 */
#include "handle_table.h"

#include <cstdint>
#include <utility>

#include "connection.h"

namespace kx::lib {

KXLONG HandleTable::add(std::shared_ptr<Connection> c) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (;;) {
    KXLONG h = next_;
    // Wraps from INT32_MAX to 1, so 0 is never given out; the loop then skips handles still in
    // use.
    next_ = next_ == INT32_MAX ? 1 : next_ + 1;
    if (map_.find(h) == map_.end()) {
      map_.emplace(h, std::move(c));
      return h;
    }
  }
}

std::shared_ptr<Connection> HandleTable::find(KXLONG h) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = map_.find(h);
  return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> HandleTable::remove(KXLONG h) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = map_.find(h);
  if (it == map_.end()) return nullptr;
  std::shared_ptr<Connection> c = std::move(it->second);
  map_.erase(it);
  return c;
}

HandleTable& handle_table() {
  static HandleTable* table = new HandleTable;  // never destroyed
  return *table;
}

}  // namespace kx::lib
