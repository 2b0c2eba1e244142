// The queue manager's objects and messages: queues, open handles, units of
// work, persistence. Every verb a connection sends is carried out here, and
// this class is also the interface the command server works through.
//
// Thread-safety: every public method may be called from any thread; one
// mutex guards all state. A waiting get releases it while it waits on its
// queue's condition variable, so it stalls nobody.
#ifndef KX_QMGR_CORE_H
#define KX_QMGR_CORE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command/admin.h"
#include "common/status.h"
#include "store.h"
#include "wire/wire.h"

namespace kx::qmgr {

// Messages on a queue are ordered by priority (highest first), then arrival.
using MessageKey = std::pair<int, int64_t>;  // (9 - priority, seq)

struct StoredMessage {
  KXMD md;
  std::string data;
  int64_t seq = 0;
  int64_t expires_at_ms = -1;  // wall clock; -1 never
  bool persistent = false;
};

struct Queue {
  admin::QueueDefinition def;
  std::map<MessageKey, StoredMessage> messages;
  int32_t uncommitted = 0;  // puts and gets of open units of work
  int32_t open_input = 0;
  int32_t open_output = 0;
  int32_t open_handles = 0;
  bool exclusive = false;  // an exclusive-input handle is open
  bool deleted = false;
  std::condition_variable changed;  // a message arrived, or the queue's
                                    // state changed under a waiting get
  // Messages that expire, by expiry time, so expiry costs nothing on
  // queues without such messages.
  std::set<std::pair<int64_t, MessageKey>> expiries;

  int32_t depth() const {
    return static_cast<int32_t>(messages.size()) + uncommitted;
  }
  using Iterator = std::map<MessageKey, StoredMessage>::iterator;
  void add(const MessageKey& key, StoredMessage&& m) {
    if (m.expires_at_ms >= 0) expiries.emplace(m.expires_at_ms, key);
    messages.emplace(key, std::move(m));
  }
  Iterator erase(Iterator it) {
    if (it->second.expires_at_ms >= 0) {
      expiries.erase({it->second.expires_at_ms, it->first});
    }
    return messages.erase(it);
  }
  void clear() {
    messages.clear();
    expiries.clear();
  }
};

struct Handle {
  std::shared_ptr<Queue> queue;
  int32_t options = 0;
  bool creator = false;  // opened the model queue that made this queue
  bool has_cursor = false;
  MessageKey cursor{0, 0};
  // Messages sent ahead to the client (GETP) and not yet settled, in the
  // order it delivers them. They stay on the queue until SETTLE says they
  // were taken.
  std::vector<MessageKey> lent;
};

// A message sent ahead with a get's reply.
struct AheadCopy {
  KXMD md;
  int32_t expiry_ms = -1;
  std::string data;
};

// One connection's state, owned by the connection's thread.
struct Session {
  uint64_t id = 0;
  std::string user;     // UserIdentifier of its puts
  std::string program;  // PutApplName of its puts
  std::map<int32_t, Handle> handles;
  struct PendingPut {
    std::shared_ptr<Queue> queue;
    StoredMessage message;
  };
  struct PendingGet {
    std::shared_ptr<Queue> queue;
    MessageKey key;
    StoredMessage message;
  };
  std::vector<PendingPut> puts;
  std::vector<PendingGet> gets;
  bool connected = false;
  bool broken = false;                // the peer is gone or was cut off
  std::shared_ptr<Queue> waiting_on;  // queue of a waiting get
};

class Core : public admin::QueueManager {
 public:
  Core(std::string name, Store* store, std::string log_path);
  ~Core() { store_->set_publish_lock(nullptr); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Loads definitions and persistent messages, creating the system queues
  // that are missing. False with *error when the store cannot be read.
  bool load(std::string* error);

  // ---- the verbs of one connection (see docs/kx-interface.md).
  wire::ConnReply connect(Session& s, const wire::ConnRequest& req,
                          const std::string& peer_user);
  wire::OpenReply open(Session& s, const wire::OpenRequest& req);
  wire::StatusReply close(Session& s, const wire::CloseRequest& req);
  wire::PutReply put(Session& s, const wire::PutRequest& req);
  // Fills *reply and its data in *data (reply->data points into it).
  // Returns false when the session broke while the get waited: no reply is
  // to be sent.
  // With `limits` (GETP), *ahead receives the messages the same get would
  // take next, when the handle is one they may be sent ahead on (see
  // docs/kx-interface.md); they stay on the queue, lent to the handle.
  bool get(Session& s, const wire::GetRequest& req, wire::GetReply* reply,
           std::string* data, const wire::GetAheadRequest* limits = nullptr,
           std::vector<AheadCopy>* ahead = nullptr);
  // SETTLE: the first `taken` messages lent on the handle are removed, the
  // others are no longer lent. False when the request does not fit the
  // handle's state (a malformed request).
  bool settle(Session& s, const wire::SettleRequest& req);
  wire::InqReply inquire(Session& s, const wire::InqRequest& req);
  wire::StatusReply set(Session& s, const wire::SetRequest& req);
  wire::StatusReply commit(Session& s);
  wire::StatusReply backout(Session& s);
  // Ends a session: commits (KXDISC) or backs out (broken connection) its
  // unit of work and closes its handles.
  void end_session(Session& s, bool commit);

  // Marks a session broken and wakes a get it is waiting in.
  void break_session(Session& s);
  // Quiescing: new connects and fail-if-quiescing verbs give
  // KXRC_Q_MGR_QUIESCING; waiting gets with that option are woken.
  void begin_quiesce();
  // Shutting down: take_next returns false.
  void stop();

  // ---- admin::QueueManager
  admin::Outcome find_queue(const std::string& name,
                            admin::QueueDefinition* out) override;
  std::vector<admin::QueueDefinition> list_queues(
      const std::string& pattern) override;
  admin::Outcome define_queue(const admin::QueueDefinition& definition,
                              bool replace) override;
  admin::Outcome alter_queue(const admin::QueueDefinition& definition) override;
  admin::Outcome delete_queue(const std::string& name, admin::QueueType type,
                              bool purge) override;
  admin::Outcome clear_queue(const std::string& name) override;
  admin::Outcome queue_status(const std::string& name,
                              admin::QueueStatus* out) override;
  admin::QueueManagerAttributes attributes() override;
  admin::Outcome set_description(const std::string& description) override;
  bool take_next(const std::string& queue, admin::Message* out) override;
  KXLONG put_message(const std::string& queue,
                     const admin::Message& message) override;
  KXLONG put_messages(const std::string& queue,
                      const std::vector<admin::Message>& messages,
                      size_t* put_count) override;
  void log(const std::string& line) override;

  void set_tcp_port(int32_t port);
  const std::string& name() const { return name_; }

 private:
  using Lock = std::unique_lock<std::mutex>;
  struct Delivery;

  // A log line: `what`, then the failure's own text.
  void log_failure(const std::string& what, const Status& status);
  std::shared_ptr<Queue> find(const std::string& name);
  void wake_all();
  void purge_expired(Queue& q);
  KXLONG check_put(const Queue& q, const KXMD& md, size_t length,
                   bool* persistent, int32_t* priority);
  KXLONG insert_message(const std::shared_ptr<Queue>& q, StoredMessage&& m);
  StoredMessage make_message(const Queue& q, const KXMD& md,
                             std::string_view data, bool persistent,
                             int32_t priority);
  void new_msg_id(KXBYTE* out);
  void fill_context(const Session& s, KXMD* md);
  std::string dynamic_name(const std::string& pattern, KXLONG* rc);
  KXLONG check_open(const wire::OpenRequest& req);
  KXLONG check_access(const Queue& q, int32_t opt);
  std::shared_ptr<Queue> create_dynamic(const Queue& model,
                                        const std::string& pattern, KXLONG* rc);
  int32_t add_handle(Session& s, const std::shared_ptr<Queue>& q, int32_t opt,
                     bool creator);
  void release_handle(Handle& h);
  void remove_queue(const std::shared_ptr<Queue>& q);
  void backout_locked(Session& s);
  bool commit_locked(Session& s);
  MessageBatch commit_batch(const Session& s, std::vector<StoredRow>* rows);
  void finish_commit(Session& s);
  static StoredRow row_of(const Queue& q, const StoredMessage& m);
  static std::vector<int64_t> persistent_seqs(const Queue& q);
  KXLONG put_durably(Lock& lock, uint64_t writer,
                     const std::shared_ptr<Queue>& q, StoredMessage&& m);
  admin::Outcome check_definition(const admin::QueueDefinition& d,
                                  const Queue* existing);
  admin::Outcome store_definition(admin::QueueDefinition* d, bool is_new,
                                  const Queue* existing);
  bool find_message(Queue& q, const Handle& h, const KXMD& match,
                    bool browse_first, bool browse_next,
                    std::map<MessageKey, StoredMessage>::iterator* out);
  // Not a reason code: the session broke while its get waited.
  static constexpr KXLONG kSessionBroken = -1;
  KXLONG check_get(const Handle& h, const wire::GetRequest& req);
  KXLONG wait_for_message(Session& s, Lock& lock, Handle& h,
                          const wire::GetRequest& req, Queue::Iterator* found);
  void deliver(Session& s, Handle& h, const wire::GetRequest& req,
               Queue::Iterator found, wire::GetReply* reply, std::string* data);
  void lend_ahead(Handle& h, const wire::GetRequest& req,
                  const wire::GetReply& reply,
                  const wire::GetAheadRequest& limits,
                  std::vector<AheadCopy>* ahead);

  std::mutex mutex_;
  std::string name_;
  Store* store_;
  std::string log_path_;
  std::mutex log_mutex_;
  std::map<std::string, std::shared_ptr<Queue>> queues_;
  std::condition_variable no_queue_;  // take_next on a missing queue
  bool quiescing_ = false;
  bool stopping_ = false;
  int32_t next_handle_ = 1;
  int64_t next_seq_ = 1;
  uint64_t msg_counter_ = 0;
  uint64_t dynamic_counter_ = 0;
  KXBYTE id_prefix_[8] = {};  // random, per run: keeps ids unique
  std::string description_;
  std::string created_;
  std::string altered_;
  int32_t tcp_port_ = 0;
};

// Current time as "YYYY-MM-DD HH.MM.SS" (local time).
std::string timestamp_text();

}  // namespace kx::qmgr

#endif  // KX_QMGR_CORE_H
