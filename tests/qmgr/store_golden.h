// What every golden store holds (tests/qmgr/store_versions/): the
// generator (store_golden.cpp) writes it with the code of its day, and the
// test (store_versions_test.cpp) expects to find it after the current code
// has opened and upgraded the store.
#ifndef TESTS_QMGR_STORE_GOLDEN_H
#define TESTS_QMGR_STORE_GOLDEN_H

#include <string>
#include <vector>

#include "command/admin.h"
#include "kx/kx.h"

namespace kx::test::golden {

constexpr const char* kQueueManager = "GOLDEN";
constexpr const char* kDescription = "A store kept from an earlier version";

struct Message {
  std::string data;
  KXLONG priority;
  KXLONG persistence;
  KXLONG expiry;  // tenths of a second
};

struct Queue {
  admin::QueueDefinition definition;
  std::vector<Message> puts;  // in the order they are put
  // The data of what a restarted queue manager finds on the queue, in the
  // order gets take it: the persistent messages, highest priority first,
  // without the ones that have expired meanwhile.
  std::vector<std::string> kept;
};

// A user, in the golden stores of version 2 and later (the users table
// came with version 2). Its verifier is derived with a fixed salt, so the
// generator makes the same row every time; the password is a test's.
struct User {
  const char* name;
  const char* role;
  const char* password;
  const char* salt;
};
constexpr int kUsersSince = 2;
inline std::vector<User> users() {
  return {
      {"golden.admin", "admin", "golden password 1", "golden-salt-0001"},
      {"watcher@golden", "monitor", "golden password 2", "golden-salt-0002"}};
}

inline admin::QueueDefinition definition(const std::string& name,
                                         admin::QueueType type,
                                         const std::string& description) {
  admin::QueueDefinition d;
  d.name = name;
  d.type = type;
  d.description = description;
  return d;
}

inline std::vector<Queue> queues() {
  std::vector<Queue> v;

  Queue a;
  a.definition =
      definition("GOLDEN.ORDERS", admin::QueueType::local, "Orders to ship");
  a.definition.max_depth = 777;
  a.definition.max_msg_length = 65536;
  a.definition.default_priority = 4;
  a.definition.default_persistent = true;
  a.puts = {
      {"order 1", KX_PRIORITY_AS_QUEUE_DEFAULT, KXPER_AS_QUEUE_DEFAULT,
       KX_EXPIRY_UNLIMITED},
      {"order 2 (urgent)", 9, KXPER_PERSISTENT, KX_EXPIRY_UNLIMITED},
      {"order 3 (not kept)", 9, KXPER_NOT_PERSISTENT, KX_EXPIRY_UNLIMITED},
      {"order 4 (expires)", 5, KXPER_PERSISTENT, 1},
      {std::string("order 5\0binary\xff", 15), 0, KXPER_PERSISTENT,
       KX_EXPIRY_UNLIMITED},
  };
  a.kept = {"order 2 (urgent)", "order 1",
            std::string("order 5\0binary\xff", 15)};
  v.push_back(a);

  Queue b;
  b.definition =
      definition("GOLDEN.INHIBITED", admin::QueueType::local, "Nothing in");
  b.definition.put_enabled = false;
  b.definition.get_enabled = false;
  v.push_back(b);

  Queue m;
  m.definition = definition("GOLDEN.MODEL", admin::QueueType::model, "Replies");
  m.definition.max_depth = 12345;
  v.push_back(m);

  Queue dlq;
  dlq.definition =
      definition("SYSTEM.DEAD.LETTER.QUEUE", admin::QueueType::local,
                 "Undeliverable messages");
  dlq.puts = {{"undeliverable", 0, KXPER_PERSISTENT, KX_EXPIRY_UNLIMITED}};
  dlq.kept = {"undeliverable"};
  v.push_back(dlq);
  return v;
}

}  // namespace kx::test::golden

#endif  // TESTS_QMGR_STORE_GOLDEN_H
