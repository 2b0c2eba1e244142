// Messages sent ahead (GETP): gets on a temporary dynamic queue that its
// creator holds for exclusive input may be answered from messages the queue
// manager sent with an earlier reply. Every scenario here runs twice, on a
// handle where that happens (exclusive input) and on one where it cannot
// (shared input), and the verb results must be the same, call for call.
// Built once per library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"

namespace kx::test {
namespace {

constexpr const char* kModel = "SYSTEM.DEFAULT.MODEL.QUEUE";
constexpr KXLONG kOthers = KXOO_OUTPUT | KXOO_BROWSE | KXOO_INQUIRE;
// The options the command package's reply collection uses.
constexpr KXLONG kReplyGet = KXGMO_WAIT | KXGMO_NO_SYNCPOINT |
                             KXGMO_ACCEPT_TRUNCATED_MSG |
                             KXGMO_FAIL_IF_QUIESCING;

QueueManagerFixture* shared_qm = nullptr;

// One run of a scenario: a connection, a temporary dynamic queue opened by
// `hobj` with the input option under test, and a log of every result.
struct Session {
  KXLONG hconn = 0;
  KXLONG hobj = 0;
  std::string queue;
  std::ostringstream log;

  void put(const std::string& data, KXLONG priority = 0, KXLONG expiry = -1,
           KXLONG options = KXPMO_NO_SYNCPOINT) {
    KXMD md = make_md();
    md.Priority = priority;
    md.Expiry = expiry;
    Codes c = test::put(hconn, hobj, data, &md, options);
    log << "put " << data << " " << c << "\n";
  }
  // A get with `options`, a buffer of `buffer` bytes and, when `match` is
  // given, that MsgId to select.
  void get(KXLONG options = kReplyGet, KXLONG buffer = 1000, KXLONG wait = 0,
           const KXBYTE* match = nullptr) {
    KXMD md = make_md();
    if (match != nullptr) std::memcpy(md.MsgId, match, KX_MSG_ID_LENGTH);
    KXGMO gmo = make_gmo(options, wait);
    std::string buf(static_cast<size_t>(buffer), '\0');
    KXLONG length = -1;
    Codes c;
    KXGET(hconn, hobj, &md, &gmo, buffer, buffer > 0 ? &buf[0] : nullptr,
          &length, &c.cc, &c.rc);
    log << "get " << c << " length " << length;
    if (c.cc != KXCC_FAILED) {
      size_t n = static_cast<size_t>(length < buffer ? length : buffer);
      log << " data " << buf.substr(0, n) << " priority " << md.Priority
          << " backout " << md.BackoutCount << " persistence " << md.Persistence
          << " expiry " << (md.Expiry > 0 ? "left" : "none") << " resolved "
          << (field(gmo.ResolvedQName, KX_NAME_LENGTH) == queue ? "Q" : "?")
          << " user " << field(md.UserIdentifier, 12);
    }
    log << "\n";
  }
  void depth() {
    KXLONG v = -1;
    Codes c = inq(hconn, hobj, KXIA_CURRENT_Q_DEPTH, &v);
    log << "depth " << c << " " << v << "\n";
  }
  void verb(const char* what, const Codes& c) {
    log << what << " " << c << "\n";
  }
};

using Scenario = std::function<void(Session&)>;

std::string run_scenario(const Scenario& scenario, KXLONG input_option) {
  Session r;
  EXPECT_EQ(conn(shared_qm->name_field(), &r.hconn), ok());
  KXOD od = make_od(kModel, "AHEAD.*");
  EXPECT_EQ(open(r.hconn, &od, input_option | kOthers, &r.hobj), ok());
  r.queue = field(od.ObjectName, KX_NAME_LENGTH);
  scenario(r);
  if (r.hobj != 0) r.verb("close", close(r.hconn, &r.hobj));
  r.verb("disc", disc(&r.hconn));
  return r.log.str();
}

struct Case {
  const char* name;
  Scenario scenario;
};

void put_numbered(Session& r, int n, int priority_every = 0) {
  for (int i = 0; i < n; ++i) {
    r.put("m" + std::to_string(i),
          priority_every > 0 && i % priority_every == 0 ? 5 : 0);
  }
}

const Case kCases[] = {
    {"OrderAndPriorities",
     [](Session& r) {
       put_numbered(r, 150, 7);  // more than one reply sends ahead
       for (int i = 0; i < 151; ++i) r.get();
     }},
    {"Truncation",
     [](Session& r) {
       r.put("a");
       r.put(std::string(50, 'b'));
       r.put(std::string(50, 'c'));
       r.put("d");
       r.get();
       r.get(KXGMO_NO_SYNCPOINT, 10);  // 2080: b stays
       r.get(KXGMO_NO_SYNCPOINT, 0);   // 2080 again, nothing copied
       r.get(kReplyGet, 10);           // 2079: b is gone
       r.get(KXGMO_NO_SYNCPOINT, 50);  // c fits exactly
       r.get(kReplyGet, 0);            // d, accepted with no buffer
       r.get();
     }},
    {"OwnPutsInBetween",
     [](Session& r) {
       put_numbered(r, 5);
       r.get();
       r.put("high", 9);  // comes before the rest
       r.get();
       r.put("low", 0);
       for (int i = 0; i < 6; ++i) r.get();
     }},
    {"InquireAndBrowseInBetween",
     [](Session& r) {
       put_numbered(r, 6);
       r.get();
       r.depth();
       r.get(KXGMO_BROWSE_FIRST, 1000);
       r.get(KXGMO_BROWSE_NEXT, 1000);
       r.get();
       r.depth();
       for (int i = 0; i < 5; ++i) r.get();
       r.depth();
     }},
    {"SyncpointAndSelectionInBetween",
     [](Session& r) {
       KXMD third = make_md();
       for (int i = 0; i < 6; ++i) {
         KXMD md = make_md();
         r.verb("put",
                test::put(r.hconn, r.hobj, "s" + std::to_string(i), &md));
         if (i == 3) third = md;
       }
       r.get();
       r.get(KXGMO_SYNCPOINT);  // s1 into the unit of work
       r.verb("back", [&] {
         Codes c;
         KXBACK(r.hconn, &c.cc, &c.rc);
         return c;
       }());
       r.get();                                          // s1, backed out once
       r.get(KXGMO_NO_SYNCPOINT, 1000, 0, third.MsgId);  // s3 by its id
       for (int i = 0; i < 4; ++i) r.get();
     }},
    {"OptionErrorsInBetween",
     [](Session& r) {
       put_numbered(r, 4);
       r.get();
       r.get(KXGMO_WAIT, 1000, -2);  // 2090 even with a message there
       r.get(KXGMO_SYNCPOINT | KXGMO_NO_SYNCPOINT);  // 2046
       r.get(0x10000);                               // unknown bit
       for (int i = 0; i < 4; ++i) r.get();
     }},
    {"WaitOnceEmpty",
     [](Session& r) {
       put_numbered(r, 3);
       for (int i = 0; i < 3; ++i) r.get();
       r.get(kReplyGet, 1000, 50);  // 2033 after the wait
       r.put("late");
       r.get(kReplyGet, 1000, 5000);
     }},
    {"ExpiryWhileAhead",
     [](Session& r) {
       r.put("first");
       r.put("short", 0, 3);  // 300 ms
       r.put("long", 0, 600);
       r.put("last");
       r.get();
       std::this_thread::sleep_for(std::chrono::milliseconds(500));
       r.get();  // "short" expired while it waited ahead: never delivered
       r.get();
       r.get();
     }},
    {"CloseWithMessagesAhead",
     [](Session& r) {
       put_numbered(r, 8);
       r.get();
       std::string name = r.queue;
       r.verb("close", close(r.hconn, &r.hobj));
       KXOD od = make_od(name);
       KXLONG h = 0;
       r.verb("reopen", open(r.hconn, &od, KXOO_INPUT_SHARED, &h));
     }},
};

class Ahead : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { shared_qm = new QueueManagerFixture(); }
  static void TearDownTestSuite() {
    delete shared_qm;
    shared_qm = nullptr;
  }
};

TEST_P(Ahead, VerbResultsAreTheSameAsWithoutMessagesAhead) {
  std::string exclusive =
      run_scenario(GetParam().scenario, KXOO_INPUT_EXCLUSIVE);
  std::string shared = run_scenario(GetParam().scenario, KXOO_INPUT_SHARED);
  EXPECT_EQ(exclusive, shared);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Ahead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

// What sending ahead changes, and only for another connection: a message it
// puts after the reply that sent messages ahead comes after them, whatever
// its priority. Nothing is lost or delivered twice.
TEST_F(Ahead, AnotherConnectionsPutComesAfterTheMessagesAhead) {
  Session r;
  ASSERT_EQ(conn(shared_qm->name_field(), &r.hconn), ok());
  KXOD od = make_od(kModel, "AHEAD.*");
  ASSERT_EQ(open(r.hconn, &od, KXOO_INPUT_EXCLUSIVE | kOthers, &r.hobj), ok());
  r.queue = field(od.ObjectName, KX_NAME_LENGTH);
  for (int i = 0; i < 4; ++i) r.put("m" + std::to_string(i));
  std::string data;
  ASSERT_EQ(test::get(r.hconn, r.hobj, &data), ok());
  EXPECT_EQ(data, "m0");

  KXLONG other = 0, out = 0;
  ASSERT_EQ(conn(shared_qm->name_field(), &other), ok());
  KXOD by_name = make_od(r.queue);
  ASSERT_EQ(open(other, &by_name, KXOO_OUTPUT | KXOO_INQUIRE, &out), ok());
  KXMD md = make_md();
  md.Priority = 9;
  ASSERT_EQ(test::put(other, out, "urgent", &md), ok());
  KXLONG depth = 0;
  // The messages ahead are still on the queue for everyone else.
  ASSERT_EQ(inq(other, out, KXIA_CURRENT_Q_DEPTH, &depth), ok());
  EXPECT_EQ(depth, 4);

  std::vector<std::string> got;
  while (test::get(r.hconn, r.hobj, &data) == ok()) got.push_back(data);
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2", "m3", "urgent"}));
  ASSERT_EQ(inq(other, out, KXIA_CURRENT_Q_DEPTH, &depth), ok());
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(close(other, &out), ok());
  EXPECT_EQ(disc(&other), ok());
  EXPECT_EQ(close(r.hconn, &r.hobj), ok());
  EXPECT_EQ(disc(&r.hconn), ok());
}

// A queue manager that dies while messages wait ahead: once the library
// can see that the connection is gone, gets give 2009, as they would have.
// A Unix-domain socket shows it at once; on TCP the peer's FIN may take a
// moment, and until then a get may still take the next message ahead (the
// queue manager had sent it), in order.
TEST(AheadLifecycle, GetAfterTheQueueManagerDiedGives2009) {
  QueueManagerFixture qm;
  KXLONG hconn = 0, hobj = 0;
  ASSERT_EQ(conn(qm.name_field(), &hconn), ok());
  KXOD od = make_od(kModel, "AHEAD.*");
  ASSERT_EQ(open(hconn, &od, KXOO_INPUT_EXCLUSIVE | KXOO_OUTPUT, &hobj), ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(put(hconn, hobj, "x" + std::to_string(i)), ok());
  }
  std::string data;
  ASSERT_EQ(get(hconn, hobj, &data, kReplyGet), ok());
  ASSERT_EQ(data, "x0");
  qm.kill_hard();
  int next = 1;
  Codes c = get(hconn, hobj, &data, kReplyGet);
#ifdef KX_TEST_CLIENT
  while (c == ok() && next < 5) {
    EXPECT_EQ(data, "x" + std::to_string(next++));
    c = get(hconn, hobj, &data, kReplyGet);
  }
#endif
  EXPECT_EQ(c, failed(KXRC_CONNECTION_BROKEN)) << "after x" << next - 1;
  EXPECT_EQ(get(hconn, hobj, &data, kReplyGet), failed(KXRC_CONNECTION_BROKEN));
  EXPECT_EQ(disc(&hconn), failed(KXRC_CONNECTION_BROKEN));
}

}  // namespace
}  // namespace kx::test
