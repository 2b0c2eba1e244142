// libkxclient and kxsc with the connection table, on loopback against real
// queue managers: failover past a refused address, KXSERVER winning, a
// queue manager of another name ending the connect, a table that cannot be
// read, the port of a queue manager of this machine, credentials by name.
// (Hosts that vanish, TLS and a stop mid-run: tests/hardening/fleet_test.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "run_program.h"

namespace kx::test {
namespace {

// A loopback port where nothing listens (bound, never listened on, for
// the test's length).
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = std::to_string(ntohs(a.sin_port));
    }
  }
  ~ClosedPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

std::string name48(const std::string& name) {
  std::string f = name;
  f.resize(KX_NAME_LENGTH, ' ');
  return f;
}

Codes connect_and_leave(const std::string& name) {
  KXLONG h = 0;
  const Codes got = conn(name48(name).c_str(), &h);
  if (h != 0) disc(&h);
  return got;
}

class ConnectionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    QueueManagerFixture::Options options;
    options.name = "TABLEQM";
    qm_ = std::make_unique<QueueManagerFixture>(options);
    table_ = qm_->home() + "/connections";
    credentials_ = qm_->home() + "/credentials";
    // The fixture's KXSERVER, KXUSER and KXPASSWORD would decide alone.
    for (const char* name : {"KXSERVER", "KXUSER", "KXPASSWORD"}) {
      ::unsetenv(name);
    }
    ::setenv("KX_CONNECTIONS", table_.c_str(), 1);
    ::setenv("KX_CREDENTIALS", credentials_.c_str(), 1);
    write_credentials(std::string("TABLEQM ") + kTestUser + " " +
                      qm_->password() + "\n");
  }
  void TearDown() override {
    ::unsetenv("KX_CONNECTIONS");
    ::unsetenv("KX_CREDENTIALS");
    qm_.reset();  // puts the fixture's variables back
  }
  void write_table(const std::string& text) {
    std::ofstream(table_, std::ios::trunc) << text;
    ::chmod(table_.c_str(), 0644);
  }
  void write_credentials(const std::string& text) {
    std::ofstream(credentials_, std::ios::trunc) << text;
    ::chmod(credentials_.c_str(), 0600);
  }
  // kxsc -c `name` running PING QMGR: its exit status and its output.
  int kxsc(const std::string& name, std::string* output) {
    zeph::test::ProgramRun run;
    run.argv = {ZEPH_KXSC_PATH, "-c", name};
    run.input = "PING QMGR\n";
    return zeph::test::run_program(run, output);
  }

  std::unique_ptr<QueueManagerFixture> qm_;
  std::string table_, credentials_;
};

TEST_F(ConnectionTable, ARefusedAddressPassesTheConnectToTheNext) {
  ClosedPort closed;
  write_table("# loopback only\nTABLEQM " + closed.address() + "," +
              qm_->server() + "\n");
  EXPECT_EQ(connect_and_leave("TABLEQM"), ok());
  // Again, on the transport kept for the second address.
  EXPECT_EQ(connect_and_leave("TABLEQM"), ok());
  std::string output;
  EXPECT_EQ(kxsc("TABLEQM", &output), 0) << output;

  // Neither address answers: 2059, and kxsc names both.
  ClosedPort other;
  write_table("TABLEQM " + closed.address() + "," + other.address() + "\n");
  EXPECT_EQ(connect_and_leave("TABLEQM"), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_EQ(kxsc("TABLEQM", &output), 2);
  EXPECT_NE(output.find("kxsc: no address of queue manager 'TABLEQM' (from " +
                        table_ +
                        " line 1) could be reached: nothing "
                        "listening at " +
                        closed.address() + "; nothing listening at " +
                        other.address() + "."),
            std::string::npos)
      << output;
}

TEST_F(ConnectionTable, KxserverWinsOverTheTable) {
  ClosedPort closed;
  write_table("TABLEQM " + closed.address() + "\n");
  ::setenv("KXSERVER", qm_->server().c_str(), 1);
  EXPECT_EQ(connect_and_leave("TABLEQM"), ok());
  // ... and so does a table that cannot be read: it is not read at all.
  write_table("TABLEQM nonsense\n");
  EXPECT_EQ(connect_and_leave("TABLEQM"), ok());
  ::unsetenv("KXSERVER");
  EXPECT_EQ(connect_and_leave("TABLEQM"), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  std::string output;
  EXPECT_EQ(kxsc("TABLEQM", &output), 2);
  EXPECT_NE(output.find("kxsc: connection table " + table_ +
                        " line 1: 'nonsense' is not host:port"),
            std::string::npos)
      << output;
}

// The queue manager at the first address has another name: 2058, and the
// second address, where a queue manager of the name runs, is not tried.
TEST_F(ConnectionTable, AQueueManagerOfAnotherNameEndsTheConnect) {
  QueueManagerFixture::Options options;
  options.name = "OTHERQM";
  options.set_environment = false;
  QueueManagerFixture other(options);
  write_table("OTHERQM " + qm_->server() + "," + other.server() + "\n");
  // TABLEQM's user logs in there, then the name is refused.
  write_credentials(std::string("OTHERQM ") + kTestUser + " " +
                    qm_->password() + "\n");
  EXPECT_EQ(connect_and_leave("OTHERQM"), failed(KXRC_Q_MGR_NAME_ERROR));
  std::string output;
  EXPECT_EQ(kxsc("OTHERQM", &output), 2);
  EXPECT_NE(output.find("kxsc: the queue manager at " + qm_->server() +
                        " (from " + table_ +
                        " line 1) is not named 'OTHERQM': refused there, the "
                        "addresses after it not tried."),
            std::string::npos)
      << output;
}

// kxsc --connections: each address, whether a queue manager of the name
// answers there with the credentials a client would present.
TEST_F(ConnectionTable, KxscListsEachAddressAndWhatAnswersThere) {
  ClosedPort closed;
  write_table("TABLEQM " + closed.address() + "," + qm_->server() +
              "\nOTHERQM " + qm_->server() + "\n");
  write_credentials(std::string("TABLEQM ") + kTestUser + " " +
                    qm_->password() + "\nOTHERQM " + kTestUser + " " +
                    qm_->password() + "\n");
  zeph::test::ProgramRun run;
  run.argv = {ZEPH_KXSC_PATH, "--connections"};
  run.with_stderr = false;
  std::string output;
  EXPECT_EQ(zeph::test::run_program(run, &output), 1) << output;
  EXPECT_EQ(output, "Connection table " + table_ +
                        ": 2 entries.\n"
                        "TABLEQM " +
                        closed.address() +
                        " nothing listening\n"
                        "TABLEQM " +
                        qm_->server() +
                        " answers\n"
                        "OTHERQM " +
                        qm_->server() +
                        " accepts connections, but a queue manager of "
                        "another name answers (2058)\n");
  write_table("TABLEQM " + qm_->server() + "\n");
  EXPECT_EQ(zeph::test::run_program(run, &output), 0) << output;
  ::setenv("KX_CONNECTIONS", (qm_->home() + "/none").c_str(), 1);
  EXPECT_EQ(zeph::test::run_program(run, &output), 2) << output;
}

// No entry: a queue manager of this machine is reached at its own port.
TEST_F(ConnectionTable, ANameWithoutAnEntryFindsTheLocalQueueManagersPort) {
  write_table("SOMEONE.ELSE 192.0.2.1:1960\n");
  EXPECT_EQ(connect_and_leave("TABLEQM"), ok());
  std::string output;
  EXPECT_EQ(kxsc("TABLEQM", &output), 0) << output;
  EXPECT_NE(output.find("Queue manager TABLEQM is running."), std::string::npos)
      << output;
}

TEST_F(ConnectionTable, AnAddressLineWinsOverANameLine) {
  // Every connect logs in afresh: no transport is kept.
  ::setenv("KX_POOL_IDLE_TIMEOUT", "0", 1);
  write_table("TABLEQM " + qm_->server() + "\n");
  for (const bool name_first : {true, false}) {
    const std::string by_name =
        std::string("TABLEQM ") + kTestUser + " not-the-password\n";
    const std::string by_address =
        qm_->server() + " " + kTestUser + " " + qm_->password() + "\n";
    write_credentials(name_first ? by_name + by_address : by_address + by_name);
    EXPECT_EQ(connect_and_leave("TABLEQM"), ok()) << name_first;
  }
  // The name line alone, wrong: refused.
  write_credentials(std::string("TABLEQM ") + kTestUser +
                    " not-the-password\n");
  EXPECT_EQ(connect_and_leave("TABLEQM"), failed(KXRC_NOT_AUTHORIZED));
  // No line at all: kxsc suggests one by the name.
  write_credentials("# none yet\n");
  std::string output;
  EXPECT_EQ(kxsc("TABLEQM", &output), 2);
  EXPECT_NE(output.find("kxsc: no credentials for " + qm_->server() +
                        " (from " + table_ +
                        " line 1): set KXUSER and KXPASSWORD, or add a line "
                        "\"TABLEQM USER PASSWORD\" to " +
                        credentials_ + "."),
            std::string::npos)
      << output;
  ::unsetenv("KX_POOL_IDLE_TIMEOUT");
}

}  // namespace
}  // namespace kx::test
