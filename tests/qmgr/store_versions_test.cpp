// The store's versions: every golden store (store_versions/store-vN.db, one
// per version, made by store_golden.cpp with the code of its version) is
// opened and upgraded by the current code, which then finds the queues,
// attributes and messages it was made with; a store of a later version is
// refused, by the store and by `kxqm start`, and left byte for byte as it
// was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "command/admin.h"
#include "file_text.h"
#include "kx_fixture.h"
#include "qmgr/core.h"
#include "qmgr/store.h"
#include "qmgr/users_store.h"
#include "security/users_table.h"
#include "store_golden.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

std::string golden_path(int version) {
  return std::string(KX_STORE_VERSIONS_DIR) + "/store-v" +
         std::to_string(version) + ".db";
}

// PRAGMA user_version of the database at `path`, read with SQLite itself,
// or -1.
int user_version(const std::string& path) {
  sqlite3* db = nullptr;
  int version = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      version = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return version;
}

bool set_user_version(const std::string& path, int version) {
  sqlite3* db = nullptr;
  bool ok =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
          SQLITE_OK &&
      sqlite3_exec(db,
                   ("PRAGMA user_version = " + std::to_string(version)).c_str(),
                   nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

class StoreVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kxstorever.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    db_ = dir_ + "/qmgr.db";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens the copy with the current code and checks that it holds what
  // store_golden.h describes; with `take`, also takes every message, in
  // the order gets find them.
  void expect_golden_content(bool take) {
    qmgr::Store store;
    Status opened = store.open(db_);
    ASSERT_TRUE(opened.ok()) << opened.text();
    qmgr::Core core(golden::kQueueManager, &store, dir_ + "/qmgr.log");
    const Status loaded = core.load();
    ASSERT_TRUE(loaded.ok()) << loaded.text();
    std::string name;
    bool found = false;
    ASSERT_TRUE(store.load_attribute("name", &name, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(name, golden::kQueueManager);
    EXPECT_EQ(core.attributes().description, golden::kDescription);
    EXPECT_EQ(core.list_queues("SYSTEM.*").size(), 5u);
    for (const golden::Queue& q : golden::queues()) {
      const admin::QueueDefinition& want = q.definition;
      SCOPED_TRACE(want.name);
      admin::QueueDefinition d;
      ASSERT_EQ(core.find_queue(want.name, &d).reason(), KXRC_NONE);
      EXPECT_EQ(d.type, want.type);
      EXPECT_EQ(d.description, want.description);
      EXPECT_EQ(d.max_depth, want.max_depth);
      EXPECT_EQ(d.max_msg_length, want.max_msg_length);
      EXPECT_EQ(d.default_priority, want.default_priority);
      EXPECT_EQ(d.default_persistent, want.default_persistent);
      EXPECT_EQ(d.put_enabled, want.put_enabled);
      EXPECT_EQ(d.get_enabled, want.get_enabled);
      EXPECT_FALSE(d.created.empty());
      admin::QueueStatus status;
      ASSERT_EQ(core.queue_status(want.name, &status).reason(), KXRC_NONE);
      EXPECT_EQ(status.current_depth, static_cast<int32_t>(q.kept.size()));
      if (!take ||
          status.current_depth != static_cast<int32_t>(q.kept.size())) {
        continue;
      }
      for (const std::string& data : q.kept) {
        admin::Message m;
        ASSERT_TRUE(core.take_next(want.name, &m));
        EXPECT_EQ(m.data, data);
        EXPECT_EQ(m.descriptor.Persistence, KXPER_PERSISTENT);
      }
    }
  }

  // The users a golden store of `version` was made with (none before the
  // users table), each logging in with its own password only.
  void expect_golden_users(int version) {
    qmgr::UsersStore users;
    Status opened = users.open(db_);
    ASSERT_TRUE(opened.ok()) << opened.text();
    std::vector<security::UserRecord> found;
    Status listed = users.list(&found);
    ASSERT_TRUE(listed.ok()) << listed.text();
    const std::vector<golden::User> want = version >= golden::kUsersSince
                                               ? golden::users()
                                               : std::vector<golden::User>();
    ASSERT_EQ(found.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(found[i].name, want[i].name);
      EXPECT_STREQ(security::role_name(found[i].role), want[i].role);
      EXPECT_TRUE(security::password_matches(
          found[i].verifier, security::Secret(want[i].password)));
      EXPECT_FALSE(security::password_matches(
          found[i].verifier, security::Secret("not the password")));
    }
  }

  std::string dir_;
  std::string db_;
};

TEST_F(StoreVersions, EveryGoldenStoreIsUpgradedAndKeepsItsContent) {
  for (int version = 1; version <= qmgr::Store::kVersion; ++version) {
    SCOPED_TRACE("store-v" + std::to_string(version) + ".db");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_TRUE(fs::exists(golden_path(version)))
        << "every version has its golden store";
    fs::copy_file(golden_path(version), db_);
    expect_golden_content(false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(user_version(db_), qmgr::Store::kVersion);
    expect_golden_users(version);
    if (HasFatalFailure()) return;
    // Opened again, now at the current version: the same, and its messages
    // can be taken.
    expect_golden_content(true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(user_version(db_), qmgr::Store::kVersion);
  }
  // Read from the file's header (bytes 60-63, big-endian), so that SQLite
  // makes no files next to the golden store in the source tree.
  const std::string header = read_file(golden_path(1)).substr(60, 4);
  EXPECT_EQ(header, std::string(4, '\0'))
      << "store-v1.db stands for the stores made before the version was "
         "recorded";
}

TEST_F(StoreVersions, NewStoreRecordsTheCurrentVersion) {
  {
    qmgr::Store store;
    Status opened = store.open(db_);
    ASSERT_TRUE(opened.ok()) << opened.text();
  }
  EXPECT_EQ(user_version(db_), qmgr::Store::kVersion);
}

TEST_F(StoreVersions, LaterVersionIsRefusedAndLeftUnchanged) {
  fs::copy_file(golden_path(1), db_);
  ASSERT_TRUE(set_user_version(db_, qmgr::Store::kVersion + 1));
  const std::string before = read_file(db_);
  {
    qmgr::Store store;
    Status opened = store.open(db_);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.text(),
              "the database is of version " +
                  std::to_string(qmgr::Store::kVersion + 1) +
                  ", newer than this queue manager knows (up to version " +
                  std::to_string(qmgr::Store::kVersion) +
                  "); it was left unchanged");
  }
  EXPECT_EQ(read_file(db_), before);
  EXPECT_FALSE(fs::exists(db_ + "-wal"));
}

TEST(StoreVersionsKxqm, StartRefusesALaterStoreAndSaysWhy) {
  QueueManagerFixture qm;
  ASSERT_TRUE(qm.stop());
  const std::string db = qm.home() + "/qmgrs/" + qm.name() + "/qmgr.db";
  ASSERT_EQ(user_version(db), qmgr::Store::kVersion);
  ASSERT_TRUE(set_user_version(db, 99));
  const std::string before = read_file(db);
  std::string output;
  EXPECT_FALSE(qm.start(&output));
  EXPECT_NE(output.find("cannot open the database: the database is of "
                        "version 99, newer than this queue manager knows"),
            std::string::npos)
      << output;
  EXPECT_EQ(read_file(db), before);
  // Back at its own version, the store opens as before.
  ASSERT_TRUE(set_user_version(db, qmgr::Store::kVersion));
  EXPECT_TRUE(qm.start(&output)) << output;
}

}  // namespace
}  // namespace kx::test
