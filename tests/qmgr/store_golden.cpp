// Writes a golden store: a queue manager's database holding what
// store_golden.h describes, made by the queue manager code it is built with.
//
//   store_golden OUT.db
//
// There is one golden store per version, tests/qmgr/store_versions/
// store-vN.db, each made by the code of its version and never remade. When
// the store's version is raised to N (Store::kVersion), run this program
// from that build and commit its output as store-vN.db; the older ones
// stay, so the upgrade from every version stays tested. store-v1.db was made
// before the store recorded its version: its user_version is 0, as in every
// store made then. From version 2 on, the store holds users too.
#include "store_golden.h"

#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <string>

#include "kx_test_util.h"
#include "qmgr/core.h"
#include "qmgr/store.h"
#include "qmgr/users_store.h"
#include "security/users_table.h"

namespace {

int fail(const std::string& what) {
  std::cerr << "store_golden: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kx;
  if (argc != 2) return fail("usage: store_golden OUT.db");
  const std::string path = argv[1];
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return fail(path + " exists");
  qmgr::Store store;
  const Status opened = store.open(path);
  if (!opened.ok()) return fail(opened.text());
  qmgr::Core core(test::golden::kQueueManager, &store, "/dev/null");
  const Status loaded = core.load();
  if (!loaded.ok()) return fail(loaded.text());
  if (!store.save_attribute("name", test::golden::kQueueManager).ok() ||
      !core.set_description(test::golden::kDescription).ok()) {
    return fail("cannot store the queue manager's attributes");
  }
  for (const test::golden::Queue& q : test::golden::queues()) {
    if (!core.define_queue(q.definition, true).ok()) {
      return fail("cannot define " + q.definition.name);
    }
    for (const test::golden::Message& m : q.puts) {
      admin::Message message;
      message.descriptor = test::make_md();
      message.descriptor.Priority = m.priority;
      message.descriptor.Persistence = m.persistence;
      message.descriptor.Expiry = m.expiry;
      message.data = m.data;
      if (!core.put_message(q.definition.name, message).ok()) {
        return fail("cannot put to " + q.definition.name);
      }
    }
  }
  qmgr::UsersStore users;
  const Status users_opened = users.open(path);
  if (!users_opened.ok()) return fail(users_opened.text());
  for (const test::golden::User& u : test::golden::users()) {
    security::UserRecord record;
    record.name = u.name;
    if (!security::parse_role(u.role, &record.role)) return fail("role");
    Status derived = security::scram::derive_verifier(
        security::Secret(u.password), u.salt,
        security::scram::kDefaultIterations, &record.verifier);
    bool added = false;
    if (!derived.ok() || !users.add(record, &added).ok() || !added) {
      return fail(std::string("cannot add user ") + u.name);
    }
  }
  return 0;
}
