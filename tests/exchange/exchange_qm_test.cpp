// The escape request's put and the reply collection against a running
// queue manager (the same suite through both connection libraries): the
// request as it arrives on a queue, and crafted reply sets put on the
// reply queue by the test itself (what a command server rarely sends).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/prefix.h"
#include "exchange/escape_request.h"
#include "exchange/reply_collection.h"
#include "pcf_builder.h"
#include "queue/queue_object.h"
#include "queue_test_support.h"
#include "recording_sink.h"
#include "rexx_embed.h"

namespace zeph {
namespace {

using testing::QueueManagerTest;
using testing::RecordingSink;
using testing::ReplyBuilder;
using testing::rx;
using Calls = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// SetUp opens this name for each test, but the queue that the open yields has a name of its own,
// so the tests work with reply_name_ instead.
constexpr char kModelQueue[] = "SYSTEM.KXSC.REPLY.QUEUE";

// Two queue objects work on one queue over one connection: writer_ connects and puts, reply_queue_
// borrows writer_'s handle and gets. collect() and collect_in_rexx() run the same collection, the
// first with a recording sink, the second inside a REXX program whose variables receive the
// replies.
class ExchangeTest : public QueueManagerTest {
 protected:
  void SetUp() override {
    QueueManagerTest::SetUp();
    ASSERT_EQ(writer_.connect(qmgr_name()), 0);
    // reply_queue_ never connects by itself, so writer_ has to connect first and the handle has to
    // be copied before the open below.
    reply_queue_.connection_handle = writer_.connection_handle;
    KXOD od = reply_queue_.object_descriptor;
    memcpy(od.ObjectName, kModelQueue, sizeof kModelQueue - 1);
    memcpy(od.DynamicQName, ZEPH_PREFIX_TEXT ".*", 8);
    ASSERT_EQ(reply_queue_.open_with_descriptor(od, 8324), 0);
    // The open has written the name of the queue it opened into od, over the model queue's name.
    // It is saved here because writer_ opens the queue by it, and because the expected failure
    // strings and trace lines contain it.
    memcpy(reply_name_, od.ObjectName, KX_NAME_LENGTH);
    ASSERT_EQ(writer_.open(reply_name_, KXOO_OUTPUT), 0);
  }
  void TearDown() override {
    // Both queues are closed while the shared connection still stands; disconnecting writer_ first
    // would take the handle away from reply_queue_ too.
    writer_.close(KXCO_NONE);
    reply_queue_.close(KXCO_NONE);
    writer_.disconnect();
    QueueManagerTest::TearDown();
  }

  // Puts one message on the reply queue.
  void put_reply(const Bytes& bytes) {
    KXMD& md = writer_.put_descriptor;
    // A put writes into the descriptor it is given, the new message id for one, so each message
    // starts from the default and nothing carries over from the one before.
    md = KXMD_DEFAULT;
    md.MsgType = KXMT_REPLY;
    memcpy(md.Format, KX_FORMAT_ADMIN, 8);
    md.Persistence = KXPER_NOT_PERSISTENT;
    KXPMO pmo = KXPMO_DEFAULT;
    // The message is put outside a unit of work, so the collection can get it at once; no commit
    // follows here.
    pmo.Options = KXPMO_NO_SYNCPOINT;
    ASSERT_EQ(writer_.put(pmo, static_cast<KXLONG>(bytes.size()), bytes.data()),
              0);
  }

  // What one collection left behind: the value collect_replies returned, the status it filled, the
  // failure text, and the sink's calls in order.
  struct Collected {
    int32_t return_code;
    StageStatus status;
    std::string result;
    Calls calls;
  };
  // The short default wait lets a set without a last reply end with "no message available". It
  // must not be 0, which waits without limit and would hang those cases.
  Collected collect(KXLONG wait_interval = 1) {
    RecordingSink sink;
    const ReplyCollection collection{reply_queue_,
                                     buffer_.data(),
                                     static_cast<KXLONG>(buffer_.size()),
                                     kReplyGetOptions,
                                     wait_interval,
                                     reply_name_,
                                     ResponseStem{rx("R."), rx("R.")}};
    Collected c{};
    c.status = StageStatus{0, 0, 0, 0};
    // The marker shows whether the collection wrote a failure text: after a success it must still
    // read "untouched". An empty string here could not be told from a text that had been cleared.
    char result[600] = "untouched";
    c.return_code =
        collect_replies(collection, c.status, result, sizeof result, sink);
    c.result = result;
    c.calls = sink.calls;
    return c;
  }
  // Runs the collection inside a REXX call, storing into the program's
  // own variables; returns the program's result and its trace lines.
  zeph_test::RexxRun collect_in_rexx(const std::string& program,
                                     KXLONG wait_interval = 1) {
    // The lambda runs while the program is inside its call to TESTFN, so the sink has a live
    // program to store into, and the program can read its variables once the call returns.
    return zeph_test::run_rexx(program, [&](zeph_test::RexxCall&) {
      VariablePoolSink sink;
      char stem_name[] = "R.";
      const ReplyCollection collection{
          reply_queue_,
          buffer_.data(),
          static_cast<KXLONG>(buffer_.size()),
          kReplyGetOptions,
          wait_interval,
          reply_name_,
          ResponseStem{rx(stem_name), rx(stem_name)}};
      // The status and the failure text are dropped here; the callers judge the run by the
      // program's result and its output.
      StageStatus status{0, 0, 0, 0};
      char result[600] = "";
      collect_replies(collection, status, result, sizeof result, sink);
    });
  }
  // For "2033 2 2" and "FAILED" the text is "2033 2 2 ", the prefix with a C directly behind it, "
  // KXGET on ReplyToQ ", the queue name and " FAILED". The name is taken up to its first zero
  // byte, so blanks that pad it belong to the expected text.
  std::string failure(const char* reason_and_codes, const char* word) {
    return std::string(reason_and_codes) +
           " " ZEPH_PREFIX_TEXT "C KXGET on ReplyToQ " + reply_name_ + " " +
           word;
  }

  QueueObject writer_;
  QueueObject reply_queue_;
  char reply_name_[kNameBufferSize] = {};
  // Must stay below the 12000 bytes of the oversized reply in CraftedReplySets; a buffer that held
  // it would turn the truncation case into an ordinary reply.
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(10000);
};

TEST_F(ExchangeTest, TheRequestArrivesAsBuilt) {
  // The "command queue" here is the test's own reply queue, read back.
  static CommandTextArea text;
  static PcfArea pcf;
  // The 7 bytes are padded to 8, and 72 bytes of fixed fields go before the text, which gives the
  // 80 bytes expected on arrival.
  const size_t length = prepare_command_text("PING QM", 7, text);
  const KXLONG message_length = build_escape_request(text, length, pcf);
  // Differs from the name of the queue in use, so the ReplyToQ check can pass only on the name
  // handed to the put. The rest of the array is zero and the check covers the whole field, so
  // those zeros have to arrive as well.
  const char reply_to[kNameBufferSize] = ZEPH_PREFIX_TEXT ".REPLIES";
  ASSERT_EQ(put_escape_request(writer_, pcf, message_length, reply_to), 0);

  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = KXGMO_NO_SYNCPOINT;
  unsigned char got[200] = {};
  KXLONG got_length = 0;
  ASSERT_EQ(reply_queue_.get(gmo, sizeof got, got, &got_length), 0);
  ASSERT_EQ(got_length, 80);
  EXPECT_EQ(memcmp(got, pcf, 80), 0);

  const KXMD& md = reply_queue_.get_descriptor;
  EXPECT_EQ(md.MsgType, KXMT_REQUEST);
  EXPECT_EQ(md.Report, 0);
  EXPECT_EQ(md.Feedback, 0);
  EXPECT_EQ(md.Encoding, 546);
  EXPECT_EQ(md.CodedCharSetId, 0);
  EXPECT_EQ(std::string(md.Format, 8), "KXADMIN ");
  EXPECT_EQ(md.Persistence, 0);
  EXPECT_EQ(md.Expiry, KX_EXPIRY_UNLIMITED);
  EXPECT_EQ(memcmp(md.ReplyToQ, reply_to, KX_NAME_LENGTH), 0);
  // The package sends ReplyToQMgr as zero bytes; the queue manager names
  // itself there when the reply queue is one of its own.
  EXPECT_EQ(std::string(md.ReplyToQMgr, KX_NAME_LENGTH),
            std::string(qmgr_name()) +
                std::string(KX_NAME_LENGTH - strlen(qmgr_name()), ' '));
  const char zeros[KX_NAME_LENGTH] = {};

  // The descriptor the request was put with, as this layer filled it (the
  // queue manager wrote the new MsgId and the default context into it).
  const KXMD& put = writer_.put_descriptor;
  EXPECT_EQ(std::string(put.Structid, 4), "MD  ");
  EXPECT_EQ(put.Version, 1);
  EXPECT_EQ(put.Priority, KX_PRIORITY_AS_QUEUE_DEFAULT);
  EXPECT_EQ(memcmp(put.CorrelId, zeros, KX_CORREL_ID_LENGTH), 0);
}

TEST_F(ExchangeTest, BuildingAndPuttingAreTraced) {
  static CommandTextArea text;
  static PcfArea pcf;
  // Starts at a value the test does not accept, so the 0 expected below also proves that the
  // function was called.
  KXLONG reason = -1;
  const zeph_test::RexxRun run = zeph_test::run_rexx(
      ZEPH_PREFIX_TEXT "TRACE = 'COM'\ncall TESTFN\n",
      [&](zeph_test::RexxCall&) {
        const size_t length = prepare_command_text("DIS QMGR", 8, text);
        // The request is built as an argument of the put, so it is complete, and its trace line
        // written, before the put's own lines.
        reason = put_escape_request(
            writer_, pcf, build_escape_request(text, length, pcf), reply_name_);
      });
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(zeph_test::split_lines(run.output),
            (std::vector<std::string>{
                "Now building the PCF area", "Now building the PMD",
                "Now issuing the KXPUT to the Command Queue", "RC=0"}));
}

TEST_F(ExchangeTest, CraftedReplySets) {
  // `calls` lists the expected stores in order. Count and element both take the message's number,
  // not the number of strings stored so far: when reply 1 holds only integers, reply 2 still gives
  // count 2 and R.2. The error reply shows that a reason in a reply's header, 3008 there, leaves
  // the return code at 0.
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    int32_t return_code;
    Calls calls;
    const char* failure_codes;  // nullptr: no failure string
    const char* failure_word;
  };
  const Case cases[] = {
      {"three replies, one string each",
       {ReplyBuilder(1, 0).integer(1017, 1).string("line one").bytes(),
        ReplyBuilder(2, 0).integer(1017, 1).string("line two").bytes(),
        ReplyBuilder(3, 1).integer(1017, 1).string("line 3  ").bytes()},
       0,
       {"count R. 1", "set R.1=line one", "count R. 2", "set R.2=line two",
        "count R. 3", "set R.3=line 3  "},
       nullptr,
       nullptr},
      {"a first reply of integers only leaves element 1 alone",
       {ReplyBuilder(1, 0).integer(1017, 1).bytes(),
        ReplyBuilder(2, 1).string("second").bytes()},
       0,
       {"count R. 2", "set R.2=second"},
       nullptr,
       nullptr},
      {"a last reply without parameters",
       {ReplyBuilder(1, 1).bytes()},
       0,
       {},
       nullptr,
       nullptr},
      {"a reply that reports an error is stored like any other",
       {ReplyBuilder(1, 1, 3008).string("KX9999E bad").bytes()},
       0,
       {"count R. 1", "set R.1=KX9999E bad"},
       nullptr,
       nullptr},
      {"no reply at all", {}, KXRC_NO_MSG_AVAILABLE, {}, "2033 2 2", "FAILED"},
      {"a set whose last reply never comes",
       {ReplyBuilder(1, 0).string("a").bytes(),
        ReplyBuilder(2, 0).string("b").bytes()},
       KXRC_NO_MSG_AVAILABLE,
       {"count R. 1", "set R.1=a", "count R. 2", "set R.2=b"},
       "2033 2 2",
       "FAILED"},
      {"a reply longer than the buffer is not walked",
       {[] {
         // The front of this message is a complete reply with one string, and only zeros are added
         // up to 12000 bytes. Walking the truncated buffer would therefore store "cut"; the empty
         // call list proves that it is not walked.
         Bytes big = ReplyBuilder(1, 1).string("cut").bytes();
         big.resize(12000, 0);
         return big;
       }()},
       KXRC_TRUNCATED_MSG_ACCEPTED,
       {},
       "2079 1 1",
       "WARNING"},
  };
  // The cases share one reply queue, so each has to consume what it put; a reply left behind would
  // be taken as the first message of the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& reply : c.replies) put_reply(reply);
    const Collected got = collect();
    EXPECT_EQ(got.return_code, c.return_code);
    EXPECT_EQ(got.status.return_code, c.return_code);
    EXPECT_EQ(got.calls, c.calls);
    if (c.failure_codes == nullptr) {
      EXPECT_EQ(got.result, "untouched");
      EXPECT_EQ(got.status.reason_code, 0u);
    } else {
      EXPECT_EQ(got.result, failure(c.failure_codes, c.failure_word));
      EXPECT_EQ(got.status.reason_code, static_cast<uint32_t>(c.return_code));
      EXPECT_EQ(got.status.completion_code, got.status.completion_code_copy);
    }
  }
}

// The result "2 | a   | BBB | old" covers four rules: R.0 ends as the number of the last message,
// trailing blanks of a value are kept, a string list gives its first string only, and elements
// without a reply, here R.5, keep their old value.
TEST_F(ExchangeTest, RepliesLandInTheProgramsStemWithTheirTrace) {
  const Bytes first = ReplyBuilder(1, 0).string("a  ").bytes();
  const Bytes second = ReplyBuilder(2, 1)
                           .integer(1017, 1)
                           .string_list({"BBB", "CCC"}, 3)
                           .bytes();
  put_reply(first);
  put_reply(second);
  const zeph_test::RexxRun run =
      collect_in_rexx(ZEPH_PREFIX_TEXT
                      "TRACE = 'COM'\n"
                      "R.5 = 'old'\n"
                      "call TESTFN\n"
                      "return R.0 '|' R.1 '|' R.2 '|' R.5");
  EXPECT_EQ(run.start_code, 0);
  EXPECT_EQ(run.result, "2 | a   | BBB | old");
  const std::string issuing =
      std::string("Issuing a KXGET to the ReplyToQ ") + reply_name_;
  // The lengths work out to 60 (header 36, string 20 + 3 rounded up to 24) and 84 (header 36,
  // integer 16, list 24 + 6 rounded up to 32). Stored strings get no line of their own; integers
  // do.
  EXPECT_EQ(zeph_test::split_lines(run.output),
            (std::vector<std::string>{
                "Now starting to obtain the ReplyToQ messages",
                issuing,
                "GET RC 0 AC 0 Datalen " + std::to_string(first.size()) + " ",
                "Message 1 = KX Message 1 (more) has KX RC 0, 1 parms",
                issuing,
                "GET RC 0 AC 0 Datalen " + std::to_string(second.size()) + " ",
                "Message 2 = KX Message 2 (last) has KX RC 0, 2 parms",
                " Integer Parm 1017 Value 1",
            }));
}

// Nothing is put, so the first get fails. R.0 is preset to 0 to show that the count is written for
// a stored reply, not at the start or the end of a collection.
TEST_F(ExchangeTest, AFailedGetIsTracedAndLeavesTheCount) {
  const zeph_test::RexxRun run = collect_in_rexx(ZEPH_PREFIX_TEXT
                                                 "TRACE = 'COM'\n"
                                                 "R.0 = 0\n"
                                                 "call TESTFN\n"
                                                 "return R.0");
  EXPECT_EQ(run.result, "0");
  const auto lines = zeph_test::split_lines(run.output);
  // Stops the test on a different number of lines, since the checks below index into the list.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "GET RC 2 AC 2 Datalen 0 ");
  EXPECT_EQ(lines[3], "KXGET on ReplyToQ error RC=2033 on message 1");
}

// Each message is marked as the last of its set, so each collection takes exactly one and leaves
// the next on the queue. Numbering starts again at 1 in the second collection.
TEST_F(ExchangeTest, MessagesBehindTheLastReplyAreNotRead) {
  put_reply(ReplyBuilder(1, 1).string("last").bytes());
  put_reply(ReplyBuilder(1, 1).string("behind").bytes());
  EXPECT_EQ(collect().calls, (Calls{"count R. 1", "set R.1=last"}));
  EXPECT_EQ(collect().calls, (Calls{"count R. 1", "set R.1=behind"}));
}

TEST_F(ExchangeTest, AWaitIntervalOf0WaitsWithoutLimit) {
  // The reply comes only after the get has started waiting; a get that did
  // not wait would fail with no message available.
  std::thread late_reply([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The thread uses a connection of its own, because the one writer_ and reply_queue_ share is
    // busy with the waiting get.
    QueueObject late;
    if (late.connect(qmgr_name()) != 0) return;
    if (late.open(reply_name_, KXOO_OUTPUT) == 0) {
      late.put_descriptor = KXMD_DEFAULT;
      KXPMO pmo = KXPMO_DEFAULT;
      pmo.Options = KXPMO_NO_SYNCPOINT;
      // Marked as last, so the collection ends here; after a reply with more to follow it would
      // wait again, without limit.
      const Bytes reply = ReplyBuilder(1, 1).string("late").bytes();
      late.put(pmo, static_cast<KXLONG>(reply.size()), reply.data());
    }
    late.teardown();
  });
  const Collected c = collect(0);
  // The thread uses the fixture through `this`, and destroying a std::thread that is not joined
  // ends the process, so the join comes before the checks.
  late_reply.join();
  EXPECT_EQ(c.return_code, 0);
  EXPECT_EQ(c.calls, (Calls{"count R. 1", "set R.1=late"}));
}

}  // namespace
}  // namespace zeph
