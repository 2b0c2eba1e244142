// The queue manager's objects and messages: queues, open handles, units of
// work, persistence. Every verb a connection sends is carried out here, and
// this class is also the interface the command server works through.
//
// Its parts, one file each: core.cpp (construction, loading, quiescing),
// queue.h/.cpp (queues, their messages, expiry, matching), session.h/.cpp
// (a connection's handles and the messages sent ahead on them),
// unit_of_work.cpp, identity.cpp (identifiers and context), log.cpp,
// admin_operations.cpp (command/admin.h), and the verbs: verbs_open.cpp
// (connect, open, close), verbs_put.cpp, verbs_get.cpp (get, settle) and
// verbs_attributes.cpp (inquire, set).
//
// Thread-safety: every public method may be called from any thread; one
// mutex, the state lock, guards all state: the Core's own, its queues' and
// the shared part of each connection's Session. A waiting get releases it
// while it waits on its queue's condition variable, so it stalls nobody.
//
// Lock order. The queue manager's locks are taken in one order, and a
// thread holding one takes only those after it: the command server's run
// lock (one request at a time, command/server.cpp), then the Server's
// connection lock (Server::mutex_: its connections and their counts; it breaks
// a peer's session with it held), then the state lock, then either the log's
// lock (a leaf) or the store's: its database lock, then its group-commit
// lock, then one waiting caller's own lock. The store takes the state lock
// only as its publish lock, with none of its own held, to publish a group
// commit for all of its callers at once (Store::apply_grouped); so the Core
// can call the store with the state lock held, and a grouped commit is
// always stored without it. The Server's other locks are leaves, held with
// no other lock and taking none: its threads' (Server::pool_mutex_), its
// log limiter's (Server::log_mutex_; the line is logged after it is let
// go) and its frame allowance's (FrameMemory). The login guard's lock
// (security/login_guard.h, one proof check at a time) is held with no
// other lock, and takes only its throttles' locks, which are leaves. clang
// checks with -Wthread-safety that each member marked with a lock, here and
// in server.h and store.h, is touched only under it; the order is not
// checked and is kept by this paragraph.
#ifndef KX_QMGR_CORE_H
#define KX_QMGR_CORE_H

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/admin.h"
#include "common/locks.h"
#include "common/settings.h"
#include "common/status.h"
#include "log.h"
#include "queue.h"
#include "session.h"
#include "state_lock.h"
#include "store.h"
#include "wire/wire.h"

namespace kx::qmgr {

class Core : public admin::QueueManager {
 public:
  Core(std::string name, Store* store, std::string log_path);
  ~Core() { store_->set_publish_lock(nullptr); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Loads definitions and persistent messages, creating the system queues
  // that are missing. An error, saying what could not be read or written,
  // when the store fails.
  Status load() EXCLUDES(state_lock);

  // ---- the verbs of one connection (see docs/kx-interface.md).
  wire::ConnReply connect(Session& s, const wire::ConnRequest& req,
                          const std::string& peer_user) EXCLUDES(state_lock);
  wire::OpenReply open(Session& s, const wire::OpenRequest& req)
      EXCLUDES(state_lock);
  wire::StatusReply close(Session& s, const wire::CloseRequest& req)
      EXCLUDES(state_lock);
  wire::PutReply put(Session& s, const wire::PutRequest& req)
      EXCLUDES(state_lock);
  // Fills *reply and its data in *data (reply->data points into it).
  // Returns false when the session broke while the get waited: no reply is
  // to be sent.
  // With `limits` (GETP), *ahead receives the messages the same get would
  // take next, when the handle is one they may be sent ahead on (see
  // docs/kx-interface.md); they stay on the queue, lent to the handle.
  bool get(Session& s, const wire::GetRequest& req, wire::GetReply* reply,
           std::string* data, const wire::GetAheadRequest* limits = nullptr,
           std::vector<wire::AheadMessage>* ahead = nullptr)
      EXCLUDES(state_lock);
  // SETTLE: the first `taken` messages lent on the handle are removed, the
  // others are no longer lent. False when the request does not fit the
  // handle's state (a malformed request).
  bool settle(Session& s, const wire::SettleRequest& req) EXCLUDES(state_lock);
  wire::InqReply inquire(Session& s, const wire::InqRequest& req)
      EXCLUDES(state_lock);
  wire::StatusReply set(Session& s, const wire::SetRequest& req)
      EXCLUDES(state_lock);
  wire::StatusReply commit(Session& s) EXCLUDES(state_lock);
  wire::StatusReply backout(Session& s) EXCLUDES(state_lock);
  // Runs the requests to the command queue that the session's puts
  // claimed (command/admin.h), on the calling thread: the session's own,
  // once the put's reply has gone.
  void run_claimed_requests(Session& s) EXCLUDES(state_lock);
  // Ends a session: commits (KXDISC) or backs out (broken connection) its
  // unit of work and closes its handles; requests it claimed and did not
  // run are left to the command server's thread.
  void end_session(Session& s, bool commit) EXCLUDES(state_lock);

  // Marks a session broken and wakes a get it is waiting in.
  void break_session(Session& s) EXCLUDES(state_lock);
  // Quiescing: new connects and fail-if-quiescing verbs give
  // KXRC_Q_MGR_QUIESCING; waiting gets with that option are woken.
  void begin_quiesce() EXCLUDES(state_lock);
  // Shutting down: take_next returns false.
  void stop() EXCLUDES(state_lock);

  // ---- admin::QueueManager
  Status find_queue(const std::string& name,
                    admin::QueueDefinition* out) override EXCLUDES(state_lock);
  std::vector<admin::QueueDefinition> list_queues(
      const std::string& pattern) override EXCLUDES(state_lock);
  Status define_queue(const admin::QueueDefinition& definition,
                      bool replace) override EXCLUDES(state_lock);
  Status alter_queue(const admin::QueueDefinition& definition) override
      EXCLUDES(state_lock);
  Status delete_queue(const std::string& name, admin::QueueType type,
                      bool purge) override EXCLUDES(state_lock);
  Status clear_queue(const std::string& name) override EXCLUDES(state_lock);
  Status queue_status(const std::string& name, admin::QueueStatus* out) override
      EXCLUDES(state_lock);
  Status queue_statistics(const std::string& name, bool reset,
                          admin::QueueStatistics* out) override
      EXCLUDES(state_lock);
  std::vector<admin::ConnectionStatus> connections() override
      EXCLUDES(state_lock);
  admin::QueueManagerAttributes attributes() override EXCLUDES(state_lock);
  Status set_description(const std::string& description) override
      EXCLUDES(state_lock);
  bool take_next(const std::string& queue, admin::Message* out) override
      EXCLUDES(state_lock);
  bool wait_unclaimed(const std::string& queue) override EXCLUDES(state_lock);
  bool try_take(const std::string& queue, bool claimed,
                admin::Message* out) override EXCLUDES(state_lock);
  Status put_message(const std::string& queue,
                     const admin::Message& message) override
      EXCLUDES(state_lock);
  Status put_messages(const std::string& queue,
                      const std::vector<admin::Message>& messages,
                      size_t* put_count) override EXCLUDES(state_lock);
  using admin::QueueManager::log;
  void log(admin::LogLevel level, const std::string& line) override;
  // Audit lines go to the log, which gives them their time; the journal
  // is told they are the command audit (its message id).
  void audit(const std::string& line, bool refused) override;
  // For the TCP login: a failed authentication, logged with the name the
  // peer gave, its address and why (never a secret).
  void audit_failed_authentication(const std::string& user,
                                   const std::string& peer,
                                   const std::string& why);
  // A refusal line of the audit `tag` says, made by its caller
  // (security/audit.h).
  void audit_refused(const std::string& line, const AuditTag& tag);
  // Lines go to the journal from now on when the queue manager runs as a
  // systemd service (Log::to_journal_if_connected); before serving.
  bool log_to_journal_if_connected();
  // The log file is opened by name again for the next line (SIGHUP).
  void reopen_log();

  void set_tcp_port(int32_t port) EXCLUDES(state_lock);

  // What one connection and one user may hold, so that what peers open
  // keeps the queue manager's memory bounded: the next open past `handles`
  // handles on one connection fails with KXRC_HANDLE_NOT_AVAILABLE, the
  // next model-queue open past `dynamic_queues` temporary dynamic queues
  // made by one user (security::user_key, over all its connections) with
  // KXRC_RESOURCE_PROBLEM. Both count what is open now; a close gives back.
  // The defaults are the settings' (settings::Bounds).
  struct Quotas {
    size_t handles = settings::Bounds{}.max_handles;  // KX_MAX_HANDLES
    size_t dynamic_queues =
        settings::Bounds{}.max_dynamic_queues;  // KX_MAX_DYNAMIC_QUEUES
  };
  void set_quotas(const Quotas& quotas) EXCLUDES(state_lock);
  const std::string& name() const { return name_; }

 private:
  // ---- loading (core.cpp)
  Status load_definitions() REQUIRES(state_lock);
  Status add_missing_system_queues() REQUIRES(state_lock);
  Status load_attributes() REQUIRES(state_lock);
  Status restore_messages(int64_t now, std::vector<int64_t>* expired)
      REQUIRES(state_lock);
  void remove_expired_from_store(std::vector<int64_t>&& seqs)
      REQUIRES(state_lock);

  // ---- put (verbs_put.cpp)
  struct DurablePut;
  KXLONG store_durably(Session& s, DurablePut* put) EXCLUDES(state_lock);
  KXLONG check_put_request(const Handle& h, const wire::PutRequest& req,
                           bool* persistent, int32_t* priority)
      REQUIRES(state_lock);
  void complete_descriptor(KXMD* md) REQUIRES(state_lock);
  void put_in_unit_of_work(Session& s, const std::shared_ptr<Queue>& q,
                           StoredMessage&& m) REQUIRES(state_lock);
  KXLONG put_at_once(Session& s, const std::shared_ptr<Queue>& q,
                     StoredMessage&& m, bool claim) REQUIRES(state_lock);
  // Reads only what is set at construction: called without the state lock.
  void fill_put_resolution(const std::string& queue_name,
                           wire::PutReply* reply);

  // ---- inquire, set (verbs_attributes.cpp)
  static Queue* attribute_target(Session& s, int32_t hobj, int32_t needed,
                                 KXLONG not_open, KXLONG* rc)
      REQUIRES(state_lock);
  static bool int_attribute(const Queue& q, int32_t selector, int32_t* value)
      REQUIRES(state_lock);
  static bool append_char_attribute(const Queue& q, int32_t selector,
                                    std::string* chars) REQUIRES(state_lock);

  // A log line: `what`, then the failure's own text.
  void log_failure(const std::string& what, const Status& status);
  std::shared_ptr<Queue> find(const std::string& name) REQUIRES(state_lock);
  void wake_all() REQUIRES(state_lock);
  void purge_expired(Queue& q) REQUIRES(state_lock);
  void take_first(Queue& q, admin::Message* out) REQUIRES(state_lock);
  void release_claims(Session& s) REQUIRES(state_lock);
  KXLONG check_put(const Queue& q, const KXMD& md, size_t length,
                   bool* persistent, int32_t* priority) REQUIRES(state_lock);
  KXLONG insert_message(const std::shared_ptr<Queue>& q, StoredMessage&& m)
      REQUIRES(state_lock);
  // The data is taken by value: a put copies it before it takes the lock.
  StoredMessage make_message(const KXMD& md, std::string data, bool persistent,
                             int32_t priority) REQUIRES(state_lock);
  void new_msg_id(KXBYTE* out) REQUIRES(state_lock);
  void fill_context(const Session& s, KXMD* md);
  std::string dynamic_name(const std::string& pattern, KXLONG* rc)
      REQUIRES(state_lock);
  KXLONG check_open(const wire::OpenRequest& req) REQUIRES(state_lock);
  static bool may_open(const Session& s, const std::string& name,
                       int32_t options, bool model);
  KXLONG check_access(const Queue& q, int32_t opt) REQUIRES(state_lock);
  static bool may_use_temporary(const Session& s, const Queue& q)
      REQUIRES(state_lock);
  KXLONG check_rights(const Session& s, const std::string& name, const Queue* q,
                      int32_t options) REQUIRES(state_lock);
  KXLONG check_quotas(const Session& s, bool model) REQUIRES(state_lock);
  std::shared_ptr<Queue> create_dynamic(const Session& s, const Queue& model,
                                        const std::string& pattern, KXLONG* rc)
      REQUIRES(state_lock);
  int32_t add_handle(Session& s, const std::shared_ptr<Queue>& q, int32_t opt,
                     bool creator) REQUIRES(state_lock);
  void release_handle(Handle& h) REQUIRES(state_lock);
  // When the oldest message on q was put; 0 when none is there.
  static int64_t oldest_put_ms(const Queue& q) REQUIRES(state_lock);
  void remove_queue(const std::shared_ptr<Queue>& q) REQUIRES(state_lock);
  void backout_locked(Session& s) REQUIRES(state_lock);
  bool commit_locked(Session& s) REQUIRES(state_lock);
  MessageBatch commit_batch(const Session& s, std::vector<StoredRow>* rows)
      REQUIRES(state_lock);
  void finish_commit(Session& s) REQUIRES(state_lock);
  static StoredRow row_of(const Queue& q, const StoredMessage& m)
      REQUIRES(state_lock);
  static std::vector<int64_t> persistent_seqs(const Queue& q)
      REQUIRES(state_lock);
  Status check_definition(const admin::QueueDefinition& d,
                          const Queue* existing) REQUIRES(state_lock);
  Status store_definition(admin::QueueDefinition* d, bool is_new,
                          const Queue* existing) REQUIRES(state_lock);
  bool find_message(Queue& q, const Handle& h, const KXMD& match,
                    bool browse_first, bool browse_next,
                    std::map<MessageKey, StoredMessage>::iterator* out)
      REQUIRES(state_lock);
  // Not a reason code: the session broke while its get waited.
  static constexpr KXLONG kSessionBroken = -1;
  KXLONG check_get(const Handle& h, const wire::GetRequest& req)
      REQUIRES(state_lock);
  KXLONG wait_for_message(Session& s, StateLock& lock, Handle& h,
                          const wire::GetRequest& req, Queue::Iterator* found)
      REQUIRES(state_lock);
  void deliver(Session& s, Handle& h, const wire::GetRequest& req,
               Queue::Iterator found, wire::GetReply* reply, std::string* data)
      REQUIRES(state_lock);
  static bool fill_get_reply(const Queue& q, const StoredMessage& m,
                             const wire::GetRequest& req, wire::GetReply* reply,
                             std::string* data) REQUIRES(state_lock);
  static void get_in_unit_of_work(Session& s, const std::shared_ptr<Queue>& q,
                                  Queue::Iterator found) REQUIRES(state_lock);
  void remove_delivered(Queue& q, Queue::Iterator found, wire::GetReply* reply)
      REQUIRES(state_lock);
  void lend_ahead(Handle& h, const wire::GetRequest& req,
                  const wire::GetReply& reply,
                  const wire::GetAheadRequest& limits,
                  std::vector<wire::AheadMessage>* ahead) REQUIRES(state_lock);

  // The state lock (see the top of this file). Taken only with a
  // StateLock, so that the analysis sees state_lock held.
  Mutex mutex_;
  // Set at construction, then only read.
  const std::string name_;
  Store* const store_;
  KXBYTE id_prefix_[8] = {};  // random, per run: keeps ids unique
  Log log_;
  std::map<std::string, std::shared_ptr<Queue>> queues_ GUARDED_BY(state_lock);
  CondVar no_queue_;  // take_next on a missing queue
  bool quiescing_ GUARDED_BY(state_lock) = false;
  bool stopping_ GUARDED_BY(state_lock) = false;
  int32_t next_handle_ GUARDED_BY(state_lock) = 1;
  int64_t next_seq_ GUARDED_BY(state_lock) = 1;
  uint64_t msg_counter_ GUARDED_BY(state_lock) = 0;
  uint64_t dynamic_counter_ GUARDED_BY(state_lock) = 0;
  std::string description_ GUARDED_BY(state_lock);
  std::string created_ GUARDED_BY(state_lock);
  std::string altered_ GUARDED_BY(state_lock);
  int32_t tcp_port_ GUARDED_BY(state_lock) = 0;
  Quotas quotas_ GUARDED_BY(state_lock);
  // The temporary dynamic queues each user made that exist now, by
  // security::user_key; a user holding none has no entry.
  std::map<std::string, size_t> dynamic_made_ GUARDED_BY(state_lock);
  // The sessions that are connected, by connection_id: what DISPLAY CONN
  // lists (connection.h says what of them it reads). Added by connect,
  // removed by end_session.
  std::map<uint64_t, const Session*> connected_ GUARDED_BY(state_lock);
  uint64_t connection_counter_ GUARDED_BY(state_lock) = 0;
  // When the queue manager started: queues loaded then count from it.
  int64_t started_ms_ GUARDED_BY(state_lock) = 0;
};

// The broken-down time of second `sec` (local time, or UTC), worked out
// once a second per thread: a busy queue manager stamps many messages,
// queues and log lines a second, the messages and queues under the state
// lock. The reference stays valid until the thread asks for another second.
const std::tm& time_of_second(std::time_t sec, bool utc);

// Current time as "YYYY-MM-DD HH.MM.SS" (local time).
std::string timestamp_text();
// The same of a wall-clock time in milliseconds; "" for 0 (never).
std::string timestamp_text(int64_t ms);

}  // namespace kx::qmgr

#endif  // KX_QMGR_CORE_H
