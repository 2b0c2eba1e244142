// The queue manager's durable state in SQLite: queue definitions, the
// queue manager's own attributes, and persistent messages.
//
// The database runs in WAL mode with synchronous=FULL, so a call that
// returns true has its change on disk. Every statement binds its values as
// parameters. Temporary dynamic queues and non-persistent messages are
// never stored.
//
// Thread-safety: every method may be called from any thread; one mutex
// keeps one statement or transaction at a time on the database.
// apply_grouped also groups the batches of callers that wait at the same
// time into one transaction (group commit).
#ifndef KX_QMGR_STORE_H
#define KX_QMGR_STORE_H

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "command/admin.h"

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
  // Deletes the definition and the queue's stored messages (their
  // sequence numbers: the queue manager knows which are its), in one
  // transaction. Messages are found by sequence number only, so the table
  // needs no second index, and each persistent put writes fewer pages.
  bool delete_queue(const std::string& name,
                    const std::vector<int64_t>& message_seqs);

  // Queue-manager attributes (name, description, created, altered).
  bool get_attribute(const std::string& key, std::string* value);
  bool set_attribute(const std::string& key, const std::string& value);

  // Messages. load_messages calls `each` for every stored message in
  // arrival order.
  bool load_messages(const std::function<void(StoredRow&&)>& each);
  bool apply(const MessageBatch& batch);
  // Like apply, but the batch is committed in one transaction together with
  // those of every other caller waiting meanwhile: one sync to disk for all
  // of them. Returns once the batch is durable (true) or its transaction
  // failed (false: nothing of it, nor of the others in that transaction, is
  // stored). Call it without holding locks that other callers need.
  // `writer` names the caller (a connection): when other writers were
  // committing a moment ago, the transaction waits a little for them
  // (at most kGatherMicros) before it starts, so they share its sync.
  //
  // `publish`, when given, is called with the outcome once the transaction
  // has ended and before apply_grouped returns, by whichever caller
  // committed it, for all callers of that transaction together under the
  // publish lock (set_publish_lock): the state the batch stands for is made
  // visible with one acquisition of that lock rather than one per caller.
  // It must not throw; it may call the store's other methods, not
  // apply_grouped.
  bool apply_grouped(const MessageBatch& batch, uint64_t writer,
                     const std::function<void(bool stored)>* publish = nullptr);
  void set_publish_lock(std::mutex* lock) { publish_lock_ = lock; }
  static constexpr int64_t kGatherMicros = 200;
  int64_t max_sequence();

 private:
  // A caller of apply_grouped. It waits on its own mutex and condition
  // variable, so that the end of a transaction wakes each caller without
  // them all queueing for one mutex.
  struct Waiting {
    const MessageBatch* batch = nullptr;
    const std::function<void(bool)>* publish = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;  // committed (ok) or failed
    bool lead = false;  // to commit the next transaction
    bool ok = false;
    void signal(bool* flag);
  };
  // The leader's part: begins a transaction, writes the batches of the
  // callers waiting as they arrive (into *group) until `expected` have
  // come or `until` has passed, and commits. Takes db_mutex_, then
  // group_mutex_ (never the other way round).
  bool gather_and_commit(size_t expected,
                         std::chrono::steady_clock::time_point until,
                         std::vector<Waiting*>* group);
  bool write_batch(const MessageBatch& batch);
  bool prepare_message_statements();
  std::mutex db_mutex_;
  // Group commit: callers waiting for a transaction; one of them (the
  // leader) commits everything waiting, the others wait for it.
  std::mutex group_mutex_;
  std::vector<Waiting*> waiting_;
  bool committing_ = false;
  std::condition_variable group_arrived_;
  std::mutex* publish_lock_ = nullptr;
  // When each writer last joined a transaction (steady clock, µs); writers
  // seen within the last kRecentMicros are expected back soon.
  std::vector<std::pair<uint64_t, int64_t>> recent_;
  static constexpr int64_t kRecentMicros = 2000;
  size_t note_writer(uint64_t writer, int64_t now);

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
