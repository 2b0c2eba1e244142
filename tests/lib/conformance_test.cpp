// The KX verbs against a real queue manager. This file is built twice, once
// with libkxbind and once with libkxclient, so every behaviour is checked on
// both transports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"

namespace kx::test {
namespace {

// Checks the KX verbs by comparing the completion and reason codes they return, and the data they
// deliver, with fixed expectations. Conformance shares one queue manager per suite through
// shared_qm and gives each test a connection and a temporary dynamic queue of its own. ReasonCodes
// derives from it and runs one test for each row of a table of misuses, so rows cannot disturb one
// another. The Lifecycle and address tests start private queue managers because they stop, kill,
// lock or re-address them. KX_TEST_CLIENT selects the cases where the two libraries differ.
constexpr const char* kModel = "SYSTEM.DEFAULT.MODEL.QUEUE";
constexpr const char* kLocal = "SYSTEM.DEFAULT.LOCAL.QUEUE";
// Input is shared rather than exclusive so that a second connection can open the same queue for
// input while the fixture's handle stays open. The other options let one handle serve puts,
// browses, inquiries and sets without reopening.
constexpr KXLONG kAllAccess =
    KXOO_INPUT_SHARED | KXOO_BROWSE | KXOO_OUTPUT | KXOO_INQUIRE | KXOO_SET;

// Created and deleted by the suite hooks below, so it is valid while a test of that suite runs and
// null otherwise. Code that runs at static initialization or while tests are being registered must
// not dereference it.
QueueManagerFixture* shared_qm = nullptr;

// gtest calls the static hooks once per suite and the other two around each test. ReasonCodes
// inherits both pairs, so its suite gets a queue manager of its own, separate from the one the
// plain Conformance tests use.
class Conformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_qm = new QueueManagerFixture(); }
  static void TearDownTestSuite() {
    delete shared_qm;
    shared_qm = nullptr;
  }

  void SetUp() override {
    // A failed assertion here makes gtest skip the test body but still call TearDown, which is why
    // TearDown tests each handle before using it.
    ASSERT_EQ(conn(shared_qm->name_field(), &hconn_), ok());
    ASSERT_EQ(open_dynamic(hconn_, kAllAccess, &hobj_, &queue_), ok());
  }
  void TearDown() override {
    // Close and disconnect set the handle to 0, so a test that has already closed its queue or
    // connection is skipped here. The codes are ignored, because cleaning up is not what the test
    // is about.
    if (hobj_ != 0) close(hconn_, &hobj_);
    if (hconn_ != 0) disc(&hconn_);
  }

  // Opens the default model queue: a new temporary dynamic queue.
  static Codes open_dynamic(KXLONG hconn, KXLONG options, KXLONG* hobj,
                            std::string* name, const char* prefix = "TEST.*") {
    KXOD od = make_od(kModel, prefix);
    Codes c = open(hconn, &od, options, hobj);
    // The name has to be read after the open: the descriptor goes in holding the model queue's
    // name, and a successful open overwrites it with the name of the queue that was created. A
    // caller that needs just the handle passes null.
    if (name != nullptr) *name = field(od.ObjectName, KX_NAME_LENGTH);
    return c;
  }

  KXLONG hconn_ = 0;
  KXLONG hobj_ = 0;
  std::string queue_;
};

TEST_F(Conformance, ConnectionHandlesAreUniqueAndNonZero) {
  // Seeded with the fixture's handle, so the new handles are compared with that one as well as
  // with each other.
  std::set<KXLONG> handles{hconn_};
  std::vector<KXLONG> more(5, 0);
  for (KXLONG& h : more) {
    ASSERT_EQ(conn(shared_qm->name_field(), &h), ok());
    EXPECT_NE(h, 0);
    handles.insert(h);
  }
  // One handle from SetUp plus five opened here. A repeated value would collapse in the set and
  // leave fewer than six.
  EXPECT_EQ(handles.size(), 6u);
  // Iterates by reference because disc writes 0 back through the pointer, which the check on the
  // handle then sees.
  for (KXLONG& h : more) {
    EXPECT_EQ(disc(&h), ok());
    EXPECT_EQ(h, 0);
  }
}

TEST_F(Conformance, BlankNameConnectsToTheDefaultOrTheOneServer) {
  // The fixture's queue manager is the only one; the client reaches it
  // through KXSERVER, the bindings need it to be the default.
  std::string out;
  ASSERT_EQ(shared_qm->kxqm({"list"}, &out), 0) << out;
#ifdef KX_TEST_CLIENT
  char blank[48];
  // Queue manager names are fixed fields of 48 characters, so an empty name is 48 blanks with no
  // terminating NUL.
  std::memset(blank, ' ', sizeof blank);
  KXLONG h = 0;
  ASSERT_EQ(conn(blank, &h), ok());
  EXPECT_EQ(disc(&h), ok());
#else
  char blank[48];
  std::memset(blank, ' ', sizeof blank);
  KXLONG h = 0;
  EXPECT_EQ(conn(blank, &h), failed(KXRC_Q_MGR_NAME_ERROR));  // no default
  // A refused connect has to leave the handle at 0, so that callers can test the handle to know
  // whether there is anything to disconnect.
  EXPECT_EQ(h, 0);
#endif
}

TEST_F(Conformance, ModelOpenWritesTheNameBackNulPadded) {
  KXLONG h = 0;
  KXOD od = make_od(kModel, "ABC.*");
  ASSERT_EQ(open(hconn_, &od, KXOO_OUTPUT, &h), ok());
  // The length is bounded because a name that fills all 48 characters has no NUL after it.
  std::string name(od.ObjectName, strnlen(od.ObjectName, 48));
  EXPECT_EQ(name.compare(0, 4, "ABC."), 0) << name;
  EXPECT_GT(name.size(), 4u);
  EXPECT_LE(name.size(), 48u);
  // Checks the padding byte by byte from the end of the name. For a name of the full 48 characters
  // the loop runs zero times.
  for (size_t i = name.size(); i < 48; ++i) EXPECT_EQ(od.ObjectName[i], '\0');
  EXPECT_NE(name, queue_);
  EXPECT_EQ(close(hconn_, &h), ok());

  // A prefix of 47 characters still gives a name of at most 48.
  KXOD long_od = make_od(kModel, std::string(47, 'L') + "*");
  ASSERT_EQ(open(hconn_, &long_od, KXOO_OUTPUT, &h), ok());
  EXPECT_LE(strnlen(long_od.ObjectName, 48), 48u);
  EXPECT_EQ(long_od.ObjectName[0], 'L');
  EXPECT_EQ(close(hconn_, &h), ok());
}

TEST_F(Conformance, DynamicQueueDisappearsWithItsMessagesAtClose) {
  ASSERT_EQ(put(hconn_, hobj_, "left behind"), ok());
  // This handle created the queue, so closing it deletes the queue even though a message is still
  // on it. The close also zeroes hobj_, which keeps TearDown from closing it a second time.
  ASSERT_EQ(close(hconn_, &hobj_), ok());
  EXPECT_EQ(hobj_, 0);
  KXOD od = make_od(queue_);
  KXLONG h = 0;
  EXPECT_EQ(open(hconn_, &od, KXOO_INPUT_SHARED, &h),
            failed(KXRC_UNKNOWN_OBJECT_NAME));
}

TEST_F(Conformance, DynamicQueueDisappearsWhenItsConnectionEnds) {
  KXLONG other = 0;
  ASSERT_EQ(conn(shared_qm->name_field(), &other), ok());
  KXLONG h = 0;
  std::string name;
  ASSERT_EQ(open_dynamic(other, KXOO_OUTPUT, &h, &name), ok());
  ASSERT_EQ(put(other, h, "message"), ok());
  // The queue's handle is deliberately left open: ending the connection has to delete the queue
  // without an explicit close.
  ASSERT_EQ(disc(&other), ok());
  KXOD od = make_od(name);
  EXPECT_EQ(open(hconn_, &od, KXOO_INPUT_SHARED, &h),
            failed(KXRC_UNKNOWN_OBJECT_NAME));
}

TEST_F(Conformance, PutAssignsMsgIdAndContextAndGetReturnsThem) {
  KXMD md = make_md();
  ASSERT_EQ(put(hconn_, hobj_, "hello", &md), ok());
  KXBYTE zero[24] = {};
  EXPECT_NE(std::memcmp(md.MsgId, zero, 24), 0);
  EXPECT_EQ(md.PutApplType, KXAT_UNIX);
  EXPECT_NE(field(md.UserIdentifier, 12), "");
  // PutDate and PutTime are character fields of 8 bytes without a terminator, so the explicit
  // length keeps the string from running into the next field.
  for (char c : std::string(md.PutDate, 8)) EXPECT_TRUE(isdigit(c));
  for (char c : std::string(md.PutTime, 8)) EXPECT_TRUE(isdigit(c));

  KXMD second = make_md();
  ASSERT_EQ(put(hconn_, hobj_, "second", &second), ok());
  EXPECT_NE(std::memcmp(md.MsgId, second.MsgId, 24), 0);

  KXMD got = make_md();
  std::string data;
  // A fresh descriptor selects nothing, so the get takes the first message, \"hello\", and fills
  // the descriptor with that message's id and context for the comparisons below.
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_NO_SYNCPOINT, 0, &got), ok());
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(std::memcmp(got.MsgId, md.MsgId, 24), 0);
  EXPECT_EQ(std::memcmp(got.UserIdentifier, md.UserIdentifier, 12), 0);
}

TEST_F(Conformance, GetTakesPriorityThenArrivalOrder) {
  const std::vector<std::pair<KXLONG, std::string>> puts = {
      {1, "low-a"}, {5, "high-a"}, {1, "low-b"}, {5, "high-b"}, {0, "zero"}};
  for (const auto& [priority, text] : puts) {
    KXMD md = make_md();
    md.Priority = priority;
    ASSERT_EQ(put(hconn_, hobj_, text, &md), ok());
  }
  // The two messages of priority 5 come first in the order they were put, then the two of priority
  // 1, then priority 0. Arrival order alone would have started with \"low-a\", and a queue that
  // ignored arrival within a priority could swap the a and b of a pair.
  for (const char* expected : {"high-a", "high-b", "low-a", "low-b", "zero"}) {
    std::string data;
    ASSERT_EQ(get(hconn_, hobj_, &data), ok());
    EXPECT_EQ(data, expected);
  }
}

TEST_F(Conformance, GetMatchesMsgIdAndCorrelId) {
  KXMD a = make_md();
  std::memcpy(a.CorrelId, "CORREL-A", 8);
  ASSERT_EQ(put(hconn_, hobj_, "a", &a), ok());
  KXMD b = make_md();
  std::memcpy(b.CorrelId, "CORREL-B", 8);
  ASSERT_EQ(put(hconn_, hobj_, "b", &b), ok());
  KXMD c = make_md();
  ASSERT_EQ(put(hconn_, hobj_, "c", &c), ok());

  std::string data;
  KXMD match = make_md();
  std::memcpy(match.CorrelId, "CORREL-B", 8);
  // Message \"a\" is ahead of \"b\" on the queue, so getting \"b\" shows that the selection passes
  // over messages that do not match.
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_NO_SYNCPOINT, 0, &match), ok());
  EXPECT_EQ(data, "b");

  // Starts again from a fresh descriptor because the previous get wrote the ids of the message it
  // returned into this one. Left in place, they would be matched too, and message \"c\" could not
  // be found.
  match = make_md();
  std::memcpy(match.MsgId, c.MsgId, 24);
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_NO_SYNCPOINT, 0, &match), ok());
  EXPECT_EQ(data, "c");

  match = make_md();
  std::memcpy(match.CorrelId, "CORREL-B", 8);
  // Message \"b\" is gone by now, so the selection finds nothing although \"a\" is still queued.
  // The plain get that follows shows that \"a\" was not touched by the failed one.
  EXPECT_EQ(get(hconn_, hobj_, &data, KXGMO_NO_SYNCPOINT, 0, &match),
            failed(KXRC_NO_MSG_AVAILABLE));
  ASSERT_EQ(get(hconn_, hobj_, &data), ok());
  EXPECT_EQ(data, "a");
}

TEST_F(Conformance, TruncationWithAndWithoutAcceptTruncated) {
  ASSERT_EQ(put(hconn_, hobj_, "0123456789"), ok());
  std::string data;
  KXLONG length = 0;
  // Without accept-truncated: first bytes delivered, the message stays.
  EXPECT_EQ(
      get(hconn_, hobj_, &data, KXGMO_NO_SYNCPOINT, 0, nullptr, 4, &length),
      warning(KXRC_TRUNCATED_MSG_FAILED));
  EXPECT_EQ(data, "0123");
  // The length reported is that of the whole message, 10, and not the 4 bytes copied. A caller can
  // therefore size a larger buffer and get the same message again.
  EXPECT_EQ(length, 10);
  // With it: first bytes delivered, the message is gone.
  EXPECT_EQ(
      get(hconn_, hobj_, &data, KXGMO_NO_SYNCPOINT | KXGMO_ACCEPT_TRUNCATED_MSG,
          0, nullptr, 3, &length),
      warning(KXRC_TRUNCATED_MSG_ACCEPTED));
  EXPECT_EQ(data, "012");
  EXPECT_EQ(length, 10);
  // The truncated message was accepted and so removed. The first, unaccepted get had left it in
  // place, or the second would have had nothing to deliver.
  EXPECT_EQ(get(hconn_, hobj_, &data), failed(KXRC_NO_MSG_AVAILABLE));
}

TEST_F(Conformance, BrowseFirstAndNextRemoveNothing) {
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(put(hconn_, hobj_, text), ok());
  }
  std::string data;
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_BROWSE_FIRST), ok());
  EXPECT_EQ(data, "one");
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_BROWSE_NEXT), ok());
  EXPECT_EQ(data, "two");
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_BROWSE_NEXT), ok());
  EXPECT_EQ(data, "three");
  // Running off the end gives the same code as an empty queue, and the browse-first that follows
  // goes back to \"one\", so reaching the end does not strand the cursor.
  EXPECT_EQ(get(hconn_, hobj_, &data, KXGMO_BROWSE_NEXT),
            failed(KXRC_NO_MSG_AVAILABLE));
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_BROWSE_FIRST), ok());
  EXPECT_EQ(data, "one");
  KXLONG depth = -1;
  // Five browses have succeeded by now and the depth is still the three messages that were put.
  ASSERT_EQ(inq(hconn_, hobj_, KXIA_CURRENT_Q_DEPTH, &depth), ok());
  EXPECT_EQ(depth, 3);
  // The package's own browse options: browse next, accept truncated,
  // fail if quiescing, convert, with an unlimited interval but no wait.
  KXMD md = make_md();
  KXGMO gmo = make_gmo(0x6060, KX_WAIT_UNLIMITED);
  // The cursor is on \"one\" after the last browse-first, so browse-next moves to \"two\". Its 3
  // bytes fit in these 8, which is why a plain ok is expected and not a truncation warning.
  char buffer[8];
  KXLONG length = 0;
  Codes c;
  KXGET(hconn_, hobj_, &md, &gmo, sizeof buffer, buffer, &length, &c.cc, &c.rc);
  EXPECT_EQ(c, ok());
}

TEST_F(Conformance, WaitingGetTimesOutWith2033) {
  std::string data;
  // The wait is bounded and nothing is put, so the get has to come back by itself with the code
  // that a get without a wait gives on an empty queue.
  EXPECT_EQ(get(hconn_, hobj_, &data, KXGMO_WAIT, 50),
            failed(KXRC_NO_MSG_AVAILABLE));
}

TEST_F(Conformance, WaitingGetReturnsAMessagePutMeanwhile) {
  // The putter needs its own connection, because the test's connection is busy in the waiting get.
  std::thread putter([&] {
    KXLONG h = 0;
    KXLONG o = 0;
    ASSERT_EQ(conn(shared_qm->name_field(), &h), ok());
    KXOD od = make_od(queue_);
    ASSERT_EQ(open(h, &od, KXOO_OUTPUT, &o), ok());
    // Gives the main thread time to be waiting already when the message arrives. The outcome does
    // not depend on it: if the put comes first, the get simply finds the message there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(put(h, o, "arrived"), ok());
    close(h, &o);
    disc(&h);
  });
  std::string data;
  // Must not be a fatal assertion: returning before the join would destroy a joinable std::thread,
  // which terminates the process.
  EXPECT_EQ(get(hconn_, hobj_, &data, KXGMO_WAIT, 60000), ok());
  EXPECT_EQ(data, "arrived");
  putter.join();
}

TEST_F(Conformance, SyncpointCommitAndBackout) {
  std::string data;
  // A put under syncpoint is invisible until commit.
  ASSERT_EQ(put(hconn_, hobj_, "uow", nullptr, KXPMO_SYNCPOINT), ok());
  KXLONG other = 0;
  KXLONG other_obj = 0;
  ASSERT_EQ(conn(shared_qm->name_field(), &other), ok());
  KXOD od = make_od(queue_);
  ASSERT_EQ(open(other, &od, KXOO_INPUT_SHARED, &other_obj), ok());
  EXPECT_EQ(get(other, other_obj, &data), failed(KXRC_NO_MSG_AVAILABLE));
  Codes c;
  // Backing out discards the put. The commit after it ends an empty unit of work and has to
  // succeed, and the second look from the other connection shows that the commit did not bring the
  // message back.
  KXBACK(hconn_, &c.cc, &c.rc);
  EXPECT_EQ(c, ok());
  KXCMIT(hconn_, &c.cc, &c.rc);
  EXPECT_EQ(c, ok());
  EXPECT_EQ(get(other, other_obj, &data), failed(KXRC_NO_MSG_AVAILABLE));

  ASSERT_EQ(put(hconn_, hobj_, "kept", nullptr, KXPMO_SYNCPOINT), ok());
  KXCMIT(hconn_, &c.cc, &c.rc);
  ASSERT_EQ(c, ok());
  // A get under syncpoint that is backed out returns the message to its
  // place with its backout count raised.
  KXMD md = make_md();
  // Taken from the other connection, so this one's unit of work holds the message while hconn_ has
  // nothing pending.
  ASSERT_EQ(get(other, other_obj, &data, KXGMO_SYNCPOINT, 0, &md), ok());
  EXPECT_EQ(data, "kept");
  EXPECT_EQ(md.BackoutCount, 0);
  KXBACK(other, &c.cc, &c.rc);
  EXPECT_EQ(c, ok());
  // Reset because the first get filled the descriptor with the message's ids, which would
  // otherwise act as a selection on the next get.
  md = make_md();
  ASSERT_EQ(get(other, other_obj, &data, KXGMO_SYNCPOINT, 0, &md), ok());
  EXPECT_EQ(data, "kept");
  EXPECT_EQ(md.BackoutCount, 1);
  KXCMIT(other, &c.cc, &c.rc);
  EXPECT_EQ(c, ok());
  EXPECT_EQ(get(other, other_obj, &data), failed(KXRC_NO_MSG_AVAILABLE));

  // KXDISC commits.
  ASSERT_EQ(put(other, 0, "x"), failed(KXRC_HOBJ_ERROR));
  // other_obj was opened for input, so putting from this connection needs a second handle.
  KXLONG out_obj = 0;
  KXOD od2 = make_od(queue_);
  ASSERT_EQ(open(other, &od2, KXOO_OUTPUT, &out_obj), ok());
  ASSERT_EQ(put(other, out_obj, "at disconnect", nullptr, KXPMO_SYNCPOINT),
            ok());
  // There is no KXCMIT before this. The message can be read by the first connection afterwards
  // because disconnecting committed the pending put.
  ASSERT_EQ(disc(&other), ok());
  ASSERT_EQ(get(hconn_, hobj_, &data), ok());
  EXPECT_EQ(data, "at disconnect");
}

TEST_F(Conformance, BrokenConnectionBacksOut) {
  ASSERT_EQ(put(hconn_, hobj_, "survives"), ok());
  // Output still buffered in stdio would be copied into the child by the fork and could then be
  // written twice.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A second process takes the message under syncpoint and dies without
    // disconnecting.
    KXLONG h = 0;
    KXLONG o = 0;
    KXOD od = make_od(queue_);
    std::string data;
    // The child makes a connection of its own rather than using the inherited hconn_, so that its
    // end breaks just that one. The chain stops at the first step that fails, and the exit status
    // tells the parent whether the message was really taken.
    bool ok_so_far = conn(shared_qm->name_field(), &h) == ok() &&
                     open(h, &od, KXOO_INPUT_SHARED, &o) == ok() &&
                     get(h, o, &data, KXGMO_SYNCPOINT) == ok() &&
                     data == "survives";
    // _exit runs no destructors or exit handlers, so the child neither disconnects nor tears down
    // the shared queue manager. The queue manager just sees the connection's socket close when the
    // process ends.
    _exit(ok_so_far ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  KXMD md = make_md();
  std::string data;
  // The queue manager may notice the broken connection a little after the child has been reaped,
  // so the get waits for the message to come back instead of expecting it at once.
  ASSERT_EQ(get(hconn_, hobj_, &data, KXGMO_WAIT, 30000, &md), ok());
  EXPECT_EQ(data, "survives");
  EXPECT_EQ(md.BackoutCount, 1);
}

TEST_F(Conformance, PeerThatDiesInAWaitingGetReleasesTheQueue) {
  KXLONG out = 0;
  std::string name;
  // The parent creates the queue and opens it for output alone. That leaves exclusive input free
  // for the child, and the queue outlives the child because its creating handle is here.
  ASSERT_EQ(open_dynamic(hconn_, KXOO_OUTPUT, &out, &name), ok());
  int ready[2];
  // The child writes one byte once it has the queue open, so the parent does not kill it before it
  // holds anything.
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds the queue for exclusive input and waits for ever.
    KXLONG h = 0, o = 0;
    KXOD od = make_od(name);
    if (!(conn(shared_qm->name_field(), &h) == ok()) ||
        !(open(h, &od, KXOO_INPUT_EXCLUSIVE, &o) == ok())) {
      _exit(1);
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    get(h, o, nullptr, KXGMO_WAIT, KX_WAIT_UNLIMITED);
    _exit(2);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end first, so if the child gives up early, this read
  // returns 0 and fails the assertion instead of blocking for ever.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The byte is sent just before the child enters its get, so this pause lets it get as far as
  // waiting there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // The queue manager notices the hang-up and closes the child's handle.
  KXLONG in = 0;
  KXOD od = make_od(name);
  Codes c_open;
  // Retries as long as the queue is reported in use, up to 3000 times 10 ms, about 30 seconds.
  // Another code ends the loop at once and is judged by the check below, so an unrelated failure
  // does not use up the whole wait.
  for (int i = 0; i < 3000; ++i) {
    c_open = open(hconn_, &od, KXOO_INPUT_EXCLUSIVE, &in);
    if (!(c_open == failed(KXRC_OBJECT_IN_USE))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(c_open, ok());
  close(hconn_, &in);
  close(hconn_, &out);
}

TEST_F(Conformance, ExclusiveInput) {
  KXLONG other = 0;
  ASSERT_EQ(conn(shared_qm->name_field(), &other), ok());
  KXOD od = make_od(queue_);
  KXLONG h = 0;
  // Our handle has the queue open for (shared) input.
  EXPECT_EQ(open(other, &od, KXOO_INPUT_EXCLUSIVE, &h),
            failed(KXRC_OBJECT_IN_USE));
  ASSERT_EQ(close(hconn_, &hobj_), ok());  // the queue goes with it

  std::string name;
  // The new queue goes into hobj_, which the close above has set to 0, so TearDown closes it like
  // the one from SetUp.
  ASSERT_EQ(open_dynamic(hconn_, KXOO_INPUT_EXCLUSIVE, &hobj_, &name), ok());
  od = make_od(name);
  EXPECT_EQ(open(other, &od, KXOO_INPUT_SHARED, &h),
            failed(KXRC_OBJECT_IN_USE));
  EXPECT_EQ(open(other, &od, KXOO_INPUT_AS_QUEUE_DEFAULT, &h),
            failed(KXRC_OBJECT_IN_USE));
  // Exclusive input shuts out other input handles, but not output or browse, so this open succeeds
  // while the two above are refused.
  ASSERT_EQ(open(other, &od, KXOO_OUTPUT | KXOO_BROWSE, &h), ok());
  EXPECT_EQ(close(other, &h), ok());
  EXPECT_EQ(disc(&other), ok());
}

TEST_F(Conformance, InquireAndSet) {
  struct Row {
    KXLONG selector;
    KXLONG expected;
  };
  // Both open counts are 1 because the fixture's single handle is open for input and output at
  // once. The two limits matter elsewhere: the reason-code rows put one byte more than 4 * 1024 *
  // 1024 and one message more than 5000, so a change to the model queue has to be followed in both
  // places.
  const Row rows[] = {
      {KXIA_CURRENT_Q_DEPTH, 0},   {KXIA_DEF_PERSISTENCE, 0},
      {KXIA_DEF_PRIORITY, 0},      {KXIA_INHIBIT_GET, 0},
      {KXIA_INHIBIT_PUT, 0},       {KXIA_MAX_MSG_LENGTH, 4 * 1024 * 1024},
      {KXIA_MAX_Q_DEPTH, 5000},    {KXIA_OPEN_INPUT_COUNT, 1},
      {KXIA_OPEN_OUTPUT_COUNT, 1}, {KXIA_Q_TYPE, KXQT_LOCAL},
  };
  for (const Row& row : rows) {
    KXLONG value = -1;
    EXPECT_EQ(inq(hconn_, hobj_, row.selector, &value), ok()) << row.selector;
    EXPECT_EQ(value, row.expected) << row.selector;
  }
  // Integer and character attributes come back in separate arrays, each in selector order. The one
  // integer, the queue type, lands in ints[0] although it is the second selector, and chars holds
  // the 48 characters of the name followed by the 64 of the description.
  KXLONG selectors[] = {KXCA_Q_NAME, KXIA_Q_TYPE, KXCA_Q_DESC};
  KXLONG ints[1] = {0};
  char chars[48 + 64];
  Codes c;
  KXINQ(hconn_, hobj_, 3, selectors, 1, ints, sizeof chars, chars, &c.cc,
        &c.rc);
  EXPECT_EQ(c, ok());
  EXPECT_EQ(field(chars, 48), queue_);
  EXPECT_EQ(ints[0], KXQT_LOCAL);

  // The attribute is changed through the same handle that then puts, so this shows that inhibiting
  // takes effect on handles that are already open, and that allowing puts again restores them
  // without a reopen.
  EXPECT_EQ(set_int(hconn_, hobj_, KXIA_INHIBIT_PUT, KXQA_PUT_INHIBITED), ok());
  EXPECT_EQ(put(hconn_, hobj_, "x"), failed(KXRC_PUT_INHIBITED));
  EXPECT_EQ(set_int(hconn_, hobj_, KXIA_INHIBIT_PUT, KXQA_PUT_ALLOWED), ok());
  EXPECT_EQ(put(hconn_, hobj_, "x"), ok());
  EXPECT_EQ(set_int(hconn_, hobj_, KXIA_INHIBIT_GET, KXQA_GET_INHIBITED), ok());
  std::string data;
  EXPECT_EQ(get(hconn_, hobj_, &data), failed(KXRC_GET_INHIBITED));
  EXPECT_EQ(set_int(hconn_, hobj_, KXIA_INHIBIT_GET, KXQA_GET_ALLOWED), ok());
  // The message put before gets were inhibited is still there: inhibiting refuses the get but does
  // not touch what is queued.
  EXPECT_EQ(get(hconn_, hobj_, &data), ok());
}

TEST_F(Conformance, ExpiredMessageIsNeverDelivered) {
  KXMD md = make_md();
  md.Expiry = 1;  // a tenth of a second
  ASSERT_EQ(put(hconn_, hobj_, "short-lived", &md), ok());
  KXMD keep = make_md();
  ASSERT_EQ(put(hconn_, hobj_, "lasting", &keep), ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string data;
  // The expired message was put first, so a plain get would meet it before \"lasting\". Sleeping
  // three times its lifetime leaves no doubt that it has expired, and the last get shows that it
  // does not turn up later either.
  ASSERT_EQ(get(hconn_, hobj_, &data), ok());
  EXPECT_EQ(data, "lasting");
  EXPECT_EQ(get(hconn_, hobj_, &data), failed(KXRC_NO_MSG_AVAILABLE));
}

// ------------------------------------------------------------ reason codes

// Each row sets up one misuse on a fresh connection `h` with a fresh
// dynamic queue open for everything (`o`, named `q`) and returns the
// codes of the verb under test.
struct Env {
  KXLONG h;
  KXLONG o;
  std::string q;
};
// The text in `what` is used twice: in the failure message, and as part of the test's name once
// other characters than letters and digits have been replaced. `act` may call several verbs but
// returns the codes of just one.
struct ReasonRow {
  const char* what;
  std::function<Codes(Env&)> act;
  Codes expected;
};

// The descriptor is taken by value, so a row can damage its copy freely. If the open succeeds
// against expectation, the handle is closed here, but the codes returned are still those of the
// open.
Codes open_with(Env& e, KXOD od, KXLONG options) {
  KXLONG h = 0;
  Codes c = open(e.h, &od, options, &h);
  if (h != 0) close(e.h, &h);
  return c;
}

Codes open_named(Env& e, KXLONG options) {
  return open_with(e, make_od(e.q), options);
}

// The buffer holds 64 bytes, so rows must not pass a larger length. A length of zero or less goes
// with a null pointer, which is how the negative-length row reaches the verb without a usable
// buffer.
Codes get_with(Env& e, KXLONG hobj, KXMD md, KXGMO gmo, KXLONG buffer_length) {
  char buffer[64];
  KXLONG length = 0;
  Codes c;
  KXGET(e.h, hobj, &md, &gmo, buffer_length,
        buffer_length > 0 ? buffer : nullptr, &length, &c.cc, &c.rc);
  return c;
}

// The default data is 4 characters and their NUL, so a row that keeps it must not pass a length
// above 5. Passing data as null is allowed and is itself one of the cases.
Codes put_with(Env& e, KXLONG hobj, KXMD md, KXPMO pmo, KXLONG length,
               const void* data = "data") {
  Codes c;
  KXPUT(e.h, hobj, &md, &pmo, length, data, &c.cc, &c.rc);
  return c;
}

// Opens the env's queue once more with `options` and runs `verb` on it.
Codes on_handle(Env& e, KXLONG options,
                const std::function<Codes(KXLONG)>& verb) {
  KXLONG hobj = 0;
  KXOD od = make_od(e.q);
  Codes c = open(e.h, &od, options, &hobj);
  // A failed open becomes the row's result, so it shows up as a mismatch with the expected code
  // instead of running the verb on handle 0.
  if (!(c == ok())) return c;
  // The verb's codes are saved before the close, so cleaning up cannot replace them.
  Codes r = verb(hobj);
  close(e.h, &hobj);
  return r;
}

// The table is built on the first call and then kept, because gtest asks for its size and its row
// names before any test runs. shared_qm is still null at that point, so rows may use it inside
// `act` but not while the table is being built.
const std::vector<ReasonRow>& reason_rows() {
  static const std::vector<ReasonRow> rows = {
      {"KXOPEN bad Structid",
       [](Env& e) {
         KXOD od = make_od(e.q);
         std::memcpy(od.Structid, "XX  ", 4);
         return open_with(e, od, KXOO_OUTPUT);
       },
       failed(KXRC_OD_ERROR)},
      {"KXOPEN object type not a queue",
       [](Env& e) {
         KXOD od = make_od(e.q);
         od.ObjectType = 5;
         return open_with(e, od, KXOO_OUTPUT);
       },
       failed(KXRC_OBJECT_TYPE_ERROR)},
      {"KXOPEN no access option",
       [](Env& e) { return open_named(e, KXOO_FAIL_IF_QUIESCING); },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXOPEN unknown option bit",
       [](Env& e) { return open_named(e, KXOO_OUTPUT | 0x100000); },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXOPEN two input options",
       [](Env& e) {
         // Each option is valid by itself. It is the combination that has to be refused, since the
         // input options exclude one another.
         return open_named(e, KXOO_INPUT_SHARED | KXOO_INPUT_EXCLUSIVE);
       },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXOPEN unknown queue",
       [](Env& e) {
         return open_with(e, make_od("NO.SUCH.QUEUE"), KXOO_OUTPUT);
       },
       failed(KXRC_UNKNOWN_OBJECT_NAME)},
      {"KXOPEN invalid queue name",
       [](Env& e) { return open_with(e, make_od("BAD/NAME"), KXOO_OUTPUT); },
       failed(KXRC_UNKNOWN_OBJECT_NAME)},
      {"KXOPEN blank DynamicQName",
       [](Env& e) { return open_with(e, make_od(kModel), KXOO_OUTPUT); },
       failed(KXRC_DYNAMIC_Q_NAME_ERROR)},
      {"KXOPEN invalid DynamicQName",
       [](Env& e) {
         return open_with(e, make_od(kModel, "A/B*"), KXOO_OUTPUT);
       },
       failed(KXRC_DYNAMIC_Q_NAME_ERROR)},
      {"KXOPEN DynamicQName of an existing queue",
       [](Env& e) { return open_with(e, make_od(kModel, e.q), KXOO_OUTPUT); },
       failed(KXRC_OBJECT_ALREADY_EXISTS)},
      {"KXOPEN exclusive while open for input",
       [](Env& e) { return open_named(e, KXOO_INPUT_EXCLUSIVE); },
       failed(KXRC_OBJECT_IN_USE)},
      {"KXOPEN handle pointer NULL",
       [](Env& e) {
         KXOD od = make_od(e.q);
         Codes c;
         // Calls the verb directly to pass a null handle pointer. The two codes are the only way
         // left to report the failure, so they still have to be set.
         KXOPEN(e.h, &od, KXOO_OUTPUT, nullptr, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_HOBJ_ERROR)},
      {"KXOPEN descriptor NULL",
       [](Env& e) {
         KXLONG hobj = 0;
         Codes c;
         KXOPEN(e.h, nullptr, KXOO_OUTPUT, &hobj, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_OD_ERROR)},
      {"KXOPEN connection handle 0",
       [](Env&) {
         KXOD od = make_od(kLocal);
         KXLONG hobj = 0;
         return open(0, &od, KXOO_OUTPUT, &hobj);
       },
       failed(KXRC_HCONN_ERROR)},
      {"KXOPEN unknown connection handle",
       [](Env& e) {
         KXOD od = make_od(kLocal);
         KXLONG hobj = 0;
         // Adding 1000 gives a non-zero value that no open connection is expected to have, which
         // tests the lookup of the handle rather than the check for 0. The queue named does exist,
         // so nothing else can be at fault.
         return open(e.h + 1000, &od, KXOO_OUTPUT, &hobj);
       },
       failed(KXRC_HCONN_ERROR)},
      {"KXCLOSE object handle 0",
       [](Env& e) {
         KXLONG hobj = 0;
         return close(e.h, &hobj);
       },
       failed(KXRC_HOBJ_ERROR)},
      {"KXCLOSE unknown object handle",
       [](Env& e) {
         KXLONG hobj = e.o + 1000;
         return close(e.h, &hobj);
       },
       failed(KXRC_HOBJ_ERROR)},
      {"KXCLOSE unknown option",
       [](Env& e) {
         Codes c;
         KXCLOSE(e.h, &e.o, 0x10, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXPUT not open for output",
       [](Env& e) {
         // The second handle is open for browse alone. The fixture's own handle would not do,
         // because it is open for output as well.
         return on_handle(e, KXOO_BROWSE,
                          [&](KXLONG o) { return put(e.h, o, "x"); });
       },
       failed(KXRC_NOT_OPEN_FOR_OUTPUT)},
      {"KXPUT object handle 0", [](Env& e) { return put(e.h, 0, "x"); },
       failed(KXRC_HOBJ_ERROR)},
      {"KXPUT connection handle unknown",
       [](Env& e) { return put(e.h + 1000, e.o, "x"); },
       failed(KXRC_HCONN_ERROR)},
      {"KXPUT bad MD",
       [](Env& e) {
         KXMD md = make_md();
         std::memcpy(md.Structid, "XX  ", 4);
         return put_with(e, e.o, md, make_pmo(), 4);
       },
       failed(KXRC_MD_ERROR)},
      {"KXPUT priority out of range",
       [](Env& e) {
         KXMD md = make_md();
         md.Priority = 12;
         return put_with(e, e.o, md, make_pmo(), 4);
       },
       failed(KXRC_MD_ERROR)},
      {"KXPUT MD NULL",
       [](Env& e) {
         KXPMO pmo = make_pmo();
         Codes c;
         KXPUT(e.h, e.o, nullptr, &pmo, 1, "x", &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_MD_ERROR)},
      {"KXPUT bad PMO",
       [](Env& e) {
         KXPMO pmo = make_pmo();
         pmo.Version = 0;
         return put_with(e, e.o, make_md(), pmo, 4);
       },
       failed(KXRC_PMO_ERROR)},
      {"KXPUT syncpoint and no syncpoint",
       [](Env& e) {
         return put_with(e, e.o, make_md(),
                         make_pmo(KXPMO_SYNCPOINT | KXPMO_NO_SYNCPOINT), 4);
       },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXPUT unknown option bit",
       [](Env& e) { return put_with(e, e.o, make_md(), make_pmo(0x1), 4); },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXPUT negative length",
       [](Env& e) { return put_with(e, e.o, make_md(), make_pmo(), -1); },
       failed(KXRC_DATA_LENGTH_ERROR)},
      {"KXPUT NULL buffer with a length",
       [](Env& e) {
         return put_with(e, e.o, make_md(), make_pmo(), 4, nullptr);
       },
       failed(KXRC_DATA_LENGTH_ERROR)},
      {"KXPUT persistent to a temporary dynamic queue",
       [](Env& e) {
         KXMD md = make_md();
         md.Persistence = KXPER_PERSISTENT;
         return put_with(e, e.o, md, make_pmo(), 4);
       },
       failed(KXRC_PERSISTENT_NOT_ALLOWED)},
      {"KXPUT longer than the queue's maximum",
       [](Env& e) {
         // One byte over the 4 MiB that InquireAndSet expects as the queue's maximum message
         // length.
         std::string big(4 * 1024 * 1024 + 1, 'x');
         return put(e.h, e.o, big);
       },
       failed(KXRC_MSG_TOO_BIG_FOR_Q)},
      {"KXPUT to a full queue",
       [](Env& e) {
         // 5000 empty messages bring the queue to the maximum depth that InquireAndSet expects, so
         // the put after the loop is number 5001 and has to be refused.
         for (int i = 0; i < 5000; ++i) {
           Codes c = put(e.h, e.o, "");
           if (!(c == ok())) return c;
         }
         return put(e.h, e.o, "one too many");
       },
       failed(KXRC_Q_FULL)},
      {"KXPUT put inhibited",
       [](Env& e) {
         // Nothing sets the attribute back: the queue belongs to this row alone and goes away with
         // the fixture's connection.
         set_int(e.h, e.o, KXIA_INHIBIT_PUT, KXQA_PUT_INHIBITED);
         return put(e.h, e.o, "x");
       },
       failed(KXRC_PUT_INHIBITED)},
      {"KXOPEN output on a put-inhibited queue",
       [](Env& e) {
         set_int(e.h, e.o, KXIA_INHIBIT_PUT, KXQA_PUT_INHIBITED);
         return open_named(e, KXOO_OUTPUT);
       },
       failed(KXRC_PUT_INHIBITED)},
      {"KXPUT queue deleted by its creator's close",
       [](Env& e) {
         KXLONG other = 0;
         KXOD od = make_od(e.q);
         // A second handle is opened before the creating one is closed. The close deletes the
         // queue while this handle is still open, so the put must report a deleted queue and not
         // an unknown handle.
         open(e.h, &od, KXOO_OUTPUT, &other);
         close(e.h, &e.o);  // the creating handle
         Codes c = put(e.h, other, "x");
         close(e.h, &other);
         return c;
       },
       failed(KXRC_Q_DELETED)},
      {"KXGET not open for input",
       [](Env& e) {
         return on_handle(e, KXOO_OUTPUT,
                          [&](KXLONG o) { return get(e.h, o, nullptr); });
       },
       failed(KXRC_NOT_OPEN_FOR_INPUT)},
      {"KXGET browse not open for browse",
       [](Env& e) {
         return on_handle(e, KXOO_OUTPUT, [&](KXLONG o) {
           return get(e.h, o, nullptr, KXGMO_BROWSE_FIRST);
         });
       },
       failed(KXRC_NOT_OPEN_FOR_BROWSE)},
      {"KXGET no message", [](Env& e) { return get(e.h, e.o, nullptr); },
       failed(KXRC_NO_MSG_AVAILABLE)},
      {"KXGET bad GMO",
       [](Env& e) {
         KXGMO gmo = make_gmo();
         std::memcpy(gmo.Structid, "GMX ", 4);
         return get_with(e, e.o, make_md(), gmo, 10);
       },
       failed(KXRC_GMO_ERROR)},
      {"KXGET bad MD",
       [](Env& e) {
         KXMD md = make_md();
         md.Version = 0;
         return get_with(e, e.o, md, make_gmo(), 10);
       },
       failed(KXRC_MD_ERROR)},
      {"KXGET GMO NULL",
       [](Env& e) {
         KXMD md = make_md();
         char b[4];
         KXLONG n = 0;
         Codes c;
         KXGET(e.h, e.o, &md, nullptr, 4, b, &n, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_GMO_ERROR)},
      {"KXGET browse first and next",
       [](Env& e) {
         return get(e.h, e.o, nullptr, KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT);
       },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXGET unknown option bit",
       [](Env& e) { return get(e.h, e.o, nullptr, 0x80000); },
       failed(KXRC_OPTIONS_ERROR)},
      {"KXGET negative wait interval",
       [](Env& e) { return get(e.h, e.o, nullptr, KXGMO_WAIT, -5); },
       failed(KXRC_WAIT_INTERVAL_ERROR)},
      {"KXGET negative buffer length",
       [](Env& e) { return get_with(e, e.o, make_md(), make_gmo(), -1); },
       failed(KXRC_DATA_LENGTH_ERROR)},
      {"KXGET get inhibited",
       [](Env& e) {
         set_int(e.h, e.o, KXIA_INHIBIT_GET, KXQA_GET_INHIBITED);
         return get(e.h, e.o, nullptr);
       },
       failed(KXRC_GET_INHIBITED)},
      {"KXOPEN input on a get-inhibited queue",
       [](Env& e) {
         set_int(e.h, e.o, KXIA_INHIBIT_GET, KXQA_GET_INHIBITED);
         return open_named(e, KXOO_INPUT_SHARED);
       },
       failed(KXRC_GET_INHIBITED)},
      {"KXINQ not open for inquire",
       [](Env& e) {
         return on_handle(e, KXOO_OUTPUT, [&](KXLONG o) {
           KXLONG v = 0;
           return inq(e.h, o, KXIA_CURRENT_Q_DEPTH, &v);
         });
       },
       failed(KXRC_NOT_OPEN_FOR_INQUIRE)},
      {"KXINQ selector count negative",
       [](Env& e) {
         KXLONG sel = KXIA_Q_TYPE;
         KXLONG v = 0;
         Codes c;
         KXINQ(e.h, e.o, -1, &sel, 1, &v, 0, nullptr, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_SELECTOR_COUNT_ERROR)},
      {"KXINQ selector count too large",
       [](Env& e) {
         // Both arrays really have 300 elements, so the count itself is the one thing wrong with
         // the call.
         std::vector<KXLONG> sel(300, KXIA_Q_TYPE);
         std::vector<KXLONG> v(300, 0);
         Codes c;
         KXINQ(e.h, e.o, 300, sel.data(), 300, v.data(), 0, nullptr, &c.cc,
               &c.rc);
         return c;
       },
       failed(KXRC_SELECTOR_COUNT_ERROR)},
      {"KXINQ unknown selector",
       [](Env& e) {
         KXLONG v = 0;
         return inq(e.h, e.o, 9999, &v);
       },
       failed(KXRC_SELECTOR_ERROR)},
      {"KXINQ integer count too small",
       [](Env& e) {
         // Two integer attributes are asked for but the count passed is 1. The array still has two
         // elements, so a verb that ignored the count would not write out of bounds here.
         KXLONG sel[2] = {KXIA_Q_TYPE, KXIA_MAX_Q_DEPTH};
         KXLONG v[2] = {0, 0};
         Codes c;
         KXINQ(e.h, e.o, 2, sel, 1, v, 0, nullptr, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_INT_ATTR_COUNT_ERROR)},
      {"KXINQ character length too small",
       [](Env& e) {
         // A queue name takes 48 characters and 10 are offered.
         KXLONG sel = KXCA_Q_NAME;
         char name[10];
         Codes c;
         KXINQ(e.h, e.o, 1, &sel, 0, nullptr, sizeof name, name, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_CHAR_ATTR_LENGTH_ERROR)},
      {"KXSET not open for set",
       [](Env& e) {
         return on_handle(e, KXOO_OUTPUT, [&](KXLONG o) {
           return set_int(e.h, o, KXIA_INHIBIT_PUT, 1);
         });
       },
       failed(KXRC_NOT_OPEN_FOR_SET)},
      {"KXSET a selector that cannot be set",
       [](Env& e) { return set_int(e.h, e.o, KXIA_MAX_Q_DEPTH, 10); },
       failed(KXRC_SELECTOR_ERROR)},
      {"KXSET inhibit value out of range",
       [](Env& e) { return set_int(e.h, e.o, KXIA_INHIBIT_GET, 5); },
       failed(KXRC_INHIBIT_VALUE_ERROR)},
      {"KXCMIT unknown connection",
       [](Env& e) {
         Codes c;
         KXCMIT(e.h + 1000, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_HCONN_ERROR)},
      {"KXBACK connection 0",
       [](Env&) {
         Codes c;
         KXBACK(0, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_HCONN_ERROR)},
      {"KXDISC connection 0",
       [](Env&) {
         KXLONG h = 0;
         return disc(&h);
       },
       failed(KXRC_HCONN_ERROR)},
      {"KXCONN invalid name",
       [](Env&) {
         char name[48];
         set_field(name, 48, "BAD/NAME");
         KXLONG h = 0;
         return conn(name, &h);
       },
       failed(KXRC_Q_MGR_NAME_ERROR)},
      {"KXCONN another queue manager's name",
       [](Env&) {
         char name[48];
         // Well formed, unlike the name in the row before, but not the name of the queue manager
         // under test, so it gets past the syntax check and fails on the name itself.
         set_field(name, 48, "NOT.THIS.ONE");
         KXLONG h = 0;
         return conn(name, &h);
       },
       failed(KXRC_Q_MGR_NAME_ERROR)},
      {"KXCONN handle pointer NULL",
       [](Env&) {
         Codes c;
         KXCONN(shared_qm->name_field(), nullptr, &c.cc, &c.rc);
         return c;
       },
       failed(KXRC_HCONN_ERROR)},
  };
  return rows;
}

// Deriving from Conformance gives each row a new connection and queue, so a row may fill, inhibit
// or delete its queue without affecting the next. The parameter is an index into the table, which
// keeps the rows themselves out of gtest's parameter printing.
class ReasonCodes : public Conformance,
                    public ::testing::WithParamInterface<size_t> {};

TEST_P(ReasonCodes, VerbGivesTheDocumentedCode) {
  const ReasonRow& row = reason_rows()[GetParam()];
  Env env{hconn_, hobj_, queue_};
  Codes got = row.act(env);
  // A row may close the queue through its Env, which sets e.o to 0. Copying it back tells TearDown
  // whether there is still a handle to close.
  hobj_ = env.o;
  EXPECT_EQ(got, row.expected) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    AllRows, ReasonCodes, ::testing::Range<size_t>(0, reason_rows().size()),
    [](const ::testing::TestParamInfo<size_t>& row_info) {
      std::string name;
      for (char c : std::string(reason_rows()[row_info.param].what)) {
        // gtest accepts only letters, digits and underscores in these names. Row 0, \"KXOPEN bad
        // Structid\", becomes \"0_KXOPEN_bad_Structid\", and the index in front keeps the names
        // unique even if two texts come out the same. The cast matters because isalnum is
        // undefined for negative values.
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return std::to_string(row_info.param) + "_" + name;
    });

// Every verb sets both codes, also when it fails before reaching the queue
// manager.
TEST_F(Conformance, EveryVerbSetsBothCodesOnFailure) {
  // Each call uses a connection handle that was not given out, so one reason code is right for the
  // whole list. The other arguments are plausible, to leave the handle as the thing at fault.
  std::vector<std::function<void(KXLONG*, KXLONG*)>> verbs = {
      [](KXLONG* cc, KXLONG* rc) {
        KXLONG h = 77;
        KXDISC(&h, cc, rc);
      },
      [](KXLONG* cc, KXLONG* rc) {
        KXOD od = make_od(kLocal);
        KXLONG o;
        KXOPEN(12345, &od, KXOO_OUTPUT, &o, cc, rc);
      },
      [](KXLONG* cc, KXLONG* rc) {
        KXLONG o = 5;
        KXCLOSE(12345, &o, 0, cc, rc);
      },
      [](KXLONG* cc, KXLONG* rc) {
        KXMD md = make_md();
        KXPMO pmo = make_pmo();
        KXPUT(12345, 1, &md, &pmo, 1, "x", cc, rc);
      },
      [](KXLONG* cc, KXLONG* rc) {
        KXMD md = make_md();
        KXGMO gmo = make_gmo();
        char b[4];
        KXLONG n;
        KXGET(12345, 1, &md, &gmo, 4, b, &n, cc, rc);
      },
      [](KXLONG* cc, KXLONG* rc) {
        KXLONG s = KXIA_Q_TYPE, v;
        KXINQ(12345, 1, 1, &s, 1, &v, 0, nullptr, cc, rc);
      },
      [](KXLONG* cc, KXLONG* rc) {
        KXLONG s = KXIA_INHIBIT_GET, v = 0;
        KXSET(12345, 1, 1, &s, 1, &v, 0, nullptr, cc, rc);
      },
      [](KXLONG* cc, KXLONG* rc) { KXCMIT(12345, cc, rc); },
      [](KXLONG* cc, KXLONG* rc) { KXBACK(12345, cc, rc); },
  };
  for (auto& verb : verbs) {
    // Starts both codes at a value that neither check accepts, so a verb that leaves one of them
    // unwritten is caught.
    KXLONG cc = -7, rc = -7;
    verb(&cc, &rc);
    EXPECT_EQ(cc, KXCC_FAILED);
    EXPECT_EQ(rc, KXRC_HCONN_ERROR);
  }
}

// ------------------------------------------------------------ lifecycle
//
// These tests run a queue manager of their own, because they stop or kill
// it.

TEST(Lifecycle, QuiescingGives2161ThenBrokenConnectionsGive2009) {
  // A grace period far longer than the test: it ends with --immediate.
  QueueManagerFixture::Options options;
  options.grace_ms = 300000;
  QueueManagerFixture qm(options);
  KXLONG h = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXLONG o = 0;
  KXOD od = make_od(kModel, "QUIESCE.*");
  ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED | KXOO_OUTPUT, &o), ok());
  std::string queue = field(od.ObjectName, 48);

  // Two gets wait on other connections: one that fails if quiescing, one
  // that does not.
  KXLONG waiter_fiq = 0, waiter_plain = 0, obj_fiq = 0, obj_plain = 0;
  ASSERT_EQ(conn(qm.name_field(), &waiter_fiq), ok());
  ASSERT_EQ(conn(qm.name_field(), &waiter_plain), ok());
  // The plain waiter waits on another queue, so that it cannot take what
  // is put below.
  KXOD od1 = make_od(queue), od2 = make_od(kLocal);
  ASSERT_EQ(open(waiter_fiq, &od1, KXOO_INPUT_SHARED, &obj_fiq), ok());
  ASSERT_EQ(open(waiter_plain, &od2, KXOO_INPUT_SHARED, &obj_plain), ok());
  // Written by the two waiter threads and read after each has been joined. The join is what makes
  // reading them without a lock correct.
  Codes fiq_result, plain_result;
  std::thread fiq([&] {
    fiq_result = get(waiter_fiq, obj_fiq, nullptr,
                     KXGMO_WAIT | KXGMO_FAIL_IF_QUIESCING, KX_WAIT_UNLIMITED);
  });
  std::thread plain([&] {
    plain_result =
        get(waiter_plain, obj_plain, nullptr, KXGMO_WAIT, KX_WAIT_UNLIMITED);
  });

  int stop_status = -1;
  // Runs in a thread because the stop command returns only when the queue manager has ended, which
  // the long grace period puts off until the immediate stop further down.
  std::thread stopper([&] { stop_status = qm.kxqm({"stop", qm.name()}); });
  // Quiescing has begun once a new connect is refused.
  Codes attempt;
  // Polls for up to about 30 seconds, because the stop request takes effect at some unknown moment
  // after the thread starts. A probe that still gets in is disconnected at once, so that it does
  // not linger as one more connection.
  for (int i = 0; i < 3000; ++i) {
    KXLONG probe = 0;
    attempt = conn(qm.name_field(), &probe);
    if (attempt == failed(KXRC_Q_MGR_QUIESCING)) break;
    if (probe != 0) disc(&probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(attempt, failed(KXRC_Q_MGR_QUIESCING));
  // The wait was unlimited and nothing was put, so it is the quiescing alone that ends this get.
  // The plain waiter stays blocked and is joined only after the immediate stop.
  fiq.join();
  EXPECT_EQ(fiq_result, failed(KXRC_Q_MGR_QUIESCING));

  EXPECT_EQ(put(h, o, "x", nullptr, KXPMO_FAIL_IF_QUIESCING),
            failed(KXRC_Q_MGR_QUIESCING));
  EXPECT_EQ(get(h, o, nullptr, KXGMO_FAIL_IF_QUIESCING),
            failed(KXRC_Q_MGR_QUIESCING));
  KXLONG o2 = 0;
  KXOD od3 = make_od(queue);
  EXPECT_EQ(open(h, &od3, KXOO_OUTPUT | KXOO_FAIL_IF_QUIESCING, &o2),
            failed(KXRC_Q_MGR_QUIESCING));
  // Without the option, work goes on during the grace period.
  EXPECT_EQ(put(h, o, "during grace"), ok());
  std::string data;
  // Takes the message put just above, which shows that both directions still work on a connection
  // that was there before the stop.
  EXPECT_EQ(get(h, o, &data), ok());

  // Stopping at once breaks the remaining connections.
  EXPECT_EQ(qm.kxqm({"stop", qm.name(), "--immediate"}), 0);
  stopper.join();
  EXPECT_EQ(stop_status, 0);
  plain.join();
  // Without the fail-if-quiescing option, this get waited through the whole quiescing phase and
  // ended when its connection broke, not with the quiescing code.
  EXPECT_EQ(plain_result, failed(KXRC_CONNECTION_BROKEN));
  EXPECT_EQ(put(h, o, "x"), failed(KXRC_CONNECTION_BROKEN));
  EXPECT_EQ(get(h, o, nullptr), failed(KXRC_CONNECTION_BROKEN));
  EXPECT_EQ(disc(&h), failed(KXRC_CONNECTION_BROKEN));
  // The disconnect reports the broken connection but still gives up the handle, so the caller has
  // nothing left to release.
  EXPECT_EQ(h, 0);
  disc(&waiter_fiq);
  disc(&waiter_plain);
}

TEST(Lifecycle, GracePeriodEndsWithBrokenConnections) {
  QueueManagerFixture::Options options;
  options.grace_ms = 100;
  QueueManagerFixture qm(options);
  KXLONG h = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  // Stops without --immediate while h is still connected, so the command can return only because
  // the 100 ms of grace run out and the connection is broken.
  EXPECT_EQ(qm.kxqm({"stop", qm.name()}), 0);  // returns once it has stopped
  KXLONG o = 0;
  KXOD od = make_od(kLocal);
  EXPECT_EQ(open(h, &od, KXOO_OUTPUT, &o), failed(KXRC_CONNECTION_BROKEN));
  EXPECT_EQ(disc(&h), failed(KXRC_CONNECTION_BROKEN));
  // Nothing listens any more.
  KXLONG again = 0;
  EXPECT_EQ(conn(qm.name_field(), &again), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_EQ(again, 0);
}

TEST(Lifecycle, WaitingGetReturns2009WhenTheQueueManagerDies) {
  QueueManagerFixture qm;
  KXLONG h = 0, o = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXOD od = make_od(kLocal);
  ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED, &o), ok());
  Codes result;
  std::thread waiter(
      [&] { result = get(h, o, nullptr, KXGMO_WAIT, KX_WAIT_UNLIMITED); });
  // Gives the other thread time to be waiting inside the get before the queue manager is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  qm.kill_hard();
  waiter.join();
  EXPECT_EQ(result, failed(KXRC_CONNECTION_BROKEN));
  disc(&h);
}

TEST(Lifecycle, RestartAfterSigkillKeepsDefinitionsAndPersistentMessages) {
  QueueManagerFixture qm;
  KXLONG h = 0, o = 0, dlq = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXOD od = make_od(kLocal);
  ASSERT_EQ(open(h, &od, KXOO_OUTPUT | KXOO_INPUT_SHARED, &o), ok());
  auto put_text = [&](const std::string& text, KXLONG persistence,
                      KXLONG options, KXMD* md_out = nullptr) {
    KXMD md = make_md();
    md.Persistence = persistence;
    Codes r = put(h, o, text, &md, options);
    // The put fills in the descriptor, so handing it back gives the caller the assigned message
    // id, which is used below to take exactly that message.
    if (md_out != nullptr) *md_out = md;
    return r;
  };
  ASSERT_EQ(put_text("persistent", KXPER_PERSISTENT, KXPMO_NO_SYNCPOINT), ok());
  ASSERT_EQ(
      put_text("not persistent", KXPER_NOT_PERSISTENT, KXPMO_NO_SYNCPOINT),
      ok());
  ASSERT_EQ(put_text("committed", KXPER_PERSISTENT, KXPMO_SYNCPOINT), ok());
  Codes c;
  KXCMIT(h, &c.cc, &c.rc);
  ASSERT_EQ(c, ok());
  // Opens a new unit of work after the commit above. It is still pending when the queue manager is
  // killed, and so is the get under syncpoint that joins it below.
  ASSERT_EQ(put_text("uncommitted", KXPER_PERSISTENT, KXPMO_SYNCPOINT), ok());
  KXMD gone = make_md();
  ASSERT_EQ(put_text("taken", KXPER_PERSISTENT, KXPMO_NO_SYNCPOINT, &gone),
            ok());
  // "persistent" is taken under syncpoint and never committed: it comes
  // back. "taken" is taken for good.
  std::string data;
  ASSERT_EQ(get(h, o, &data, KXGMO_SYNCPOINT), ok());
  EXPECT_EQ(data, "persistent");
  KXMD match = make_md();
  std::memcpy(match.MsgId, gone.MsgId, sizeof match.MsgId);
  // Selected by id because other messages are ahead of it. Being outside syncpoint, this get is
  // final at once, although the connection has a unit of work open.
  ASSERT_EQ(get(h, o, &data, KXGMO_NO_SYNCPOINT, 0, &match), ok());
  EXPECT_EQ(data, "taken");
  // A definition change: put inhibited on the dead-letter queue.
  KXOD dod = make_od("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(open(h, &dod, KXOO_SET | KXOO_INQUIRE, &dlq), ok());
  ASSERT_EQ(set_int(h, dlq, KXIA_INHIBIT_PUT, KXQA_PUT_INHIBITED), ok());

  qm.kill_hard();
  EXPECT_EQ(put(h, o, "x"), failed(KXRC_CONNECTION_BROKEN));
  disc(&h);
  std::string output;
  ASSERT_TRUE(qm.start(&output)) << output;

  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  od = make_od(kLocal);
  ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED, &o), ok());
  std::vector<std::string> left;
  while (get(h, o, &data) == ok()) left.push_back(data);
  // Of the five messages put, \"not persistent\" does not survive the restart, \"uncommitted\" was
  // never committed and \"taken\" was removed for good. \"persistent\" is back in its place in
  // front of \"committed\", so the order is checked as well.
  EXPECT_EQ(left, (std::vector<std::string>{"persistent", "committed"}));
  dod = make_od("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(open(h, &dod, KXOO_INQUIRE, &dlq), ok());
  KXLONG inhibited = -1;
  ASSERT_EQ(inq(h, dlq, KXIA_INHIBIT_PUT, &inhibited), ok());
  EXPECT_EQ(inhibited, KXQA_PUT_INHIBITED);
  EXPECT_EQ(disc(&h), ok());
}

// Threads of the queue manager process, from /proc.
size_t thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 8 skips \"Threads:\", and stoul skips the white space after it, so a line with a tab and
    // 12 gives 12. If the process is gone, the file cannot be read and the result is 0.
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST(Lifecycle, FiveHundredConnectionsEachPutAndGet) {
  constexpr int kConnections = 500;
  constexpr int kThreads = 25;
  QueueManagerFixture qm;
  // Its own level: a started queue manager already runs all of its own
  // threads (kxqm start returns only then).
  const size_t threads_before = thread_count(qm.pid());
  // Catches a count of 0 from a status file that could not be read, which would make the
  // comparison at the end meaningless.
  ASSERT_GT(threads_before, 0u);
  std::vector<KXLONG> handles(kConnections, 0);
  for (KXLONG& h : handles) ASSERT_EQ(conn(qm.name_field(), &h), ok());
  // One more connection waits in a get all along: it stalls nobody.
  KXLONG waiter = 0, waiter_obj = 0;
  ASSERT_EQ(conn(qm.name_field(), &waiter), ok());
  KXOD wod = make_od(kLocal);
  ASSERT_EQ(open(waiter, &wod, KXOO_INPUT_SHARED | KXOO_OUTPUT, &waiter_obj),
            ok());
  Codes waited;
  std::string waited_data;
  std::thread wait_thread([&] {
    waited =
        get(waiter, waiter_obj, &waited_data, KXGMO_WAIT, KX_WAIT_UNLIMITED);
  });

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads start.
    threads.emplace_back([&, t] {
      // Thread t takes every 25th connection from t on: thread 3 has 3, 28, up to 478. That is 20
      // connections each, and no handle is used by two threads.
      for (int i = t; i < kConnections; i += kThreads) {
        KXLONG h = handles[static_cast<size_t>(i)];
        KXLONG o = 0;
        KXOD od = make_od(kModel, "MANY.*");
        if (!(open(h, &od, KXOO_INPUT_EXCLUSIVE | KXOO_OUTPUT, &o) == ok())) {
          // A failure is not reported here. It leaves the counter short of 500, which the check
          // after the joins turns into a test failure.
          continue;
        }
        std::string text = "message " + std::to_string(i);
        std::string data;
        if (put(h, o, text) == ok() && get(h, o, &data) == ok() &&
            data == text) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kConnections);
  for (KXLONG& h : handles) EXPECT_EQ(disc(&h), ok());

  KXLONG putter = 0, putter_obj = 0;
  ASSERT_EQ(conn(qm.name_field(), &putter), ok());
  KXOD pod = make_od(kLocal);
  ASSERT_EQ(open(putter, &pod, KXOO_OUTPUT, &putter_obj), ok());
  // The workers used dynamic queues of their own, so this is the first message on the default
  // local queue, and it is what releases the waiting get.
  ASSERT_EQ(put(putter, putter_obj, "last"), ok());
  wait_thread.join();
  EXPECT_EQ(waited, ok());
  EXPECT_EQ(waited_data, "last");
  disc(&putter);
  disc(&waiter);

  // The threads that served them wait a while for new connections, then
  // end: the queue manager is back to its own threads.
  size_t threads_now = thread_count(qm.pid());
  // Waits up to 300 times 100 ms, about 30 seconds, and stops as soon as the count is back at its
  // starting level.
  for (int i = 0; i < 300 && threads_now > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads_now = thread_count(qm.pid());
  }
  EXPECT_LE(threads_now, threads_before);
}

// The store refuses writes while another process holds SQLite's write lock
// on the queue manager's database: a persistent put gives 2195, and a
// commit that cannot be stored is backed out and gives 2195.
TEST(Lifecycle, StoreFailureGives2195AndNothingIsHalfDone) {
  QueueManagerFixture qm;
  KXLONG h = 0, o = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXOD od = make_od(kLocal);
  ASSERT_EQ(open(h, &od, KXOO_OUTPUT | KXOO_INPUT_SHARED, &o), ok());
  KXMD md = make_md();
  md.Persistence = KXPER_PERSISTENT;
  // This put succeeds because the lock is not held yet. Its commit is attempted below, once the
  // lock is.
  ASSERT_EQ(put(h, o, "uow", &md, KXPMO_SYNCPOINT), ok());

  sqlite3* db = nullptr;
  std::string path = qm.home() + "/qmgrs/" + qm.name() + "/qmgr.db";
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would put that off until the first
  // write and block nobody.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  md = make_md();
  md.Persistence = KXPER_PERSISTENT;
  EXPECT_EQ(put(h, o, "refused", &md), failed(KXRC_UNEXPECTED_ERROR));
  Codes c;
  KXCMIT(h, &c.cc, &c.rc);
  EXPECT_EQ(c, failed(KXRC_UNEXPECTED_ERROR));
  // The lock has to go before the checks below, which expect the store to accept writes again.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  // Neither message is there; the queue manager carries on.
  std::string data;
  // An empty queue covers both cases: \"refused\" was not kept in memory after its write failed,
  // and \"uow\" did not become visible through the failed commit.
  EXPECT_EQ(get(h, o, &data), failed(KXRC_NO_MSG_AVAILABLE));
  md = make_md();
  md.Persistence = KXPER_PERSISTENT;
  EXPECT_EQ(put(h, o, "stored", &md), ok());
  EXPECT_EQ(get(h, o, &data), ok());
  EXPECT_EQ(data, "stored");
  EXPECT_EQ(disc(&h), ok());
}

#ifdef KX_TEST_CLIENT
// KXSERVER forms: host:port, [IPv6]:port; anything else, or nothing
// listening, gives 2059.
TEST(ClientAddress, ServerVariableForms) {
  QueueManagerFixture qm;
  KXLONG h = 0;
  // In order: no port at all, an empty port, a port above 65535, an IPv6 address without brackets,
  // a bracketed address with no colon before the port, and digits followed by letters. The
  // variable is changed between connects in one process, so the test relies on each KXCONN reading
  // it anew.
  for (const char* bad : {"nonsense", "127.0.0.1:", "127.0.0.1:99999", "::1:5",
                          "[::1]5", "127.0.0.1:12ab"}) {
    ::setenv("KXSERVER", bad, 1);
    EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE))
        << bad;
  }
  // A port of ours that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the kernel picks a free one. The socket stays bound but never
  // listens, which keeps other programs off the port while connects to it are refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string closed = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::setenv("KXSERVER", closed.c_str(), 1);
  EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  ::close(fd);

  ::setenv("KXSERVER", ("localhost:" + std::to_string(qm.port())).c_str(), 1);
  EXPECT_EQ(conn(qm.name_field(), &h), ok());
  EXPECT_EQ(disc(&h), ok());

  // IPv6 loopback, where the machine has it.
  ASSERT_TRUE(qm.stop());
  std::string out;
  // Port 0 makes the queue manager choose a port when it starts, so the number the fixture knew no
  // longer applies and the new one is read from the port file below.
  if (qm.kxqm({"start", qm.name(), "--listen", "[::1]:0"}, &out) != 0) {
    // Leaves the test here, after the address forms above have already been checked.
    GTEST_SKIP() << "no IPv6 loopback: " << out;
  }
  std::ifstream port_file(qm.home() + "/qmgrs/" + qm.name() + "/port");
  std::string port;
  std::getline(port_file, port);
  ::setenv("KXSERVER", ("[::1]:" + port).c_str(), 1);
  EXPECT_EQ(conn(qm.name_field(), &h), ok());
  EXPECT_EQ(disc(&h), ok());
}
#else
TEST(BindingsAddress, UnknownAndStoppedQueueManagers) {
  QueueManagerFixture qm;
  char name[48];
  set_field(name, 48, "NO.SUCH.QMGR");
  KXLONG h = 0;
  EXPECT_EQ(conn(name, &h), failed(KXRC_Q_MGR_NAME_ERROR));
  // Created but not started. The name is known, so the code must say that the queue manager is not
  // available, where an unknown name gives a name error.
  ASSERT_EQ(qm.kxqm({"create", "STOPPED.QM"}), 0);
  set_field(name, 48, "STOPPED.QM");
  EXPECT_EQ(conn(name, &h), failed(KXRC_Q_MGR_NOT_AVAILABLE));
  // The default queue manager answers to a blank name.
  ASSERT_EQ(qm.kxqm({"create", "DEFAULT.QM", "--default"}), 0);
  ASSERT_EQ(qm.kxqm({"start", "DEFAULT.QM", "--port", "0"}), 0);
  std::memset(name, ' ', sizeof name);
  EXPECT_EQ(conn(name, &h), ok());
  EXPECT_EQ(disc(&h), ok());
  // The test started this queue manager itself, beside the one the fixture runs, so it stops it
  // here.
  EXPECT_EQ(qm.kxqm({"stop", "DEFAULT.QM", "--immediate"}), 0);
}
#endif

}  // namespace
}  // namespace kx::test
