// Running KXSC commands against the in-memory stand-in of the store
// (memory_qmgr.h): each verb's outcomes, display lines and their order.
#include "command/executor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "memory_qmgr.h"

namespace kx::command {
namespace {

using testing::MemoryQueueManager;

std::string id_of(const Response& r) {
  return r.lines.empty() ? std::string() : r.lines[0].substr(0, 7);
}

admin::Message some_message() {
  admin::Message m{};
  m.data = "payload";
  return m;
}

struct Step {
  const char* text;
  const char* id;
  int32_t reason;  // 0 for success; completion code follows from it
};

void run_script(MemoryQueueManager& qm, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    const Response r = execute(step.text, qm);
    EXPECT_EQ(id_of(r), step.id) << step.text << " -> " << r.lines[0];
    EXPECT_EQ(r.reason_code, step.reason) << step.text;
    EXPECT_EQ(r.completion_code, step.reason == 0 ? 0 : 2) << step.text;
  }
}

TEST(Executor, DefineThenDisplayShowsTheAttributes) {
  MemoryQueueManager qm;
  run_script(qm, {{"DEFINE QLOCAL(APP.IN) MAXDEPTH(10)", "KX0010I", 0}});
  const Response r = execute("DISPLAY QLOCAL(APP.*) ALL", qm);
  ASSERT_EQ(r.completion_code, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "KX0020I Display of QLOCAL(APP.*): 1 object.");
  EXPECT_EQ(r.lines[1],
            "QUEUE(APP.IN) TYPE(QLOCAL) CURDEPTH(0) MAXDEPTH(10) "
            "MAXMSGL(4194304) DEFPRTY(0) DEFPSIST(NO) PUT(ENABLED) "
            "GET(ENABLED) IPPROCS(0) OPPROCS(0) DEFTYPE(PREDEFINED) DESCR('') "
            "CRDATE(2026-12-22) CRTIME(11.00.00) ALTDATE(2026-12-22) "
            "ALTTIME(11.00.00)");
}

TEST(Executor, DefineCopiesTheDefaultQueueOrLike) {
  MemoryQueueManager qm;
  run_script(qm, {
                     {"ALTER QLOCAL(SYSTEM.DEFAULT.LOCAL.QUEUE) MAXDEPTH(77) "
                      "DESCR('dflt')",
                      "KX0012I", 0},
                     {"ALTER QMODEL(SYSTEM.DEFAULT.MODEL.QUEUE) DEFPRTY(4)",
                      "KX0012I", 0},
                     {"DEFINE QLOCAL(A) DEFPRTY(3)", "KX0010I", 0},
                     {"DEFINE QMODEL(M)", "KX0010I", 0},
                     {"DEFINE QLOCAL(B) LIKE(A) MAXDEPTH(5)", "KX0010I", 0},
                     {"DEFINE QLOCAL(C) LIKE(M)", "KX0210E", 3101},
                     {"DEFINE QLOCAL(C) LIKE(NOPE)", "KX0210E", 3101},
                 });
  const auto& queues = qm.queues();
  EXPECT_EQ(queues.at("A").definition.max_depth, 77);
  EXPECT_EQ(queues.at("A").definition.description, "dflt");
  EXPECT_EQ(queues.at("A").definition.default_priority, 3);
  EXPECT_EQ(queues.at("M").definition.default_priority, 4);
  EXPECT_EQ(queues.at("M").definition.type, admin::QueueType::model);
  EXPECT_EQ(queues.at("B").definition.max_depth, 5);
  EXPECT_EQ(queues.at("B").definition.default_priority, 3);
  EXPECT_EQ(queues.count("C"), 0u);
}

TEST(Executor, EveryOutcomeHasItsMessage) {
  MemoryQueueManager qm;
  qm.mutable_attributes().max_msg_length = 1000;
  run_script(
      qm,
      {
          {"DEFINE QLOCAL(A)", "KX0010I", 0},
          {"DEFINE QLOCAL(A)", "KX0202E", 3102},
          {"DEFINE QLOCAL(A) NOREPLACE", "KX0202E", 3102},
          {"DEFINE QLOCAL(A) REPLACE DESCR('x')", "KX0011I", 0},
          {"DEFINE QMODEL(A) REPLACE", "KX0203E", 3103},
          {"ALTER QMODEL(A) DEFPRTY(1)", "KX0203E", 3103},
          {"ALTER QLOCAL(NOPE) DEFPRTY(1)", "KX0201E", 3101},
          {"ALTER QLOCAL(A) MAXMSGL(1001)", "KX0211E", 3107},
          {"ALTER QLOCAL(A) MAXMSGL(1000)", "KX0012I", 0},
          {"DELETE QMODEL(A)", "KX0203E", 3103},
          {"DELETE QLOCAL(NOPE)", "KX0201E", 3101},
          {"DELETE QLOCAL(SYSTEM.DEAD.LETTER.QUEUE) PURGE", "KX0206E", 3106},
          {"CLEAR QLOCAL(NOPE)", "KX0201E", 3101},
          {"CLEAR QLOCAL(SYSTEM.KXSC.REPLY.QUEUE)", "KX0203E", 3103},
          {"DISPLAY QLOCAL(NOPE)", "KX0201E", 3101},
          {"DISPLAY QLOCAL(SYSTEM.KXSC.REPLY.QUEUE)", "KX0201E", 3101},
          {"DISPLAY QSTATUS(SYSTEM.KXSC.REPLY.QUEUE)", "KX0201E", 3101},
          {"DISPLAY QUEUE(NOPE*)", "KX0020I", 0},
          {"DISPLAY QMGR", "KX0022I", 0},
          {"PING QMGR", "KX0001I", 0},
          {"PING QMGR ALL", "KX0110E", 3100},
          {"DEFINE QLOCAL(A) DEFPRTY(12)", "KX0118E", 3107},
      });
  qm.messages("A").push_back(some_message());
  run_script(qm, {
                     {"ALTER QLOCAL(A) MAXDEPTH(0)", "KX0207E", 3107},
                     {"DELETE QLOCAL(A)", "KX0205E", 3105},
                     {"DELETE QLOCAL(A) NOPURGE", "KX0205E", 3105},
                     {"CLEAR QLOCAL(A)", "KX0014I", 0},
                 });
  qm.queues()["A"].open_input = 1;
  run_script(qm, {
                     {"CLEAR QLOCAL(A)", "KX0204E", 3104},
                     {"DELETE QLOCAL(A) PURGE", "KX0204E", 3104},
                 });
  qm.queues()["A"].open_input = 0;
  qm.messages("A").push_back(some_message());
  run_script(qm, {{"DELETE QLOCAL(A) PURGE", "KX0013I", 0}});
  EXPECT_EQ(qm.queues().count("A"), 0u);
}

TEST(Executor, ErrorMessagesNameTheObject) {
  MemoryQueueManager qm;
  EXPECT_EQ(execute("ALTER QLOCAL(MISSING.Q) PUT(DISABLED)", qm).lines[0],
            "KX0201E QLOCAL(MISSING.Q) not found.");
  EXPECT_EQ(execute("DELETE QLOCAL(SYSTEM.DEAD.LETTER.QUEUE)", qm).lines[0],
            "KX0206E QLOCAL(SYSTEM.DEAD.LETTER.QUEUE) is a system object and "
            "cannot be deleted.");
}

TEST(Executor, DisplayListsOnceInNameOrderAndFiltersByType) {
  MemoryQueueManager qm;
  run_script(qm, {{"DEFINE QLOCAL(Q.B)", "KX0010I", 0},
                  {"DEFINE QMODEL(Q.C)", "KX0010I", 0},
                  {"DEFINE QLOCAL(Q.A) DESCR('it''s (x)')", "KX0010I", 0}});
  qm.messages("Q.B").push_back(some_message());
  qm.list_calls = 0;
  Response r = execute("DIS Q(Q.*)", qm);
  EXPECT_EQ(qm.list_calls, 1);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[1], "QUEUE(Q.A) TYPE(QLOCAL) CURDEPTH(0)");
  EXPECT_EQ(r.lines[2], "QUEUE(Q.B) TYPE(QLOCAL) CURDEPTH(1)");
  EXPECT_EQ(r.lines[3], "QUEUE(Q.C) TYPE(QMODEL)");

  r = execute("DIS Q(Q.*) TYPE(QMODEL) DESCR MAXDEPTH", qm);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "QUEUE(Q.C) TYPE(QMODEL) MAXDEPTH(5000) DESCR('')");

  r = execute("DISPLAY QLOCAL(Q.A) DESCR", qm);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "QUEUE(Q.A) TYPE(QLOCAL) DESCR('it''s (x)')");

  r = execute("DISPLAY QSTATUS(Q.*)", qm);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "KX0021I Display of QSTATUS(Q.*): 2 objects.");
  EXPECT_EQ(r.lines[2],
            "QUEUE(Q.B) TYPE(QLOCAL) CURDEPTH(1) IPPROCS(0) "
            "OPPROCS(0)");
  r = execute("DISPLAY QSTATUS(Q.B) OPPROCS", qm);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "QUEUE(Q.B) TYPE(QLOCAL) OPPROCS(0)");
}

TEST(Executor, QueueManagerCommands) {
  MemoryQueueManager qm;
  qm.mutable_attributes().tcp_port = 1414;
  qm.mutable_attributes().created = "2026-12-01 08.30.00";
  run_script(qm, {{"ALTER QMGR DESCR('Main')", "KX0015I", 0}});
  Response r = execute("DISPLAY QMGR ALL", qm);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "KX0022I Display of queue manager QM1.");
  EXPECT_EQ(r.lines[1],
            "QMNAME(QM1) DESCR('Main') COMMANDQ(SYSTEM.ADMIN.COMMAND.QUEUE) "
            "DEADQ(SYSTEM.DEAD.LETTER.QUEUE) MAXMSGL(4194304) PORT(1414) "
            "CRDATE(2026-12-01) CRTIME(08.30.00) ALTDATE() ALTTIME()");
  r = execute("DISPLAY QMGR PORT DEADQ", qm);
  EXPECT_EQ(r.lines[1],
            "QMNAME(QM1) DEADQ(SYSTEM.DEAD.LETTER.QUEUE) "
            "PORT(1414)");
  EXPECT_EQ(execute("PING QMGR", qm).lines,
            std::vector<std::string>{"KX0001I Queue manager QM1 is running."});
}

TEST(Executor, LargeDisplayIsOneLinePerQueue) {
  MemoryQueueManager qm;
  for (int i = 0; i < 10000; ++i) {
    qm.add("BULK." + std::to_string(100000 + i), admin::QueueType::local);
  }
  qm.list_calls = 0;
  const Response r = execute("DISPLAY QUEUE(BULK.*) ALL", qm);
  EXPECT_EQ(qm.list_calls, 1);
  ASSERT_EQ(r.lines.size(), 10001u);
  EXPECT_EQ(r.lines[0], "KX0020I Display of QUEUE(BULK.*): 10000 objects.");
  EXPECT_EQ(r.lines[1].rfind("QUEUE(BULK.100000) ", 0), 0u);
  EXPECT_EQ(r.lines[10000].rfind("QUEUE(BULK.109999) ", 0), 0u);
}

class ThrowingQueueManager : public MemoryQueueManager {
 public:
  admin::Outcome find_queue(const std::string&,
                            admin::QueueDefinition*) override {
    throw std::runtime_error("store\nbroken");
  }
};

TEST(Executor, AFailingStoreGivesAnErrorResponse) {
  ThrowingQueueManager qm;
  const Response r = execute("DISPLAY QLOCAL(A)", qm);
  EXPECT_EQ(r.completion_code, 2);
  EXPECT_EQ(r.reason_code, 3110);
  EXPECT_EQ(r.lines[0],
            "KX0299E Internal error running the command: store?broken.");
}

}  // namespace
}  // namespace kx::command
