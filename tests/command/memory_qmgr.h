// An in-memory stand-in for the queue manager's store, used to test the
// command language, the request decoder and the command server's loop on
// their own, without a queue-manager process. It keeps queues and messages
// in maps and follows the rules that kx/command/admin.h states; tests that
// need the real store run end to end through a real queue manager.
#ifndef TESTS_COMMAND_MEMORY_QMGR_H
#define TESTS_COMMAND_MEMORY_QMGR_H

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "command/admin.h"

namespace kx::testing {

// Keeps one entry per queue name in an ordered map. The overriding methods look a name up there,
// test their conditions in a fixed order and return the first refusal before anything is changed.
// Replacing and altering a definition both end in store(), and put_messages() passes its messages
// one by one through put_message(), so those rules sit in one place each. Tests prepare state
// through add(), queues(), messages() and mutable_attributes(), which skip these checks, then read
// it back there or from the log and call counter. Nothing here locks, so calls from several
// threads need outside synchronisation.
class MemoryQueueManager : public admin::QueueManager {
 public:
  struct Queue {
    admin::QueueDefinition definition;
    std::deque<admin::Message> messages;
    // No method of this class changes the open counts. A test sets them through queues() to make
    // delete_queue() and clear_queue() answer in_use.
    int open_input = 0;
    int open_output = 0;
  };

  // The three local and two model queues exist from the start. Their SYSTEM. prefix makes
  // delete_queue() refuse them, though clear_queue() still accepts the local ones.
  MemoryQueueManager() {
    attributes_.name = "QM1";
    for (const char* name :
         {"SYSTEM.ADMIN.COMMAND.QUEUE", "SYSTEM.DEFAULT.LOCAL.QUEUE",
          "SYSTEM.DEAD.LETTER.QUEUE"}) {
      add(name, admin::QueueType::local);
    }
    add("SYSTEM.DEFAULT.MODEL.QUEUE", admin::QueueType::model);
    add("SYSTEM.KXSC.REPLY.QUEUE", admin::QueueType::model);
  }

  // For a name already in the map this replaces the definition but keeps its messages and open
  // counts.
  void add(const std::string& name, admin::QueueType type) {
    admin::QueueDefinition d;
    d.name = name;
    d.type = type;
    // Fixed times keep results repeatable and show who wrote a definition: 10.00.00 is add(),
    // 11.00.00 a new define, 12.00.00 a change through store().
    d.created = d.altered = "2026-12-22 10.00.00";
    queues_[name].definition = d;
  }

  std::map<std::string, Queue>& queues() { return queues_; }
  std::vector<std::string>& log_lines() { return log_; }
  // An unknown name gains an entry with a default definition, which find_queue() and list_queues()
  // then see too. The reference lasts until that queue is erased.
  std::deque<admin::Message>& messages(const std::string& queue) {
    return queues_[queue].messages;
  }

  // How many times list_queues() ran: displays must list once.
  int list_calls = 0;

  admin::Outcome find_queue(const std::string& name,
                            admin::QueueDefinition* out) override {
    auto it = queues_.find(name);
    if (it == queues_.end()) return admin::Outcome::not_found;
    *out = it->second.definition;
    return admin::Outcome::ok;
  }

  std::vector<admin::QueueDefinition> list_queues(
      const std::string& pattern) override {
    ++list_calls;
    std::vector<admin::QueueDefinition> out;
    // A final asterisk asks for a prefix match: "APP.*" compares the four characters "APP.", and
    // "*" leaves an empty prefix that fits every name. Otherwise the whole name must be equal.
    // Results follow the map's name order.
    const bool generic = !pattern.empty() && pattern.back() == '*';
    const std::string prefix =
        generic ? pattern.substr(0, pattern.size() - 1) : pattern;
    for (const auto& [name, queue] : queues_) {
      if (generic ? name.compare(0, prefix.size(), prefix) == 0
                  : name == pattern) {
        out.push_back(queue.definition);
      }
    }
    return out;
  }

  admin::Outcome define_queue(const admin::QueueDefinition& definition,
                              bool replace) override {
    auto it = queues_.find(definition.name);
    if (it != queues_.end()) {
      if (!replace) return admin::Outcome::already_exists;
      // Replacing may not turn a local queue into a model queue or the reverse.
      if (it->second.definition.type != definition.type) {
        return admin::Outcome::wrong_type;
      }
      return store(it->second, definition);
    }
    Queue& queue = queues_[definition.name];
    queue.definition = definition;
    // Both times are set here, whatever the caller's definition held.
    queue.definition.created = queue.definition.altered = "2026-12-22 11.00.00";
    return admin::Outcome::ok;
  }

  admin::Outcome alter_queue(
      const admin::QueueDefinition& definition) override {
    auto it = queues_.find(definition.name);
    if (it == queues_.end()) return admin::Outcome::not_found;
    if (it->second.definition.type != definition.type) {
      return admin::Outcome::wrong_type;
    }
    return store(it->second, definition);
  }

  admin::Outcome delete_queue(const std::string& name, admin::QueueType type,
                              bool purge) override {
    auto it = queues_.find(name);
    if (it == queues_.end()) return admin::Outcome::not_found;
    // The type is tested before the prefix, so deleting a SYSTEM. local queue as a model queue
    // gives wrong_type, not system_object.
    if (it->second.definition.type != type) return admin::Outcome::wrong_type;
    if (name.rfind("SYSTEM.", 0) == 0) return admin::Outcome::system_object;
    // Purge waives only the test for messages below; an open queue stays in_use even with purge
    // set.
    if (it->second.open_input + it->second.open_output > 0) {
      return admin::Outcome::in_use;
    }
    if (!it->second.messages.empty() && !purge) {
      return admin::Outcome::not_empty;
    }
    queues_.erase(it);
    return admin::Outcome::ok;
  }

  admin::Outcome clear_queue(const std::string& name) override {
    auto it = queues_.find(name);
    if (it == queues_.end()) return admin::Outcome::not_found;
    if (it->second.definition.type != admin::QueueType::local) {
      return admin::Outcome::wrong_type;
    }
    if (it->second.open_input + it->second.open_output > 0) {
      return admin::Outcome::in_use;
    }
    it->second.messages.clear();
    return admin::Outcome::ok;
  }

  admin::Outcome queue_status(const std::string& name,
                              admin::QueueStatus* out) override {
    auto it = queues_.find(name);
    // A model queue has no status and counts as not found, where clear_queue() would say
    // wrong_type. Either way `out` is left untouched.
    if (it == queues_.end() ||
        it->second.definition.type != admin::QueueType::local) {
      return admin::Outcome::not_found;
    }
    out->name = name;
    out->current_depth = static_cast<int32_t>(it->second.messages.size());
    out->open_input_count = it->second.open_input;
    out->open_output_count = it->second.open_output;
    return admin::Outcome::ok;
  }

  admin::QueueManagerAttributes attributes() override { return attributes_; }
  admin::QueueManagerAttributes& mutable_attributes() { return attributes_; }

  admin::Outcome set_description(const std::string& description) override {
    attributes_.description = description;
    return admin::Outcome::ok;
  }

  // Hands out the messages on `queue`; false once it is empty, which ends
  // the command server's loop.
  bool take_next(const std::string& queue, admin::Message* out) override {
    // Indexing creates an empty entry for an unknown name, so that case also returns false.
    auto& messages = queues_[queue].messages;
    if (messages.empty()) return false;
    *out = messages.front();
    messages.pop_front();
    return true;
  }

  KXLONG put_message(const std::string& queue,
                     const admin::Message& message) override {
    auto it = queues_.find(queue);
    if (it == queues_.end()) return KXRC_UNKNOWN_OBJECT_NAME;
    Queue& q = it->second;
    if (q.definition.type != admin::QueueType::local) {
      return KXRC_UNKNOWN_OBJECT_NAME;
    }
    if (!q.definition.put_enabled) return KXRC_PUT_INHIBITED;
    // The test runs before the message is added: with max_depth 2 and two messages held, a third
    // is refused. For length, below, a message exactly at the limit passes.
    if (static_cast<int32_t>(q.messages.size()) >= q.definition.max_depth) {
      return KXRC_Q_FULL;
    }
    if (static_cast<int32_t>(message.data.size()) >
        q.definition.max_msg_length) {
      return KXRC_MSG_TOO_BIG_FOR_Q;
    }
    admin::Message stored = message;
    static const KXBYTE kZero[KX_MSG_ID_LENGTH] = {};
    // An all-zero id asks for a generated one. The counter is raised first, so numbering starts at
    // 1, and its bytes fill the front of the id while the rest stays zero. Only the stored copy
    // gets it, not the caller's message.
    if (std::memcmp(stored.descriptor.MsgId, kZero, KX_MSG_ID_LENGTH) == 0) {
      ++next_id_;
      std::memcpy(stored.descriptor.MsgId, &next_id_, sizeof next_id_);
    }
    q.messages.push_back(std::move(stored));
    return KXRC_NONE;
  }

  KXLONG put_messages(const std::string& queue,
                      const std::vector<admin::Message>& messages,
                      size_t* put_count) override {
    *put_count = 0;
    for (const admin::Message& message : messages) {
      const KXLONG rc = put_message(queue, message);
      // Earlier messages stay on the queue: if the second of three fails, put_count is 1 and the
      // third is not tried.
      if (rc != KXRC_NONE) return rc;
      ++*put_count;
    }
    return KXRC_NONE;
  }

  void log(const std::string& line) override { log_.push_back(line); }

 private:
  admin::Outcome store(Queue& queue, const admin::QueueDefinition& definition) {
    // A local queue's limit may not drop below what it holds: with three messages, max_depth 3 is
    // accepted and 2 refused. Callers have already matched the types.
    if (definition.type == admin::QueueType::local &&
        definition.max_depth < static_cast<int32_t>(queue.messages.size())) {
      return admin::Outcome::invalid_value;
    }
    // Saved first because the next assignment overwrites the whole definition, including the
    // creation time.
    const std::string created = queue.definition.created;
    queue.definition = definition;
    queue.definition.created = created;
    queue.definition.altered = "2026-12-22 12.00.00";
    return admin::Outcome::ok;
  }

  std::map<std::string, Queue> queues_;
  admin::QueueManagerAttributes attributes_;
  std::vector<std::string> log_;
  uint64_t next_id_ = 0;
};

}  // namespace kx::testing

#endif  // TESTS_COMMAND_MEMORY_QMGR_H
