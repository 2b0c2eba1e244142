// A user's open sessions end when its rights do: `kxqm user remove`,
// `passwd` and `role` against a running queue manager, and a session of
// that user through libkxclient (over loopback TCP) that was open before.
// When kxqm returns, the session's next verb finds the connection broken
// (2009), a connect with the old credentials is refused (2035) while one
// with valid credentials gets the rights the entry has now, and the log has
// an audit line naming the user, why and how many sessions ended.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr_log.h"

namespace kx::test {
namespace {

constexpr char kUser[] = "watch";
constexpr char kPassword[] = "the password of watch";

class UserSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case makes the user anew or gives it a new password, so a new
    // salt: the client is told to take it, as after such a change it must
    // be (it refuses another salt than it saw last, which is what a
    // program on a stopped queue manager's port would give).
    ::setenv("KX_SCRAM_SALT_CHANGE", "accept", 1);
    add_user("monitor");
    std::string out;
    ASSERT_EQ(qm_.kxqm({"user", "list", qm_.name()}, &out), 0) << out;
  }

  void TearDown() override { ::unsetenv("KX_SCRAM_SALT_CHANGE"); }

  void add_user(const std::string& role) {
    const std::string input = std::string(kPassword) + "\n";
    std::string out;
    ASSERT_EQ(qm_.kxqm({"user", "add", qm_.name(), kUser, "--role", role}, &out,
                       &input),
              0)
        << out;
  }

  // KXCONN as `user` with `password`.
  Codes connect_as(const std::string& user, const std::string& password,
                   KXLONG* hconn) {
    ::setenv("KXUSER", user.c_str(), 1);
    ::setenv("KXPASSWORD", password.c_str(), 1);
    return conn(qm_.name_field(), hconn);
  }

  Codes open_for(KXLONG hconn, const std::string& queue, KXLONG options) {
    KXOD od = make_od(queue);
    KXLONG hobj = 0;
    return open(hconn, &od, options, &hobj);
  }

  std::string log() const {
    std::ifstream in(qmgr_log_path(qm_.home(), qm_.name()));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The line of the log that `pattern` matches in full, or "".
  std::string find_line(const std::string& pattern) const {
    const std::regex wanted(pattern);
    std::istringstream lines(log());
    std::string line;
    while (std::getline(lines, line)) {
      // "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ text"
      const std::string text = line.size() > 30 ? line.substr(30) : line;
      if (std::regex_match(text, wanted)) return text;
    }
    return "";
  }

  QueueManagerFixture qm_;
};

TEST_F(UserSessions, EndWhenTheirUserIsRemovedOrChanged) {
  const std::string new_password = "a new password of watch";
  struct Case {
    std::vector<std::string> change;  // kxqm user ...
    std::string input;                // what it reads (a password)
    std::string why;                  // in the audit line
    Codes old_credentials;            // KXCONN with them afterwards
  };
  const std::vector<Case> cases = {
      {{"remove", qm_.name(), kUser},
       "",
       "removed",
       failed(KXRC_NOT_AUTHORIZED)},
      {{"passwd", qm_.name(), kUser},
       new_password + "\n",
       "its password changed",
       failed(KXRC_NOT_AUTHORIZED)},
      {{"role", qm_.name(), kUser, "app"},
       "",
       "its role changed from monitor to app",
       ok()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change[0]);
    // A session that stays connected, and a transport the library keeps.
    KXLONG session = 0, kept = 0;
    ASSERT_EQ(connect_as(kUser, kPassword, &session), ok());
    EXPECT_EQ(open_for(session, "SYSTEM.ADMIN.COMMAND.QUEUE", KXOO_OUTPUT),
              ok());
    ASSERT_EQ(connect_as(kUser, kPassword, &kept), ok());
    ASSERT_EQ(disc(&kept), ok());

    std::vector<std::string> args = {"user"};
    args.insert(args.end(), c.change.begin(), c.change.end());
    std::string out;
    ASSERT_EQ(qm_.kxqm(args, &out, c.input.empty() ? nullptr : &c.input), 0)
        << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    // kxqm returns once the queue manager has ended them: the connected
    // session, and the kept transport unless the library closed it first
    // (it keeps one for a few seconds only).
    EXPECT_NE(find_line("Audit: sessions ended: user watch: " + c.why +
                        "; [12] sessions? ended"),
              "")
        << log();

    // Nothing more runs on the session: not an open, not its commit.
    EXPECT_EQ(open_for(session, "SYSTEM.DEFAULT.LOCAL.QUEUE", KXOO_INQUIRE),
              failed(KXRC_CONNECTION_BROKEN));
    disc(&session);

    // The library connects again, with the credentials it has.
    KXLONG again = 0;
    EXPECT_EQ(connect_as(kUser, kPassword, &again), c.old_credentials);
    if (c.old_credentials == ok()) {
      // With the rights the entry gives now: an app sends no commands.
      EXPECT_EQ(open_for(again, "SYSTEM.ADMIN.COMMAND.QUEUE", KXOO_OUTPUT),
                failed(KXRC_NOT_AUTHORIZED));
      disc(&again);
    }
    // The user as it was, for the next case.
    std::string ignored;
    qm_.kxqm({"user", "remove", qm_.name(), kUser}, &ignored);
    add_user("monitor");
  }
  // Sessions of other users went on: the fixture's user still connects.
  KXLONG other = 0;
  EXPECT_EQ(connect_as(kTestUser, qm_.password(), &other), ok());
  disc(&other);
}

}  // namespace
}  // namespace kx::test
