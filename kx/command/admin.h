// The queue manager as the command server sees it.
//
// The command server runs inside the queue-manager process. It reads
// requests from the command queue, runs KXSC commands against the queue
// manager's objects, and puts reply messages. This interface is everything it
// needs of the queue manager, so that the command language can be built and
// tested on its own and the queue manager implements it once.
//
// Thread-safety: every method may be called from the command server's
// thread(s) while the queue manager serves connections on others; the
// implementation does its own locking.
#ifndef KX_COMMAND_ADMIN_H
#define KX_COMMAND_ADMIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/reasons.h"
#include "common/status.h"
#include "kx/kx.h"
#include "security/principal.h"

namespace kx::admin {

enum class QueueType { local, model };

// A queue definition: every attribute that DEFINE, ALTER and DISPLAY handle.
struct QueueDefinition {
  std::string name;
  QueueType type = QueueType::local;
  std::string description;  // at most 64 characters
  int32_t max_depth = 5000;
  int32_t max_msg_length = 4 * 1024 * 1024;
  int32_t default_priority = 0;     // 0-9
  bool default_persistent = false;  // DEFPSIST(YES|NO)
  bool put_enabled = true;
  bool get_enabled = true;
  bool temporary_dynamic = false;  // created by opening a model queue
  // Of a temporary dynamic queue: who opened the model queue that made it
  // (null when the queue manager's own process did). In memory only.
  security::PrincipalRef made_by;
  std::string created;  // "YYYY-MM-DD HH.MM.SS", set by the store
  std::string altered;  // same form, set by the store
};

// What DISPLAY QSTATUS shows.
struct QueueStatus {
  std::string name;
  int32_t current_depth = 0;
  int32_t open_input_count = 0;
  int32_t open_output_count = 0;
  // Seconds since the oldest message on the queue was put; 0 when none is.
  int64_t oldest_message_age = 0;
  // When the last message was put to it and taken from it, since the queue
  // manager started: "YYYY-MM-DD HH.MM.SS" (local time), "" when none was.
  std::string last_put;
  std::string last_get;
  // Puts or gets of units of work not yet committed are held.
  bool uncommitted = false;
};

// What DISPLAY QSTATS shows and RESET QSTATS sets back: what went through a
// queue since its statistics were last reset (or since the queue manager
// started, or the queue was made). Kept in memory only.
struct QueueStatistics {
  std::string name;
  int64_t put_count = 0;   // messages put (a unit of work's at its commit)
  int64_t got_count = 0;   // messages removed by gets (same)
  int32_t high_depth = 0;  // the highest CURDEPTH reached
  int64_t seconds_since_reset = 0;
};

// A queue that a connection holds open, and how (KXOO_* bits).
struct OpenQueue {
  std::string name;
  int32_t options = 0;
};

enum class Transport { bindings, tcp, tls };

// What DISPLAY CONN shows of one connection, from its KXCONN to its KXDISC.
struct ConnectionStatus {
  uint64_t id = 0;  // unique within the queue manager's run
  std::string user;
  security::Role role = security::Role::app;
  std::string peer;  // "local pid 123 uid 1000", "tcp 127.0.0.1 port 4711"
  Transport transport = Transport::bindings;
  std::string connected;  // "YYYY-MM-DD HH.MM.SS" (local time)
  std::string application;
  std::vector<OpenQueue> queues;  // in the order they were opened
};

// Queue-manager attributes that DISPLAY QMGR shows and ALTER QMGR changes.
struct QueueManagerAttributes {
  std::string name;
  std::string description;  // at most 64 characters
  std::string command_queue = "SYSTEM.ADMIN.COMMAND.QUEUE";
  std::string dead_letter_queue = "SYSTEM.DEAD.LETTER.QUEUE";
  int32_t max_msg_length = 4 * 1024 * 1024;
  int32_t tcp_port = 0;  // listener port, 0 when none
  std::string created;
  std::string altered;
};

// A message taken from, or to be put to, a queue.
struct Message {
  KXMD descriptor;  // as the putter left it, with MsgId assigned
  std::string data;
  // Who put it, as the queue manager identified the connection; kept with
  // the message in memory only. Null for a message the queue manager's own
  // process put through this interface (the owner's rights). A message read
  // back from the store after a restart has a principal without rights
  // (security/principal.h), as its sender is no longer known.
  security::PrincipalRef requester;
};

// How much a line of the queue manager's log matters.
enum class LogLevel {
  error,    // something failed: a store write, a thread, accept
  refusal,  // a peer or a request was turned away or cut off
  info,     // the rest: start, stop, quiescing, recovery, commands run
};

class QueueManager {
 public:
  virtual ~QueueManager() = default;

  // ---- object definitions. Changes are committed durably before the call
  // ---- returns ok. A refused or failed call changes nothing and returns a
  // ---- Status whose reason (common/reasons.h) says which way it failed,
  // ---- and whose text says what, for the log:
  // ----   kNotFound       no object of that name (or of that type)
  // ----   kAlreadyExists  a define without replace of an existing name
  // ----   kWrongType      the name exists as the other queue type
  // ----   kInUse          open handles or uncommitted messages prevent it
  // ----   kNotEmpty       a delete without purge of a queue holding messages
  // ----   kSystemObject   a SYSTEM.* object that cannot be deleted
  // ----   kOutOfRange     an attribute value out of range (e.g. MAXDEPTH
  // ----                   below the current depth)
  // ----   kStorage        the change could not be made durable (the store's
  // ----                   own text included)
  // ----   kQuiescing      the queue manager is shutting down

  // Looks a queue up by exact name.
  virtual Status find_queue(const std::string& name, QueueDefinition* out) = 0;
  // All queues whose names match `pattern` (exact, or a prefix followed by a
  // single trailing '*'; "*" is every queue), in name order. Temporary
  // dynamic queues are included.
  virtual std::vector<QueueDefinition> list_queues(
      const std::string& pattern) = 0;
  // Creates a queue, or with `replace` replaces the attributes of an existing
  // queue of the same type (kWrongType when it is of the other type).
  virtual Status define_queue(const QueueDefinition& definition,
                              bool replace) = 0;
  // Changes the attributes of an existing queue of definition.type.
  virtual Status alter_queue(const QueueDefinition& definition) = 0;
  // Deletes a queue. A local queue holding messages needs `purge`; a queue
  // that is open gives kInUse; SYSTEM.* queues give kSystemObject.
  virtual Status delete_queue(const std::string& name, QueueType type,
                              bool purge) = 0;
  // Removes every message of a local queue (kInUse while it is open).
  virtual Status clear_queue(const std::string& name) = 0;
  virtual Status queue_status(const std::string& name, QueueStatus* out) = 0;
  // The statistics of a local queue (kNotFound for another name); with
  // `reset` they start again from now, atomically with the read, so that
  // *out holds everything counted up to the reset.
  virtual Status queue_statistics(const std::string& name, bool reset,
                                  QueueStatistics* out) = 0;
  // Every connection that is connected now, in the order of their ids.
  virtual std::vector<ConnectionStatus> connections() = 0;

  virtual QueueManagerAttributes attributes() = 0;
  virtual Status set_description(const std::string& description) = 0;

  // ---- messages, for the command server's own loop.

  // Waits for the next message on `queue` and removes it; false when the
  // queue manager is shutting down.
  virtual bool take_next(const std::string& queue, Message* out) = 0;
  // Requests on the command queue are run by one of two kinds of thread.
  // A connection that puts one outside a unit of work claims it: its own
  // thread runs a request once it has answered the put (caller-runs), so
  // that no other thread need be woken for it. The command server's thread
  // runs the rest: requests committed in a unit of work, present at start,
  // or put other than by a connection. Claims are counted, not tied to
  // messages; whoever takes, takes the first message.
  //
  // Waits until `queue` holds more messages than are claimed; false when
  // the queue manager is shutting down (the command server then returns).
  virtual bool wait_unclaimed(const std::string& queue) = 0;
  // Removes the first message of `queue` without waiting. With `claimed`
  // the caller runs a request its connection claimed, and gives that claim
  // up whether a message is taken or not; without, a message is taken only
  // while more are on the queue than are claimed. False when none is taken
  // (none there, or the queue manager is shutting down).
  virtual bool try_take(const std::string& queue, bool claimed,
                        Message* out) = 0;
  // Puts a message without waiting. Ok when it was put; otherwise a Status
  // whose reason is the KX reason code the put verb would give
  // (KXRC_UNKNOWN_OBJECT_NAME, KXRC_Q_FULL, KXRC_PUT_INHIBITED,
  // KXRC_MSG_TOO_BIG_FOR_Q, ...) and whose text names the queue and says
  // why. Never blocks.
  virtual Status put_message(const std::string& queue,
                             const Message& message) = 0;
  // Puts several messages to one queue in order, under one lock, waking a
  // waiting reader once; stops at the first message that cannot be put.
  // Returns ok when all were put, or that message's failure as put_message
  // gives it; the number put in *put_count either way. Never blocks.
  virtual Status put_messages(const std::string& queue,
                              const std::vector<Message>& messages,
                              size_t* put_count) = 0;

  // A line in the queue manager's log, as much as `level` says it matters
  // (the priority the journal is told).
  virtual void log(LogLevel level, const std::string& line) = 0;
  // A line of no concern: start, stop, what was done (LogLevel::info).
  void log(const std::string& line) { log(LogLevel::info, line); }
  // A line of the audit trail (security/audit.h): who ran or was refused
  // (`refused`) which command. The queue manager keeps it with its log.
  virtual void audit(const std::string& line, bool refused) = 0;
};

}  // namespace kx::admin

#endif  // KX_COMMAND_ADMIN_H
