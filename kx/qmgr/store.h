// The queue manager's durable state in SQLite: queue definitions, the
// queue manager's own attributes, and persistent messages. The same
// database holds the queue manager's users, read and written through a
// connection of their own (users_store.h).
//
// The database runs in WAL mode with synchronous=FULL, so a call that
// returns ok has its change on disk. A failure returns a Status whose text
// is SQLite's message (reason KXRC_UNEXPECTED_ERROR), for the log line of
// whoever needed the change; nothing of a failed change is stored. Every
// statement binds its values as parameters. Temporary dynamic queues and
// non-persistent messages are never stored.
//
// Thread-safety: every method may be called from any thread; one mutex
// (db_mutex_) keeps one statement or transaction at a time on the database.
// apply_grouped also groups the batches of callers that wait at the same
// time into one transaction (group commit), under group_mutex_, taken after
// db_mutex_ when both are held, and before a waiting caller's own mutex.
// No lock of the store is held while it calls a publish function (it
// takes the publish lock for that), so the owner of the publish lock may
// call the store with its lock held. The order of every lock in the queue
// manager is in core.h.
#ifndef KX_QMGR_STORE_H
#define KX_QMGR_STORE_H

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command/admin.h"
#include "common/locks.h"
#include "common/status.h"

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

  // The version of the schema this code writes, kept in the database's
  // user_version. Each version's schema is reached from the one before by
  // statements in store.cpp; a store that records none (user_version 0,
  // made before the version was recorded) is of version 1.
  // Version 2 adds the users table (users_store.h).
  static constexpr int kVersion = 2;

  // Opens (creating if needed) the database at `path`, and upgrades an
  // older store to kVersion. A store of a later version is refused and left
  // unchanged.
  Status open(const std::string& path) EXCLUDES(db_mutex_);

  // Definitions, in name order.
  Status load_queues(std::vector<admin::QueueDefinition>* out)
      EXCLUDES(db_mutex_);
  Status save_queue(const admin::QueueDefinition& definition)
      EXCLUDES(db_mutex_);
  // Deletes the definition and the queue's stored messages (their
  // sequence numbers: the queue manager knows which are its), in one
  // transaction. Messages are found by sequence number only, so the table
  // needs no second index, and each persistent put writes fewer pages.
  Status delete_queue(const std::string& name,
                      const std::vector<int64_t>& message_seqs)
      EXCLUDES(db_mutex_);

  // Queue-manager attributes (name, description, created, altered).
  // *found is false (and *value unchanged) when the key has no value.
  Status load_attribute(const std::string& key, std::string* value, bool* found)
      EXCLUDES(db_mutex_);
  Status save_attribute(const std::string& key, const std::string& value)
      EXCLUDES(db_mutex_);

  // Messages. load_messages calls `each` for every stored message in
  // arrival order.
  // `each` must not call the store.
  Status load_messages(const std::function<void(StoredRow&&)>& each)
      EXCLUDES(db_mutex_);
  Status apply(const MessageBatch& batch) EXCLUDES(db_mutex_);
  // Like apply, but the batch is committed in one transaction together with
  // those of every other caller waiting meanwhile: one sync to disk for all
  // of them. Returns once the batch is durable (ok) or its transaction
  // failed (nothing of it, nor of the others in that transaction, is
  // stored; each of them gets the same Status). Call it without holding
  // locks that other callers need.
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
  Status apply_grouped(const MessageBatch& batch, uint64_t writer,
                       const std::function<void(bool stored)>* publish =
                           nullptr) EXCLUDES(db_mutex_, group_mutex_);
  // Set before the first apply_grouped and reset after the last; null
  // stands for a lock of the store's own.
  void set_publish_lock(Mutex* lock) {
    publish_lock_ = lock != nullptr ? lock : &own_publish_lock_;
  }
  static constexpr int64_t kGatherMicros = 200;
  // The highest sequence number stored, 0 when there is none.
  Status max_sequence(int64_t* out) EXCLUDES(db_mutex_);

 private:
  // A caller of apply_grouped. It waits on its own mutex and condition
  // variable, so that the end of a transaction wakes each caller without
  // them all queueing for one mutex.
  struct Waiting {
    // Set before the caller joins waiting_, then only read.
    const MessageBatch* batch = nullptr;
    const std::function<void(bool)>* publish = nullptr;
    Mutex mutex;
    CondVar wake;
    bool done GUARDED_BY(mutex) = false;  // committed (ok) or failed
    bool lead GUARDED_BY(mutex) = false;  // to commit the next transaction
    Status status GUARDED_BY(mutex);      // the outcome, once done
    // The transaction of this caller ended with `outcome`.
    void finish(const Status& outcome) EXCLUDES(mutex);
    // This caller is to commit the next transaction.
    void make_lead() EXCLUDES(mutex);
  };
  // The leader's part: begins a transaction, writes the batches of the
  // callers waiting as they arrive (into *group) until `expected` have
  // come or `until` has passed, and commits. Takes db_mutex_, then
  // group_mutex_ (never the other way round).
  Status gather_and_commit(size_t expected,
                           std::chrono::steady_clock::time_point until,
                           std::vector<Waiting*>* group)
      EXCLUDES(db_mutex_, group_mutex_);
  Status write_batch(const MessageBatch& batch) REQUIRES(db_mutex_);
  Status prepare_message_statements() REQUIRES(db_mutex_);
  Mutex db_mutex_;
  // Group commit: callers waiting for a transaction; one of them (the
  // leader) commits everything waiting, the others wait for it.
  Mutex group_mutex_;
  std::vector<Waiting*> waiting_ GUARDED_BY(group_mutex_);
  bool committing_ GUARDED_BY(group_mutex_) = false;
  CondVar group_arrived_;
  Mutex own_publish_lock_;
  Mutex* publish_lock_ = &own_publish_lock_;
  // When each writer last joined a transaction (steady clock, µs); writers
  // seen within the last kRecentMicros are expected back soon.
  std::vector<std::pair<uint64_t, int64_t>> recent_ GUARDED_BY(group_mutex_);
  static constexpr int64_t kRecentMicros = 2000;
  size_t note_writer(uint64_t writer, int64_t now) REQUIRES(group_mutex_);

  Status read_version(int* out) REQUIRES(db_mutex_);
  Status upgrade() REQUIRES(db_mutex_);
  // SQLite's message for the last failure on the database.
  Status failure() const REQUIRES(db_mutex_);
  Status exec(const char* sql) REQUIRES(db_mutex_);
  // A statement kept until the store is destroyed; null on failure.
  sqlite3_stmt* prepare(const char* sql) REQUIRES(db_mutex_);
  // Steps to done and resets.
  Status run(sqlite3_stmt* stmt) REQUIRES(db_mutex_);
  sqlite3* db_ GUARDED_BY(db_mutex_) = nullptr;
  // Finalized with the store.
  std::vector<sqlite3_stmt*> statements_ GUARDED_BY(db_mutex_);
  sqlite3_stmt* save_queue_stmt_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* insert_stmt_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* delete_stmt_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* update_stmt_ GUARDED_BY(db_mutex_) = nullptr;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_STORE_H
