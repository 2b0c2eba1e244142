// `kxqm user ...` through the kxqm binary: what each command does to the
// users table of a real queue manager's store, its messages and exit
// statuses, and that the store holds verifiers, never a password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "kx_fixture.h"
#include "qmgr/users_store.h"
#include "security/users_table.h"

namespace kx::test {
namespace {

class UsersAdmin : public ::testing::Test {
 protected:
  // The fixture's queue manager is stopped, so that the store file can be
  // read whole (no WAL left beside it) after each change.
  void SetUp() override { ASSERT_TRUE(qm_.stop()); }

  std::string db() const {
    return qm_.home() + "/qmgrs/" + qm_.name() + "/qmgr.db";
  }

  // The users the store holds, as "name role" lines.
  std::string users() {
    qmgr::UsersStore store;
    Status st = store.open(db());
    EXPECT_TRUE(st.ok()) << st.text();
    std::vector<security::UserRecord> all;
    st = store.list(&all);
    EXPECT_TRUE(st.ok()) << st.text();
    std::string text;
    for (const auto& u : all) {
      text += u.name + " " + security::role_name(u.role) + "\n";
    }
    return text;
  }

  bool logs_in(const std::string& user, const std::string& password) {
    qmgr::UsersStore store;
    if (!store.open(db()).ok()) return false;
    security::UserRecord record;
    bool found = false;
    return store.find(user, &record, &found).ok() && found &&
           security::password_matches(record.verifier,
                                      security::Secret(password));
  }

  QueueManagerFixture qm_;
};

TEST_F(UsersAdmin, EachCommandAsATable) {
  const std::string pw1 = "first secret 1\n";
  const std::string pw2 = "second secret 2\n";
  const std::string empty = "\n";
  struct Case {
    std::vector<std::string> args;
    const std::string* input;
    int status;
    std::string output;  // the start of what kxqm writes
  };
  const std::string me = kTestUser;
  const std::vector<Case> cases = {
      {{"add", "QM1", "alice", "--role", "monitor"},
       &pw1,
       0,
       "User alice (monitor) added to queue manager QM1.\n"},
      {{"add", "QM1", "alice", "--role", "admin"},
       &pw2,
       5,
       "kxqm: user alice of queue manager QM1 already exists\n"},
      {{"add", "QM1", "bob", "--role=app"},
       &pw2,
       0,
       "User bob (app) added to queue manager QM1.\n"},
      {{"add", "QM1", "carol", "--role", "root"},
       &pw1,
       2,
       "kxqm: invalid role 'root' (admin, monitor or app)\n"},
      {{"add", "QM1", "carol"}, &pw1, 2, "usage: kxqm user add"},
      {{"add", "QM1", "bad name", "--role", "app"},
       &pw1,
       2,
       "kxqm: invalid user name 'bad name'"},
      {{"add", "QM1", "carol", "--role", "app"}, &empty, 1, "kxqm: "},
      {{"add", "NOPE", "carol", "--role", "app"},
       &pw1,
       4,
       "kxqm: queue manager NOPE does not exist\n"},
      {{"add", "bad/name", "carol", "--role", "app"},
       &pw1,
       3,
       "kxqm: invalid queue manager name 'bad/name'"},
      {{"list", "QM1"},
       nullptr,
       0,
       "alice monitor\nbob app\n" + me + " admin\n"},
      {{"passwd", "QM1", "alice"},
       &pw2,
       0,
       "Password of user alice of queue manager QM1 changed.\n"},
      {{"role", "QM1", "alice", "admin"},
       nullptr,
       0,
       "Role of user alice of queue manager QM1 set to admin.\n"},
      {{"list", "QM1"}, nullptr, 0, "alice admin\nbob app\n" + me + " admin\n"},
      {{"role", "QM1", "alice", "root"},
       nullptr,
       2,
       "kxqm: invalid role 'root' (admin, monitor or app)\n"},
      {{"role", "QM1", "nobody", "app"},
       nullptr,
       4,
       "kxqm: queue manager QM1 has no user nobody\n"},
      {{"role", "QM1", "alice"}, nullptr, 2, "usage: kxqm user add"},
      {{"role", "QM1", "alice", "monitor"},
       nullptr,
       0,
       "Role of user alice of queue manager QM1 set to monitor.\n"},
      {{"passwd", "QM1", "nobody"},
       &pw2,
       4,
       "kxqm: queue manager QM1 has no user nobody\n"},
      {{"remove", "QM1", "bob"},
       nullptr,
       0,
       "User bob removed from queue manager QM1.\n"},
      {{"remove", "QM1", "bob"},
       nullptr,
       4,
       "kxqm: queue manager QM1 has no user bob\n"},
      {{"frobnicate", "QM1"}, nullptr, 2, "usage: kxqm user add"},
      {{"list", "QM1"}, nullptr, 0, "alice monitor\n" + me + " admin\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"user"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::string output;
    EXPECT_EQ(qm_.kxqm(args, &output, c.input), c.status) << output;
    EXPECT_EQ(output.substr(0, c.output.size()), c.output) << output;
  }
  EXPECT_EQ(users(), "alice monitor\n" + me + " admin\n");
  EXPECT_TRUE(logs_in("alice", "second secret 2"));
  EXPECT_FALSE(logs_in("alice", "first secret 1"));
  EXPECT_TRUE(logs_in(kTestUser, qm_.password()));
  // Verifiers only: no password is in the store, in any form kxqm saw it.
  const std::string bytes = read_file(db());
  ASSERT_FALSE(bytes.empty());
  for (const std::string& pw :
       {std::string("first secret 1"), std::string("second secret 2"),
        qm_.password()}) {
    EXPECT_EQ(bytes.find(pw), std::string::npos);
  }
}

TEST_F(UsersAdmin, ChangesReachARunningQueueManagersStore) {
  ASSERT_TRUE(qm_.start());
  const std::string pw = "while running\n";
  std::string output;
  EXPECT_EQ(
      qm_.kxqm({"user", "add", "QM1", "dave", "--role", "app"}, &output, &pw),
      0)
      << output;
  EXPECT_EQ(qm_.kxqm({"user", "list", "QM1"}, &output), 0);
  EXPECT_EQ(output, "dave app\n" + std::string(kTestUser) + " admin\n");
  ASSERT_TRUE(qm_.stop());
  EXPECT_TRUE(logs_in("dave", "while running"));
}

// kxqm tells a running queue manager of a change only through the process
// that holds its lock: a pid file that names another process (here this
// test's own, which a stray signal would end) gets a warning, and the
// change is made all the same.
TEST_F(UsersAdmin, APidFileNamingAnotherProcessIsNotSignalled) {
  ASSERT_TRUE(qm_.start());
  const std::string pw = "a password\n";
  std::string output;
  ASSERT_EQ(
      qm_.kxqm({"user", "add", "QM1", "erin", "--role", "app"}, &output, &pw),
      0)
      << output;
  const std::string pid_file = qm_.home() + "/qmgrs/QM1/qmgr.pid";
  const std::string recorded = read_file(pid_file);
  std::ofstream(pid_file, std::ios::trunc) << ::getpid() << "\n";
  const int status = qm_.kxqm({"user", "remove", "QM1", "erin"}, &output);
  std::ofstream(pid_file, std::ios::trunc) << recorded;
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "User erin removed from queue manager QM1.\n"
            "kxqm: warning: queue manager QM1 was not told that user erin "
            "changed (its process cannot be found); its connections as erin "
            "keep their rights until they connect again\n");
  EXPECT_EQ(qm_.kxqm({"user", "list", "QM1"}, &output), 0);
  EXPECT_EQ(output, std::string(kTestUser) + " admin\n");
}

}  // namespace
}  // namespace kx::test
