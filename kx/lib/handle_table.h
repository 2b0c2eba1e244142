// The process-wide table of connection handles: the KXLONG a KXCONN gives
// names one live connection of this process until its KXDISC.
//
// Thread-safety: every function may be called from any thread.
#ifndef KX_LIB_HANDLE_TABLE_H
#define KX_LIB_HANDLE_TABLE_H

#include <memory>
#include <mutex>
#include <unordered_map>

#include "kx/kx.h"

namespace kx::lib {

struct Connection;

class HandleTable {
 public:
  // A handle for `c`: non-zero, unique among the live connections of this
  // process.
  KXLONG add(std::shared_ptr<Connection> c);
  // The connection of handle `h`; null when there is none.
  std::shared_ptr<Connection> find(KXLONG h);
  // Takes the connection of handle `h` out of the table; null when there
  // is none.
  std::shared_ptr<Connection> remove(KXLONG h);

 private:
  std::mutex mutex_;
  std::unordered_map<KXLONG, std::shared_ptr<Connection>> map_;
  KXLONG next_ = 1;
};

// The one table of this process; never destroyed, as verbs may run late.
HandleTable& handle_table();

}  // namespace kx::lib

#endif  // KX_LIB_HANDLE_TABLE_H
