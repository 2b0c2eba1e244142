// Temporary dynamic queues and what one connection or user may hold,
// against a real queue manager over loopback TCP (libkxclient), each
// connection authenticated as a user of its own that `kxqm user add` made
// with a role: who may name a dynamic queue how, who may open a temporary
// queue another user made, where the command server puts a response, and
// the caps on handles per connection and on dynamic queues per user. A
// refused open leaves an audit line, at most one a minute per peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr_log.h"
#include "requests.h"

namespace kx::test {
namespace {

constexpr char kModel[] = "SYSTEM.KXSC.REPLY.QUEUE";  // kxsc's reply model
constexpr char kCommandQueue[] = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr char kDeadLetterQueue[] = "SYSTEM.DEAD.LETTER.QUEUE";
constexpr KXLONG kReplyInput = KXOO_INPUT_EXCLUSIVE | KXOO_FAIL_IF_QUIESCING;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::string password_of(const std::string& user) {
  return "the password of " + user;
}

// What an open answered, and the name of the queue it opened.
struct Opened {
  Codes codes;
  KXLONG hobj = 0;
  std::string name;
};

// One connection, authenticated as `user`: KXUSER and KXPASSWORD are set
// for its KXCONN only (the library keys its transports by them).
class Connection {
 public:
  Connection(const QueueManagerFixture& qm, const std::string& user) {
    ::setenv("KXUSER", user.c_str(), 1);
    ::setenv("KXPASSWORD", password_of(user).c_str(), 1);
    codes_ = conn(qm.name_field(), &hconn_);
    ::setenv("KXUSER", kTestUser, 1);
    ::setenv("KXPASSWORD", qm.password().c_str(), 1);
  }
  ~Connection() {
    if (hconn_ != 0) disc(&hconn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Codes& connected() const { return codes_; }

  Opened open(const std::string& queue, KXLONG options,
              const std::string& dynamic_name = "") {
    KXOD od = make_od(queue, dynamic_name);
    Opened o;
    o.codes = kx::test::open(hconn_, &od, options, &o.hobj);
    o.name = field(od.ObjectName, sizeof od.ObjectName);
    return o;
  }
  // The codes of an open, its handle closed again.
  Codes try_open(const std::string& queue, KXLONG options,
                 const std::string& dynamic_name = "") {
    Opened o = open(queue, options, dynamic_name);
    if (o.codes.cc != KXCC_FAILED) close(o.hobj);
    return o.codes;
  }
  Codes close(KXLONG hobj) { return kx::test::close(hconn_, &hobj); }

  // Puts `command` to the command queue, its responses to `reply_queue`.
  Codes send(const std::string& command, const std::string& reply_queue) {
    Opened q = open(kCommandQueue, KXOO_OUTPUT | KXOO_FAIL_IF_QUIESCING);
    if (q.codes.cc == KXCC_FAILED) return q.codes;
    KXMD md = testing::request_descriptor(reply_queue);
    Codes c = put(hconn_, q.hobj, pcf::escape_request(command), &md);
    close(q.hobj);
    return c;
  }
  // The first line of the response on the queue `reply` is open on
  // (waiting up to 10 s for it); "" when none came.
  std::string first_line(KXLONG reply) {
    std::string data;
    KXMD md = KXMD_DEFAULT;
    Codes c =
        get(hconn_, reply, &data, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 10000, &md);
    return c.cc == KXCC_FAILED ? "" : testing::read_reply(data).line;
  }
  // What a command answers through the package's own flow: a reply queue
  // from kxsc's model, named KXSC.*, the request, its first response line.
  std::string command(const std::string& text) {
    Opened reply = open(kModel, kReplyInput, "KXSC.*");
    if (reply.codes.cc == KXCC_FAILED) return "";
    std::string line;
    if (send(text, reply.name).cc != KXCC_FAILED) line = first_line(reply.hobj);
    close(reply.hobj);
    return line;
  }
  KXLONG depth(const std::string& queue) {
    Opened q = open(queue, KXOO_INQUIRE);
    KXLONG value = -1;
    if (q.codes.cc != KXCC_FAILED) {
      inq(hconn_, q.hobj, KXIA_CURRENT_Q_DEPTH, &value);
      close(q.hobj);
    }
    return value;
  }

 private:
  KXLONG hconn_ = 0;
  Codes codes_;
};

class TemporaryQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KX_POOL_IDLE_TIMEOUT", "0", 1);  // every KXDISC closes
    qm_ = std::make_unique<QueueManagerFixture>();
    for (const auto& [user, role] : users_) {
      const std::string input = password_of(user) + "\n";
      std::string out;
      ASSERT_EQ(
          qm_->kxqm({"user", "add", "QM1", user, "--role", role}, &out, &input),
          0)
          << out;
    }
  }
  void TearDown() override {
    qm_.reset();
    ::unsetenv("KX_POOL_IDLE_TIMEOUT");
  }

  std::string log() const {
    return read_file(qmgr_log_path(qm_->home(), "QM1"));
  }

  // Waits (10 s at most) until `queue` holds `depth` messages.
  bool wait_for_depth(Connection& c, const std::string& queue, KXLONG depth) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.depth(queue) != depth) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  const std::map<std::string, std::string> users_ = {{"boss", "admin"},
                                                     {"watch", "monitor"},
                                                     {"peek", "monitor"},
                                                     {"worker", "app"},
                                                     {"other", "app"}};
  std::unique_ptr<QueueManagerFixture> qm_;
};

// A monitor or an app gives only a prefix, never SYSTEM.; an admin may
// still name the queue whole. So an administrator's DEFINE of the name a
// monitor tried to take succeeds.
TEST_F(TemporaryQueues, OnlyAnAdministratorNamesADynamicQueueWhole) {
  Connection boss(*qm_, "boss");
  ASSERT_EQ(boss.connected(), ok());
  ASSERT_EQ(boss.command("DEFINE QMODEL(APP.MODEL)"),
            "KX0010I QMODEL(APP.MODEL) created.");
  Connection watch(*qm_, "watch");
  Connection worker(*qm_, "worker");
  ASSERT_EQ(watch.connected(), ok());
  ASSERT_EQ(worker.connected(), ok());
  struct Case {
    Connection* who;
    const char* model;
    const char* dynamic_name;
    Codes codes;
    const char* name_begins;
  };
  const Case cases[] = {
      {&watch, kModel, "ORDERS.IN", failed(KXRC_DYNAMIC_Q_NAME_ERROR), ""},
      {&watch, kModel, "SYSTEM.EVIL", failed(KXRC_DYNAMIC_Q_NAME_ERROR), ""},
      {&watch, kModel, "SYSTEM.*", failed(KXRC_DYNAMIC_Q_NAME_ERROR), ""},
      {&watch, kModel, "KXSC.*", ok(), "KXSC."},
      {&watch, kModel, "ZEPHCL.*", ok(), "ZEPHCL."},
      {&watch, kModel, "ZEPHSV.*", ok(), "ZEPHSV."},
      {&worker, "APP.MODEL", "ORDERS.IN", failed(KXRC_DYNAMIC_Q_NAME_ERROR),
       ""},
      {&worker, "APP.MODEL", "SYSTEM.*", failed(KXRC_DYNAMIC_Q_NAME_ERROR), ""},
      {&worker, "APP.MODEL", "APP.*", ok(), "APP."},
      {&boss, kModel, "BOSS.REPLY", ok(), "BOSS.REPLY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " as " + c.dynamic_name);
    Opened o = c.who->open(c.model, kReplyInput, c.dynamic_name);
    EXPECT_EQ(o.codes, c.codes);
    if (o.codes.cc == KXCC_FAILED) continue;
    EXPECT_EQ(o.name.rfind(c.name_begins, 0), 0u) << o.name;
    c.who->close(o.hobj);
  }
  EXPECT_EQ(boss.command("DEFINE QLOCAL(ORDERS.IN)"),
            "KX0010I QLOCAL(ORDERS.IN) created.");
  EXPECT_EQ(boss.command("DISPLAY QUEUE(SYSTEM.EVIL)"),
            "KX0201E QUEUE(SYSTEM.EVIL) not found.");
}

// A temporary queue is opened again only by the user that made it (on any
// of its connections) or by an administrator: any other open of it, for
// input, browse, output or inquire, is refused with 2035, and the first
// refusal is an audit line.
TEST_F(TemporaryQueues, AreOpenedOnlyByTheirMakerOrAnAdministrator) {
  Connection boss(*qm_, "boss");
  ASSERT_EQ(boss.command("DEFINE QMODEL(APP.MODEL)"),
            "KX0010I QMODEL(APP.MODEL) created.");
  Connection watch(*qm_, "watch");
  Opened reply = watch.open(kModel, kReplyInput, "KXSC.*");
  ASSERT_EQ(reply.codes, ok());
  Connection worker(*qm_, "worker");
  Opened work = worker.open("APP.MODEL", KXOO_INPUT_SHARED, "APP.*");
  ASSERT_EQ(work.codes, ok());

  Connection watch_again(*qm_, "watch");
  Connection peek(*qm_, "peek");
  Connection worker_again(*qm_, "worker");
  Connection other(*qm_, "other");
  const Codes refused = failed(KXRC_NOT_AUTHORIZED);
  struct Case {
    const char* who;
    Connection* connection;
    const std::string& queue;
    KXLONG options;
    Codes codes;
  };
  const Case cases[] = {
      {"worker", &worker, reply.name, KXOO_INPUT_SHARED, refused},
      {"worker", &worker, reply.name, KXOO_BROWSE, refused},
      {"worker", &worker, reply.name, KXOO_OUTPUT, refused},
      {"worker", &worker, reply.name, KXOO_INQUIRE, refused},
      {"peek", &peek, reply.name, KXOO_INQUIRE, refused},
      {"watch", &watch_again, reply.name, KXOO_INQUIRE, ok()},
      {"boss", &boss, reply.name, KXOO_BROWSE | KXOO_INQUIRE, ok()},
      {"other", &other, work.name, KXOO_OUTPUT, refused},
      {"other", &other, work.name, KXOO_BROWSE, refused},
      {"worker", &worker_again, work.name, KXOO_OUTPUT, ok()},
      {"worker", &worker_again, work.name, KXOO_BROWSE, ok()},
      {"boss", &boss, work.name, KXOO_OUTPUT, ok()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.connection->try_open(c.queue, c.options), c.codes)
        << c.who << " " << c.queue << " " << c.options;
  }
  // One audit line for the refusals of the minute: they all came from this
  // process's uid.
  const std::string trail = log();
  EXPECT_EQ(count_of(trail, "Audit: open refused: "), 1u) << trail;
  EXPECT_NE(trail.find("Audit: open refused: user worker (role app), peer tcp "
                       "127.0.0.1 port "),
            std::string::npos)
      << trail;
  EXPECT_NE(trail.find(": " + reply.name + " for shared input (reason 2035)"),
            std::string::npos)
      << trail;
}

// The command server puts a response only into a temporary queue its
// requester made (an administrator's, anywhere it may put), and never into
// the command queue: a DISPLAY answered there is dead-lettered once.
TEST_F(TemporaryQueues, ResponsesGoOnlyToTheRequestersOwnQueues) {
  Connection boss(*qm_, "boss");
  ASSERT_EQ(boss.command("DEFINE QMODEL(APP.MODEL)"),
            "KX0010I QMODEL(APP.MODEL) created.");
  Connection watch(*qm_, "watch");
  Connection worker(*qm_, "worker");
  Opened own = watch.open(kModel, kReplyInput, "KXSC.*");
  Opened work = worker.open("APP.MODEL", kReplyInput, "APP.*");
  ASSERT_EQ(own.codes, ok());
  ASSERT_EQ(work.codes, ok());

  ASSERT_EQ(watch.send("DISPLAY QMGR", own.name), ok());
  EXPECT_EQ(watch.first_line(own.hobj).substr(0, 7), "KX0022I");
  // Into another user's reply queue: not run, dead-lettered.
  ASSERT_EQ(watch.send("PING QMGR", work.name), ok());
  EXPECT_TRUE(wait_for_depth(boss, kDeadLetterQueue, 1));
  EXPECT_EQ(boss.depth(work.name), 0);
  // An administrator's goes there.
  ASSERT_EQ(boss.send("PING QMGR", work.name), ok());
  EXPECT_EQ(worker.first_line(work.hobj),
            "KX0001I Queue manager QM1 is running.");
  // Into the command queue, even an administrator's: once to the
  // dead-letter queue, one line in the log.
  ASSERT_EQ(boss.send("DISPLAY QUEUE(*)", kCommandQueue), ok());
  EXPECT_TRUE(wait_for_depth(boss, kDeadLetterQueue, 2));
  EXPECT_TRUE(wait_for_depth(boss, kCommandQueue, 0));
  const std::string trail = log();
  EXPECT_EQ(count_of(trail, "is the command queue"), 1u) << trail;
  EXPECT_EQ(count_of(trail, "Command server: request "), 2u) << trail;
  // Every role that may send commands still has them answered through the
  // package's flow (kxsc's model queue, KXSC.*).
  for (const char* user : {"boss", "watch", "peek"}) {
    Connection c(*qm_, user);
    EXPECT_EQ(c.command("PING QMGR"), "KX0001I Queue manager QM1 is running.")
        << user;
  }
}

// Handles per connection and dynamic queues per user are capped: the next
// open past the handle cap fails with 2017 however often it is tried, the
// next model-queue open past the user's dynamic-queue cap with 2102 on any
// of its connections while another user still makes its own; a close gives
// one back. Each cap reached is logged once a minute, not once an open.
class Quotas : public TemporaryQueues {
 protected:
  void SetUp() override {
    ::setenv("KX_MAX_HANDLES", "10", 1);
    ::setenv("KX_MAX_DYNAMIC_QUEUES", "6", 1);
    TemporaryQueues::SetUp();
  }
  void TearDown() override {
    TemporaryQueues::TearDown();
    ::unsetenv("KX_MAX_HANDLES");
    ::unsetenv("KX_MAX_DYNAMIC_QUEUES");
  }
};

TEST_F(Quotas, HandlesPerConnectionAndDynamicQueuesPerUser) {
  Connection watch(*qm_, "watch");
  ASSERT_EQ(watch.connected(), ok());
  std::vector<Opened> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(watch.open(kCommandQueue, KXOO_INQUIRE));
    ASSERT_EQ(held.back().codes, ok()) << i;
  }
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(watch.open(kCommandQueue, KXOO_INQUIRE).codes,
              failed(KXRC_HANDLE_NOT_AVAILABLE))
        << i;
    ASSERT_EQ(watch.open(kModel, kReplyInput, "KXSC.*").codes,
              failed(KXRC_HANDLE_NOT_AVAILABLE))
        << i;
  }
  for (Opened& o : held) ASSERT_EQ(watch.close(o.hobj), ok());
  held.clear();

  // Six dynamic queues for watch, on one connection.
  for (int i = 0; i < 6; ++i) {
    held.push_back(watch.open(kModel, kReplyInput, "KXSC.*"));
    ASSERT_EQ(held.back().codes, ok()) << i;
  }
  Connection watch_again(*qm_, "watch");
  Connection peek(*qm_, "peek");
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(watch.try_open(kModel, kReplyInput, "KXSC.*"),
              failed(KXRC_RESOURCE_PROBLEM));
    ASSERT_EQ(watch_again.try_open(kModel, kReplyInput, "KXSC.*"),
              failed(KXRC_RESOURCE_PROBLEM));
  }
  EXPECT_EQ(watch_again.try_open(kCommandQueue, KXOO_INQUIRE), ok());
  EXPECT_EQ(peek.try_open(kModel, kReplyInput, "KXSC.*"), ok());
  ASSERT_EQ(watch.close(held.back().hobj), ok());
  held.pop_back();
  EXPECT_EQ(watch_again.try_open(kModel, kReplyInput, "KXSC.*"), ok());

  const std::string trail = log();
  EXPECT_EQ(count_of(trail, "(KX_MAX_HANDLES)"), 1u) << trail;
  EXPECT_EQ(count_of(trail, "(KX_MAX_DYNAMIC_QUEUES)"), 1u) << trail;
  EXPECT_NE(trail.find(" refused (reason 2017): 10 handles are open on its "
                       "connection, the most allowed (KX_MAX_HANDLES)"),
            std::string::npos)
      << trail;
  EXPECT_NE(trail.find(" refused (reason 2102): user watch holds 6 temporary "
                       "dynamic queues, the most allowed for one user "
                       "(KX_MAX_DYNAMIC_QUEUES)"),
            std::string::npos)
      << trail;
}

}  // namespace
}  // namespace kx::test
