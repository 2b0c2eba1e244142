// The command server's loop against the in-memory stand-in of the store:
// replies where they belong, dead letters where no reply can go, and a
// loop that carries on whatever a request holds.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "command/server.h"
#include "memory_qmgr.h"
#include "requests.h"

namespace kx::command {
namespace {

using testing::MemoryQueueManager;
using testing::read_reply;
using testing::request_message;

class Serve : public ::testing::Test {
 protected:
  void SetUp() override { qm.add("REPLY", admin::QueueType::local); }

  void submit(const admin::Message& m) {
    qm.messages(kCommandQueue).push_back(m);
  }

  std::vector<std::string> reply_lines(const std::string& queue = "REPLY") {
    std::vector<std::string> lines;
    for (const auto& m : qm.messages(queue)) {
      lines.push_back(read_reply(m.data).line);
    }
    return lines;
  }

  MemoryQueueManager qm;
};

TEST_F(Serve, RunsEachRequestAndRepliesLineByLine) {
  admin::Message define = request_message("DEFINE QLOCAL(APP.IN)", "REPLY");
  define.descriptor.MsgId[0] = 0x11;
  submit(define);
  submit(request_message("DISPLAY QLOCAL(APP.*)", "REPLY"));
  serve(qm);
  ASSERT_EQ(reply_lines(), (std::vector<std::string>{
                               "KX0010I QLOCAL(APP.IN) created.",
                               "KX0020I Display of QLOCAL(APP.*): 1 object.",
                               "QUEUE(APP.IN) TYPE(QLOCAL) CURDEPTH(0)"}));
  const auto& replies = qm.messages("REPLY");
  EXPECT_EQ(replies[0].descriptor.CorrelId[0], 0x11);
  EXPECT_EQ(read_reply(replies[0].data).control, 1);
  EXPECT_EQ(read_reply(replies[1].data).control, 0);
  EXPECT_EQ(read_reply(replies[1].data).sequence, 1);
  EXPECT_EQ(read_reply(replies[2].data).control, 1);
  EXPECT_EQ(read_reply(replies[2].data).sequence, 2);
  EXPECT_TRUE(qm.messages("SYSTEM.DEAD.LETTER.QUEUE").empty());
}

TEST_F(Serve, BadRequestGetsOneErrorReply) {
  admin::Message bad = request_message("PING QMGR", "REPLY");
  testing::put_int(&bad.data, 12, 99);
  submit(bad);
  serve(qm);
  ASSERT_EQ(qm.messages("REPLY").size(), 1u);
  const testing::Reply r = read_reply(qm.messages("REPLY")[0].data);
  EXPECT_EQ(r.completion_code, 2);
  EXPECT_EQ(r.reason_code, 3007);
  EXPECT_EQ(r.control, 1);
  EXPECT_EQ(r.line.substr(0, 8), "KX0307E ");
}

TEST_F(Serve, RequestsWithNoUsableReplyQueueAreDeadLettered) {
  qm.add("INHIBITED", admin::QueueType::local);
  qm.queues()["INHIBITED"].definition.put_enabled = false;
  qm.add("FULL", admin::QueueType::local);
  qm.queues()["FULL"].definition.max_depth = 0;
  struct Case {
    std::string reply_queue;
    KXLONG feedback;
  };
  const Case cases[] = {
      {"", KXRC_UNKNOWN_OBJECT_NAME},
      {"        ", KXRC_UNKNOWN_OBJECT_NAME},
      {"NO.SUCH.QUEUE", KXRC_UNKNOWN_OBJECT_NAME},
      {"BAD/NAME", KXRC_UNKNOWN_OBJECT_NAME},
      {"SYSTEM.KXSC.REPLY.QUEUE", KXRC_OBJECT_TYPE_ERROR},
      {"INHIBITED", KXRC_PUT_INHIBITED},
      {"FULL", KXRC_Q_FULL},
  };
  for (const Case& c : cases) {
    submit(request_message("DEFINE QLOCAL(NOT.RUN)", c.reply_queue));
  }
  serve(qm);
  EXPECT_EQ(qm.queues().count("NOT.RUN"), 0u) << "commands were run";
  const auto& dead = qm.messages("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(dead.size(), std::size(cases));
  ASSERT_EQ(qm.log_lines().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(dead[i].descriptor.Feedback, cases[i].feedback) << i;
    EXPECT_EQ(dead[i].data, testing::escape_request("DEFINE QLOCAL(NOT.RUN)"));
    EXPECT_NE(qm.log_lines()[i].find("SYSTEM.DEAD.LETTER.QUEUE"),
              std::string::npos)
        << qm.log_lines()[i];
  }
  EXPECT_NE(qm.log_lines()[2].find("'NO.SUCH.QUEUE' does not exist"),
            std::string::npos);
}

TEST_F(Serve, AResponseTheReplyQueueCannotHoldIsLoggedAndDeadLettered) {
  for (const char* name : {"Z.1", "Z.2", "Z.3"}) {
    qm.add(name, admin::QueueType::local);
  }
  qm.queues()["REPLY"].definition.max_depth = 2;
  submit(request_message("DISPLAY QUEUE(Z.*)", "REPLY"));
  serve(qm);
  EXPECT_EQ(qm.messages("REPLY").size(), 2u);
  ASSERT_EQ(qm.messages("SYSTEM.DEAD.LETTER.QUEUE").size(), 1u);
  EXPECT_EQ(qm.messages("SYSTEM.DEAD.LETTER.QUEUE")[0].descriptor.Feedback,
            KXRC_Q_FULL);
  ASSERT_EQ(qm.log_lines().size(), 1u);
  EXPECT_NE(qm.log_lines()[0].find("took 2 of 4"), std::string::npos)
      << qm.log_lines()[0];
}

TEST_F(Serve, WhenTheDeadLetterQueueFailsTooTheRequestIsLoggedAndDropped) {
  qm.queues()["SYSTEM.DEAD.LETTER.QUEUE"].definition.put_enabled = false;
  submit(request_message("PING QMGR", "NOWHERE"));
  submit(request_message("PING QMGR", "REPLY"));
  serve(qm);
  ASSERT_EQ(qm.log_lines().size(), 1u);
  EXPECT_NE(qm.log_lines()[0].find("discarded"), std::string::npos);
  EXPECT_EQ(reply_lines(),
            std::vector<std::string>{"KX0001I Queue manager QM1 is running."});
}

class FlakyQueueManager : public MemoryQueueManager {
 public:
  KXLONG put_messages(const std::string& queue,
                      const std::vector<admin::Message>& messages,
                      size_t* put_count) override {
    if (++calls == 1) throw std::runtime_error("out of memory");
    return MemoryQueueManager::put_messages(queue, messages, put_count);
  }
  int calls = 0;
};

TEST(ServeLoop, CarriesOnAfterAFailure) {
  FlakyQueueManager qm;
  qm.add("REPLY", admin::QueueType::local);
  qm.messages(kCommandQueue).push_back(request_message("PING QMGR", "REPLY"));
  qm.messages(kCommandQueue).push_back(request_message("PING QMGR", "REPLY"));
  serve(qm);
  EXPECT_EQ(qm.messages("REPLY").size(), 1u);
  ASSERT_EQ(qm.log_lines().size(), 1u);
  EXPECT_NE(qm.log_lines()[0].find("out of memory"), std::string::npos);
}

}  // namespace
}  // namespace kx::command
