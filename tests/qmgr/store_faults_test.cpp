// Store write failures: the queue manager is started with
// KX_STORE_FAIL_WRITE=N (kx/qmgr/store_faults.h), so that the Nth write or
// sync of its database fails, for N = 1, 2, ... over a stream of
// definitions (DEFINE through the command server), persistent puts and a
// unit of work. The verb that meets the failure reports it (2195, or the
// command's failure), the others succeed, and after a SIGKILL and a restart
// everything acknowledged is there exactly once and every unit of work is
// all or nothing. (A change whose sync failed may still be there after the
// restart: its data reached the file before the sync did. The test allows
// that, at most once.) The queue manager's log says why each failed:
// SQLite's own message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr_log.h"
#include "requests.h"

namespace kx::test {
namespace {

constexpr const char* kQueue = "SYSTEM.DEFAULT.LOCAL.QUEUE";
constexpr int kMaxN = 60;
constexpr int kCleanRunsToStop = 3;

// What the verbs said about everything the stream tried.
struct Ledger {
  std::set<std::string> acknowledged;           // messages and queue names
  std::set<std::string> failed;                 // reported as failed
  std::vector<std::vector<std::string>> units;  // all or nothing
};

// One connection with the command queue and a reply queue open.
class Client {
 public:
  explicit Client(const QueueManagerFixture& qm) {
    EXPECT_EQ(conn(qm.name_field(), &hconn_), ok());
    KXOD od = make_od(kQueue);
    EXPECT_EQ(open(hconn_, &od, KXOO_OUTPUT, &queue_), ok());
    od = make_od("SYSTEM.ADMIN.COMMAND.QUEUE");
    EXPECT_EQ(open(hconn_, &od, KXOO_OUTPUT, &command_), ok());
    od = make_od("SYSTEM.DEFAULT.MODEL.QUEUE", "FAULTS.*");
    EXPECT_EQ(open(hconn_, &od, KXOO_INPUT_EXCLUSIVE, &reply_), ok());
    reply_name_ = field(od.ObjectName, KX_NAME_LENGTH);
  }
  ~Client() { disc(&hconn_); }

  // DEFINE QLOCAL(name): true when the command server says it succeeded.
  bool define(const std::string& name) {
    admin::Message request =
        testing::request_message("DEFINE QLOCAL(" + name + ")", reply_name_);
    if (!(test::put(hconn_, command_, request.data, &request.descriptor) ==
          ok())) {
      return false;
    }
    bool succeeded = false;
    for (;;) {
      std::string data;
      if (!(test::get(hconn_, reply_, &data, KXGMO_WAIT | KXGMO_NO_SYNCPOINT,
                      30000) == ok())) {
        return false;
      }
      testing::Reply r = testing::read_reply(data);
      EXPECT_TRUE(r.well_formed);
      if (r.sequence == 1) succeeded = r.completion_code == 0;
      if (r.control == 1 || !r.well_formed) return succeeded;
    }
  }
  Codes put(const std::string& text, KXLONG options) {
    KXMD md = make_md();
    md.Persistence = KXPER_PERSISTENT;
    return test::put(hconn_, queue_, text, &md, options);
  }
  Codes commit() {
    Codes c;
    KXCMIT(hconn_, &c.cc, &c.rc);
    return c;
  }

 private:
  KXLONG hconn_ = 0, queue_ = 0, command_ = 0, reply_ = 0;
  std::string reply_name_;
};

// Records one outcome: acknowledged, or reported as failed (2195 for a
// verb). Anything else is a fault of its own.
void note(Ledger* ledger, const std::string& what, bool acknowledged) {
  (acknowledged ? ledger->acknowledged : ledger->failed).insert(what);
}
void note(Ledger* ledger, const std::string& what, const Codes& c) {
  if (!(c == ok())) {
    EXPECT_EQ(c, failed(KXRC_UNEXPECTED_ERROR)) << what;
  }
  note(ledger, what, c == ok());
}

// The stream of round `n`; returns how many of its steps failed.
int run_stream(const QueueManagerFixture& qm, int n, Ledger* ledger) {
  size_t failures_before = ledger->failed.size();
  Client client(qm);
  std::string tag = std::to_string(n);
  std::string first = "F." + tag + ".A", second = "F." + tag + ".B";
  note(ledger, first, client.define(first));
  note(ledger, tag + "-1", client.put(tag + "-1", KXPMO_NO_SYNCPOINT));
  std::vector<std::string> unit{tag + "-u1", tag + "-u2"};
  bool unit_put = true;
  for (const std::string& u : unit) {
    unit_put = unit_put && client.put(u, KXPMO_SYNCPOINT) == ok();
  }
  EXPECT_TRUE(unit_put);  // puts under syncpoint store nothing yet
  Codes committed = client.commit();
  for (const std::string& u : unit) note(ledger, u, committed);
  ledger->units.push_back(unit);
  note(ledger, second, client.define(second));
  note(ledger, tag + "-2", client.put(tag + "-2", KXPMO_NO_SYNCPOINT));
  return static_cast<int>(ledger->failed.size() - failures_before);
}

// After a restart: everything acknowledged is there once, nothing failed is
// there twice, nothing unknown is there, each unit is all or nothing.
void verify(const QueueManagerFixture& qm, const Ledger& ledger) {
  KXLONG h = 0, o = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  for (const std::string& name : ledger.acknowledged) {
    if (name.compare(0, 2, "F.") != 0) continue;
    KXOD od = make_od(name);
    KXLONG q = 0;
    EXPECT_EQ(open(h, &od, KXOO_INQUIRE, &q), ok())
        << "acknowledged definition " << name << " was lost";
    if (q != 0) close(h, &q);
  }
  KXOD od = make_od(kQueue);
  ASSERT_EQ(open(h, &od, KXOO_BROWSE, &o), ok());
  std::map<std::string, int> seen;
  std::string data;
  KXLONG options = KXGMO_BROWSE_FIRST;
  while (get(h, o, &data, options) == ok()) {
    ++seen[data];
    options = KXGMO_BROWSE_NEXT;
  }
  for (const auto& [text, count] : seen) {
    EXPECT_EQ(count, 1) << text << " is there " << count << " times";
    EXPECT_TRUE(ledger.acknowledged.count(text) + ledger.failed.count(text))
        << "unknown message " << text;
  }
  for (const std::string& text : ledger.acknowledged) {
    if (text.compare(0, 2, "F.") == 0) continue;
    EXPECT_EQ(seen.count(text), 1u) << "acknowledged " << text << " was lost";
  }
  for (const auto& unit : ledger.units) {
    EXPECT_EQ(seen.count(unit[0]), seen.count(unit[1]))
        << "unit of work " << unit[0] << " is half there";
  }
  EXPECT_EQ(disc(&h), ok());
}

struct FaultRounds {
  int reported = 0;  // steps that failed, over all rounds
  int clean_runs = 0;
  int startup_failures = 0;
};

// Rounds for n = 1, 1 + stride, ... up to max_n, until kCleanRunsToStop
// rounds in a row meet no failure: the queue manager restarted with its nth
// write or sync failing, `stream` run for n (it returns how many of its
// steps failed), then the queue manager killed, restarted and verified.
void run_fault_rounds(QueueManagerFixture& qm, const Ledger& ledger, int stride,
                      int max_n, const std::function<int(int)>& stream,
                      FaultRounds* rounds) {
  std::string output;
  for (int n = 1; n <= max_n && rounds->clean_runs < kCleanRunsToStop;
       n += stride) {
    SCOPED_TRACE("failing write or sync number " + std::to_string(n));
    ASSERT_TRUE(qm.stop());
    ::setenv("KX_STORE_FAIL_WRITE", std::to_string(n).c_str(), 1);
    bool started = qm.start(&output);
    ::unsetenv("KX_STORE_FAIL_WRITE");
    if (!started) {  // the failure met the start itself: it says so
      ++rounds->startup_failures;
      ASSERT_TRUE(qm.start(&output)) << output;
      continue;
    }
    int failures = stream(n);
    rounds->reported += failures;
    rounds->clean_runs = failures == 0 ? rounds->clean_runs + 1 : 0;
    qm.kill_hard();
    ASSERT_TRUE(qm.start(&output)) << output;
    verify(qm, ledger);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(StoreFaults, WriteFailuresAreReportedAndLoseNothingAcknowledged) {
  QueueManagerFixture qm;
  Ledger ledger;
  FaultRounds rounds;
  run_fault_rounds(
      qm, ledger, 1, kMaxN, [&](int n) { return run_stream(qm, n, &ledger); },
      &rounds);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_GT(rounds.reported, 0) << "no injected failure reached a verb";
  EXPECT_EQ(rounds.clean_runs, kCleanRunsToStop)
      << "kMaxN too small for the stream";
  RecordProperty("startup_failures", rounds.startup_failures);
  std::ifstream in(qmgr_log_path(qm.home(), qm.name()));
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("could not store a persistent message for " +
                           std::string(kQueue) + ": disk I/O error"),
            std::string::npos)
      << log.str();
}

// Producers at once share transactions: a failure then fails every caller
// in the transaction that met it, and only those.
TEST(StoreFaults, FailuresInSharedTransactionsLoseNothingAcknowledged) {
  constexpr int kProducers = 4;
  constexpr int kPutsEach = 12;
  // Every kStride-th write, until the producers finish before it.
  constexpr int kStride = 5, kMaxShared = 600;
  QueueManagerFixture qm;
  Ledger ledger;
  std::mutex ledger_mutex;
  auto produce = [&](int n) {
    const size_t failed_before = ledger.failed.size();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        Client client(qm);
        for (int i = 0; i < kPutsEach; ++i) {
          std::string text = "G" + std::to_string(n) + "." + std::to_string(p) +
                             "." + std::to_string(i);
          Codes c = client.put(text, KXPMO_NO_SYNCPOINT);
          std::lock_guard<std::mutex> lock(ledger_mutex);
          note(&ledger, text, c);
        }
      });
    }
    for (std::thread& t : producers) t.join();
    return static_cast<int>(ledger.failed.size() - failed_before);
  };
  FaultRounds rounds;
  run_fault_rounds(qm, ledger, kStride, kMaxShared, produce, &rounds);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_GT(rounds.reported, 0) << "no injected failure reached a verb";
  EXPECT_EQ(rounds.clean_runs, kCleanRunsToStop) << "kMaxShared too small";
}

}  // namespace
}  // namespace kx::test
