// The command server end to end, for the wiring: a real queue manager
// (kx_fixture.h), the real kxsc binary through both connection libraries,
// and hand-built requests put straight to the command queue through
// libkxbind. A define, a display and an error go each way, and a request
// with nowhere to reply reaches the dead-letter queue and the log; what the
// commands and requests do case by case is in the unit tables
// (executor_test.cpp and serve_test.cpp against a real core in process,
// request_test.cpp and kxsc_input_test.cpp on their own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kxsc_run.h"
#include "qmgr_log.h"
#include "requests.h"

namespace {

using kx::pcf::escape_request;
using kx::pcf::put_int32;
using kx::test::qmgr_log_path;
using kx::testing::read_reply;

using kx::testing::lines_of;
using kx::testing::ToolRun;

// Runs kxsc with `args`, `input` on its standard input; the environment
// (KX_HOME, KXSERVER) is the fixture's.
ToolRun kxsc(const kx::test::QueueManagerFixture& qm,
             const std::vector<std::string>& args, const std::string& input) {
  return kx::testing::run_kxsc(KXSC_PATH, qm.home(), args, input);
}

TEST(CommandEndToEnd, KxscDefinesDisplaysAndFailsThroughBothLibraries) {
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "bindings");
    kx::test::QueueManagerFixture qm;
    std::vector<std::string> args;
    if (client) args.push_back("-c");
    args.push_back("QM1");
    const ToolRun run = kxsc(qm, args,
                             "DEFINE QLOCAL(APP.IN) MAXDEPTH(10)\n"
                             "DISPLAY QLOCAL(APP.*) ALL\n"
                             "DEFINE QLOCAL(APP.IN)\n"
                             "PING QMGR\n");
    EXPECT_EQ(run.status, 1) << run.err;  // a command failed
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[0], "KX0010I QLOCAL(APP.IN) created.");
    EXPECT_EQ(lines[1], "KX0020I Display of QLOCAL(APP.*): 1 object.");
    EXPECT_EQ(lines[2].rfind("QUEUE(APP.IN) TYPE(QLOCAL) CURDEPTH(0) "
                             "MAXDEPTH(10) ",
                             0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[3],
              "KX0202E QLOCAL(APP.IN) already exists: give REPLACE to "
              "replace it.");
    EXPECT_EQ(lines[4], "KX0001I Queue manager QM1 is running.");
    EXPECT_EQ(lines[5], "4 commands, 1 failed.");

    // The first run's reply queue went with it: this run sees only its own.
    const ToolRun again = kxsc(qm, args, "DISPLAY QUEUE(KXSC.*)\n");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(lines_of(again.out).at(0),
              "KX0020I Display of QUEUE(KXSC.*): 1 object.");
  }
}

TEST(CommandEndToEnd, KxscSaysWhyItCannotRun) {
  kx::test::QueueManagerFixture qm;
  ToolRun run = kxsc(qm, {"NOSUCHQM"}, "PING QMGR\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("KXCONN"), std::string::npos) << run.err;
  run = kxsc(qm, {"-x"}, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("usage"), std::string::npos);
  run = kxsc(qm, {"QM1"}, "PING QMGR +\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("continued"), std::string::npos);
}

TEST(CommandEndToEnd, DefinitionsSurviveAKilledQueueManager) {
  kx::test::QueueManagerFixture qm;
  ToolRun run = kxsc(qm, {"QM1"},
                     "DEFINE QLOCAL(DURABLE.Q) MAXDEPTH(42) DESCR('kept')\n"
                     "DEFINE QMODEL(DURABLE.M) DEFPRTY(7)\n"
                     "ALTER QMGR DESCR('after restart')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  qm.kill_hard();
  std::string output;
  ASSERT_TRUE(qm.start(&output)) << output;
  run = kxsc(qm, {"-c", "QM1"},
             "DISPLAY QUEUE(DURABLE.*) MAXDEPTH DEFPRTY DESCR\n"
             "DISPLAY QMGR DESCR\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      lines_of(run.out),
      (std::vector<std::string>{
          "KX0020I Display of QUEUE(DURABLE.*): 2 objects.",
          "QUEUE(DURABLE.M) TYPE(QMODEL) MAXDEPTH(5000) DEFPRTY(7) "
          "DESCR('Default model queue')",
          "QUEUE(DURABLE.Q) TYPE(QLOCAL) MAXDEPTH(42) DEFPRTY(0) "
          "DESCR('kept')",
          "KX0022I Display of queue manager QM1.",
          "QMNAME(QM1) DESCR('after restart')", "2 commands, 0 failed."}));
}

// ---------------------------------------------------------------- raw

struct Codes {
  KXLONG cc = -1, rc = -1;
};

KXOD od_for(const std::string& name, const std::string& dynamic = "") {
  KXOD od = KXOD_DEFAULT;
  std::memset(od.ObjectName, ' ', KX_NAME_LENGTH);
  std::memcpy(od.ObjectName, name.data(), name.size());
  std::memset(od.DynamicQName, ' ', KX_NAME_LENGTH);
  std::memcpy(od.DynamicQName, dynamic.data(), dynamic.size());
  return od;
}

// One connection with the command queue open for output and a dynamic
// reply queue of its own, all closed again (the reply queue deleted) at the
// end of the test.
class RawRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    Codes c;
    KXCONN(qm.name_field(), &hconn, &c.cc, &c.rc);
    ASSERT_EQ(c.cc, KXCC_OK) << c.rc;
    KXOD od = od_for("SYSTEM.ADMIN.COMMAND.QUEUE");
    KXOPEN(hconn, &od, KXOO_OUTPUT, &command, &c.cc, &c.rc);
    ASSERT_EQ(c.cc, KXCC_OK) << c.rc;
    od = od_for("SYSTEM.KXSC.REPLY.QUEUE", "RAWTEST.*");
    KXOPEN(hconn, &od, KXOO_INPUT_EXCLUSIVE, &reply, &c.cc, &c.rc);
    ASSERT_EQ(c.cc, KXCC_OK) << c.rc;
    reply_queue.assign(od.ObjectName, strnlen(od.ObjectName, KX_NAME_LENGTH));
    od = od_for("SYSTEM.DEAD.LETTER.QUEUE");
    KXOPEN(hconn, &od, KXOO_INPUT_SHARED, &dead, &c.cc, &c.rc);
    ASSERT_EQ(c.cc, KXCC_OK) << c.rc;
  }

  void TearDown() override {
    Codes c;
    for (KXLONG* h : {&reply, &command, &dead}) {
      if (*h != 0) KXCLOSE(hconn, h, KXCO_NONE, &c.cc, &c.rc);
    }
    if (hconn != 0) KXDISC(&hconn, &c.cc, &c.rc);
  }

  // Puts `data` as a request naming `reply_to`; returns its MsgId in *id.
  void put_request(const std::string& data, const std::string& reply_to,
                   KXBYTE* id, const char* format = KX_FORMAT_ADMIN,
                   KXLONG options = KXPMO_NO_SYNCPOINT,
                   KXLONG persistence = KXPER_NOT_PERSISTENT) {
    KXMD md = kx::testing::request_descriptor(reply_to);
    std::memcpy(md.Format, format, KX_FORMAT_LENGTH);
    md.Persistence = persistence;
    KXPMO pmo = KXPMO_DEFAULT;
    pmo.Options = options | KXPMO_DEFAULT_CONTEXT;
    Codes c;
    KXPUT(hconn, command, &md, &pmo, static_cast<KXLONG>(data.size()),
          data.data(), &c.cc, &c.rc);
    ASSERT_EQ(c.cc, KXCC_OK) << c.rc;
    std::memcpy(id, md.MsgId, KX_MSG_ID_LENGTH);
  }

  // Gets the next message whose CorrelId (or, for the dead-letter queue,
  // MsgId) is `id`, waiting up to 20 seconds.
  bool get(KXLONG hobj, const KXBYTE* id, bool by_msg_id, KXMD* md,
           std::string* data) {
    *md = KXMD_DEFAULT;
    std::memcpy(by_msg_id ? md->MsgId : md->CorrelId, id, 24);
    KXGMO gmo = KXGMO_DEFAULT;
    gmo.Options = KXGMO_WAIT | KXGMO_NO_SYNCPOINT;
    gmo.WaitInterval = 20000;
    std::vector<char> buffer(20000);
    KXLONG length = 0;
    Codes c;
    KXGET(hconn, hobj, md, &gmo, static_cast<KXLONG>(buffer.size()),
          buffer.data(), &length, &c.cc, &c.rc);
    if (c.cc != KXCC_OK) return false;
    data->assign(buffer.data(), static_cast<size_t>(length));
    return true;
  }

  kx::test::QueueManagerFixture qm;
  KXLONG hconn = 0, command = 0, reply = 0, dead = 0;
  std::string reply_queue;
};

TEST_F(RawRequests, AMalformedRequestGetsOneErrorReply) {
  struct Case {
    const char* what;
    std::function<void(std::string*)> change;
    const char* format;
    int32_t reason;
  };
  // One fault in the descriptor, one in the data.
  const Case cases[] = {
      {"format", [](std::string*) {}, "KXSTRING", 3001},
      {"command", [](std::string* d) { put_int32(d, 12, 1); }, KX_FORMAT_ADMIN,
       3007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = escape_request("PING QMGR");
    c.change(&data);
    KXBYTE id[24];
    put_request(data, reply_queue, id, c.format);
    KXMD md;
    std::string reply_data;
    ASSERT_TRUE(get(reply, id, false, &md, &reply_data));
    EXPECT_EQ(md.MsgType, KXMT_REPLY);
    EXPECT_EQ(std::memcmp(md.Format, KX_FORMAT_ADMIN, 8), 0);
    const kx::testing::Reply r = read_reply(reply_data);
    ASSERT_TRUE(r.well_formed);
    EXPECT_EQ(r.control, 1);
    EXPECT_EQ(r.completion_code, 2);
    EXPECT_EQ(r.reason_code, c.reason);
    EXPECT_EQ(r.line.substr(0, 4), "KX03") << r.line;
  }
  // One reply each, nothing more: a valid request still works afterwards.
  KXBYTE id[24];
  put_request(escape_request("PING QMGR"), reply_queue, id);
  KXMD md;
  std::string reply_data;
  ASSERT_TRUE(get(reply, id, false, &md, &reply_data));
  EXPECT_EQ(read_reply(reply_data).line,
            "KX0001I Queue manager QM1 is running.");
}

TEST_F(RawRequests, ARequestWithoutAReplyQueueGoesToTheDeadLetterQueue) {
  KXBYTE id[24];
  const std::string data = escape_request("DEFINE QLOCAL(NEVER.RUN)");
  put_request(data, "NO.SUCH.Q", id);
  KXMD md;
  std::string dead_data;
  ASSERT_TRUE(get(dead, id, true, &md, &dead_data));
  EXPECT_EQ(md.Feedback, KXRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(dead_data, data);
  // The command was not run, and the queue manager's log says why.
  put_request(escape_request("DISPLAY QUEUE(NEVER.*)"), reply_queue, id);
  std::string reply_data;
  ASSERT_TRUE(get(reply, id, false, &md, &reply_data));
  EXPECT_EQ(read_reply(reply_data).line,
            "KX0020I Display of QUEUE(NEVER.*): 0 objects.");
  const std::string log =
      kx::testing::read_file(qmgr_log_path(qm.home(), "QM1"));
  EXPECT_NE(log.find("'NO.SUCH.Q' does not exist"), std::string::npos) << log;
}

TEST_F(RawRequests, RepliesCarryTheRequestsIdsAndLayout) {
  KXBYTE id[24];
  put_request(escape_request("DISPLAY QUEUE(SYSTEM.DEFAULT.*)"), reply_queue,
              id);
  std::vector<kx::testing::Reply> replies;
  for (;;) {
    KXMD md;
    std::string data;
    ASSERT_TRUE(get(reply, id, false, &md, &data));
    EXPECT_EQ(md.Encoding, 546);
    EXPECT_EQ(std::memcmp(md.CorrelId, id, 24), 0);
    replies.push_back(read_reply(data));
    ASSERT_TRUE(replies.back().well_formed);
    if (replies.back().control == 1) break;
  }
  ASSERT_EQ(replies.size(), 3u);
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].sequence, static_cast<int32_t>(i + 1));
    EXPECT_EQ(replies[i].completion_code, 0);
    EXPECT_EQ(replies[i].string_structure_length % 4, 0);
  }
  EXPECT_EQ(replies[1].line,
            "QUEUE(SYSTEM.DEFAULT.LOCAL.QUEUE) TYPE(QLOCAL) CURDEPTH(0)");
  EXPECT_EQ(replies[2].line, "QUEUE(SYSTEM.DEFAULT.MODEL.QUEUE) TYPE(QMODEL)");
}

// Requests put outside a unit of work are run by the thread of the
// connection that put them, the others by the command server's thread;
// either way one at a time, in the order they reached the queue.
TEST_F(RawRequests, RequestsRunInArrivalOrderWhicheverThreadRunsThem) {
  struct Put {
    const char* what;
    KXLONG options;
    KXLONG persistence;
  };
  const Put puts[] = {
      {"in a unit of work", KXPMO_SYNCPOINT, KXPER_NOT_PERSISTENT},
      {"persistent, in a unit of work", KXPMO_SYNCPOINT, KXPER_PERSISTENT},
      {"commit", 0, 0},
      {"persistent", KXPMO_NO_SYNCPOINT, KXPER_PERSISTENT},
      {"outside a unit of work", KXPMO_NO_SYNCPOINT, KXPER_NOT_PERSISTENT},
      {"again", KXPMO_NO_SYNCPOINT, KXPER_NOT_PERSISTENT},
  };
  std::vector<std::string> ids;
  for (const Put& p : puts) {
    SCOPED_TRACE(p.what);
    if (p.options == 0) {
      Codes c;
      KXCMIT(hconn, &c.cc, &c.rc);
      ASSERT_EQ(c.cc, KXCC_OK) << c.rc;
      continue;
    }
    KXBYTE id[24];
    put_request(escape_request("PING QMGR"), reply_queue, id, KX_FORMAT_ADMIN,
                p.options, p.persistence);
    ids.emplace_back(reinterpret_cast<const char*>(id), 24);
  }
  std::vector<std::string> answered;
  for (size_t i = 0; i < ids.size(); ++i) {
    KXMD md = KXMD_DEFAULT;
    KXGMO gmo = KXGMO_DEFAULT;
    gmo.Options = KXGMO_WAIT | KXGMO_NO_SYNCPOINT;
    gmo.WaitInterval = 20000;
    std::vector<char> buffer(20000);
    KXLONG length = 0;
    Codes c;
    KXGET(hconn, reply, &md, &gmo, static_cast<KXLONG>(buffer.size()),
          buffer.data(), &length, &c.cc, &c.rc);
    ASSERT_EQ(c.cc, KXCC_OK) << c.rc;
    EXPECT_EQ(read_reply(std::string(buffer.data(), length)).line,
              "KX0001I Queue manager QM1 is running.");
    answered.emplace_back(reinterpret_cast<const char*>(md.CorrelId), 24);
  }
  EXPECT_EQ(answered, ids);
}

}  // namespace
