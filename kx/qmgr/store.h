// The queue manager's durable state in SQLite: queue definitions, the
// queue manager's own attributes, and persistent messages.
//
// The database runs in WAL mode with synchronous=FULL, so a call that
// returns true has its change on disk. Every statement binds its values as
// parameters. Temporary dynamic queues and non-persistent messages are
// never stored.
//
// Thread-safety: none; the queue manager calls it under its state lock.
#ifndef KX_QMGR_STORE_H
#define KX_QMGR_STORE_H

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admin.h"

namespace kx::qmgr {

// One persistent message as stored.
struct StoredRow {
  int64_t seq = 0;  // arrival number, unique in the queue manager
  std::string queue;
  KXMD md;
  std::string data;
  int64_t expires_at_ms = -1;  // wall clock, -1 never
};

// A set of message changes made durable in one transaction.
struct MessageBatch {
  std::vector<const StoredRow*> inserts;
  std::vector<int64_t> deletes;
  std::vector<std::pair<int64_t, const KXMD*>> descriptor_updates;
  bool empty() const {
    return inserts.empty() && deletes.empty() && descriptor_updates.empty();
  }
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating if needed) the database at `path` and its schema.
  // False with *error set when it cannot be opened.
  bool open(const std::string& path, std::string* error);

  // Definitions. Each returns false when the change could not be committed.
  bool load_queues(std::vector<admin::QueueDefinition>* out);
  bool save_queue(const admin::QueueDefinition& definition);
  // Deletes the definition and every stored message of the queue.
  bool delete_queue(const std::string& name);
  bool delete_messages_of(const std::string& name);

  // Queue-manager attributes (name, description, created, altered).
  bool get_attribute(const std::string& key, std::string* value);
  bool set_attribute(const std::string& key, const std::string& value);

  // Messages. load_messages calls `each` for every stored message in
  // arrival order.
  bool load_messages(const std::function<void(StoredRow&&)>& each);
  bool apply(const MessageBatch& batch);
  int64_t max_sequence();

 private:
  bool exec(const char* sql);
  sqlite3_stmt* prepare(const char* sql);
  bool run(sqlite3_stmt* stmt);  // steps to done and resets; false on error
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;  // finalized with the store
  sqlite3_stmt* save_queue_stmt_ = nullptr;
  sqlite3_stmt* insert_stmt_ = nullptr;
  sqlite3_stmt* delete_stmt_ = nullptr;
  sqlite3_stmt* update_stmt_ = nullptr;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_STORE_H
