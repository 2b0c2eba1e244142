// The command server's loop against a real queue-manager core on a
// temporary store (core_fixture.h): replies where they belong, dead letters
// where no reply can go, and a loop that carries on whatever a request
// holds.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "command/executor.h"
#include "command/server.h"
#include "core_fixture.h"
#include "requests.h"
#include "security/principal.h"

namespace kx::command {
namespace {

using testing::read_reply;
using testing::request_message;

// Drives the command server from outside: a test puts requests on the command queue, calls serve
// on the same thread and, once it returns, looks at where the messages ended up. What counts as
// the result is spread over the reply queue, the dead-letter queue, the log and the audit lines,
// all reached through the fixture's core. Scenes are set and checked with execute, which goes
// round the queue and so adds nothing to the counts of replies or audit lines. Log and audit lines
// pile up over a test, while queues are emptied by taking their messages, so tests that loop must
// allow for both.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// gtest makes a new fixture object for each test, so queues defined, messages left over and lines
// logged in one test do not reach the next.
class Serve : public ::testing::Test {
 protected:
  // Most tests send their replies to this queue, so it has to exist before the first request is
  // served.
  void SetUp() override { run("DEFINE QLOCAL(REPLY)"); }

  // Runs a command that sets the scene; it must succeed.
  void run(const std::string& command) {
    // Executed directly, not sent as a request, so a scene can be set even where the command queue
    // or the dead-letter queue is about to be made to fail.
    const Response r = execute(command, core.qm());
    // The failing command and its first response line are shown, since a scene that was not set
    // would otherwise surface as an odd failure later. In gtest a fatal assertion returns only
    // from this helper, which is why it must be void.
    ASSERT_EQ(r.completion_code, 0) << command << " -> " << r.lines[0];
  }

  // Only puts the message on the command queue; nothing runs until the test calls serve, so
  // several requests can be queued up first.
  void submit(const admin::Message& m) {
    ASSERT_EQ(core.put(kCommandQueue, m), KXRC_NONE);
  }

  // Keeps the order of the replies. A malformed reply shows up as an empty line, because
  // read_reply returns before it fills the line in.
  static std::vector<std::string> lines_of(
      const std::vector<admin::Message>& replies) {
    std::vector<std::string> lines;
    for (const auto& m : replies) lines.push_back(read_reply(m.data).line);
    return lines;
  }

  test::CoreFixture core;
};

// Two requests wait together when serve starts, and their replies share one queue, so the order of
// requests and of lines within a response both show in the result.
TEST_F(Serve, RunsEachRequestAndRepliesLineByLine) {
  admin::Message define = request_message("DEFINE QLOCAL(APP.IN)", "REPLY");
  // Marks the first request, so that its reply can be recognised by the correlation id.
  define.descriptor.MsgId[0] = 0x11;
  submit(define);
  submit(request_message("DISPLAY QLOCAL(APP.*)", "REPLY"));
  // Returns once the waiting requests are dealt with; the tests rely on that, as they read the
  // queues on the same thread afterwards.
  serve(core.qm());
  const std::vector<admin::Message> replies = core.take_all("REPLY");
  ASSERT_EQ(
      lines_of(replies),
      (std::vector<std::string>{"KX0010I QLOCAL(APP.IN) created.",
                                "KX0020I Display of QLOCAL(APP.*): 1 object.",
                                "QUEUE(APP.IN) TYPE(QLOCAL) CURDEPTH(0)"}));
  EXPECT_EQ(replies[0].descriptor.CorrelId[0], 0x11);
  // The first response is a single line, so its only reply is also its last.
  EXPECT_EQ(read_reply(replies[0].data).control, 1);
  EXPECT_EQ(read_reply(replies[1].data).control, 0);
  // Numbering starts again at 1 for each request: the display's two replies are 1 and 2, although
  // they are second and third on the queue.
  EXPECT_EQ(read_reply(replies[1].data).sequence, 1);
  EXPECT_EQ(read_reply(replies[2].data).control, 1);
  EXPECT_EQ(read_reply(replies[2].data).sequence, 2);
  EXPECT_TRUE(core.take_all(kDeadLetterQueue).empty());
}

// A request that fails to decode is still answered as long as its descriptor names a usable reply
// queue.
TEST_F(Serve, BadRequestGetsOneErrorReply) {
  admin::Message bad = request_message("PING QMGR", "REPLY");
  // Offset 12 is the command field of the header. The rest of the request stays valid, so the
  // reason must be the one for an unsupported command.
  pcf::put_int32(&bad.data, 12, 99);
  submit(bad);
  serve(core.qm());
  const std::vector<admin::Message> replies = core.take_all("REPLY");
  ASSERT_EQ(replies.size(), 1u);
  const testing::Reply r = read_reply(replies[0].data);
  EXPECT_EQ(r.completion_code, 2);
  EXPECT_EQ(r.reason_code, 3007);
  EXPECT_EQ(r.control, 1);
  EXPECT_EQ(r.line.substr(0, 8), "KX0307E ");
}

// Each case spoils the reply queue in a different way, and all the requests are served in one
// call, so one bad request must not keep the next from being handled.
TEST_F(Serve, RequestsWithNoUsableReplyQueueAreDeadLettered) {
  run("DEFINE QLOCAL(INHIBITED) PUT(DISABLED)");
  // A maximum depth of 0 makes the queue full while it is still empty, with no need to fill it.
  run("DEFINE QLOCAL(FULL) MAXDEPTH(0)");
  struct Case {
    std::string reply_queue;
    // Expected in the Feedback field of the dead-lettered request, which tells a reader of that
    // queue why it is there.
    KXLONG feedback;
    const char* logged;
  };
  const Case cases[] = {
      {"", KXRC_UNKNOWN_OBJECT_NAME, "names no reply queue"},
      {"        ", KXRC_UNKNOWN_OBJECT_NAME, "names no reply queue"},
      {"NO.SUCH.QUEUE", KXRC_UNKNOWN_OBJECT_NAME,
       "'NO.SUCH.QUEUE' does not exist"},
      {"BAD/NAME", KXRC_UNKNOWN_OBJECT_NAME,
       "'BAD/NAME' is not a valid queue name"},
      {"SYSTEM.KXSC.REPLY.QUEUE", KXRC_OBJECT_TYPE_ERROR, "is a model queue"},
      {"INHIBITED", KXRC_PUT_INHIBITED, "'INHIBITED' is put-inhibited"},
      {"FULL", KXRC_Q_FULL, "'FULL' is full"},
  };
  std::vector<admin::Message> requests;
  for (const Case& c : cases) {
    // The command would leave a queue behind if it ran, which makes it possible to check
    // afterwards that none of these requests was carried out.
    requests.push_back(
        request_message("DEFINE QLOCAL(NOT.RUN)", c.reply_queue));
    // The size is taken after the push, so the first request gets 0x41, the second 0x42 and so on:
    // a different id for each, to match it with its dead letter.
    requests.back().descriptor.MsgId[0] =
        static_cast<KXBYTE>(0x40 + requests.size());
    submit(requests.back());
  }
  serve(core.qm());
  // Shows that the reply queue is checked before the command is run: a change whose outcome could
  // not be reported is not made.
  EXPECT_EQ(execute("DISPLAY QUEUE(NOT.RUN)", core.qm()).lines[0],
            "KX0201E QUEUE(NOT.RUN) not found.")
      << "commands were run";
  const std::vector<admin::Message> dead = core.take_all(kDeadLetterQueue);
  const std::vector<std::string> log = core.log_lines();
  // Fatal, as are the log's count and this one's order: the loop below indexes both by case, and
  // dead letters and log lines must come in the order of the requests.
  ASSERT_EQ(dead.size(), std::size(cases));
  ASSERT_EQ(log.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(dead[i].descriptor.Feedback, cases[i].feedback) << i;
    // The request as it came, under its own MsgId.
    EXPECT_EQ(std::memcmp(dead[i].descriptor.MsgId,
                          requests[i].descriptor.MsgId, KX_MSG_ID_LENGTH),
              0)
        << i;
    EXPECT_EQ(dead[i].data, requests[i].data);
    EXPECT_TRUE(contains(log[i], cases[i].logged)) << log[i];
    EXPECT_TRUE(contains(log[i], "put to SYSTEM.DEAD.LETTER.QUEUE")) << log[i];
  }
}

// Here the reply queue looks usable at first and fails only when the replies are put, unlike the
// queues that are refused before the command runs.
TEST_F(Serve, AResponseTheReplyQueueCannotHoldIsLoggedAndDeadLettered) {
  for (const char* name : {"Z.1", "Z.2", "Z.3"}) {
    run(std::string("DEFINE QLOCAL(") + name + ")");
  }
  struct Case {
    const char* reply_queue;
    KXLONG feedback;
    // Replies left on the reply queue when the put fails; those already put stay there.
    size_t replies_put;
    const char* logged;
  };
  // Four replies: the message line and one line per queue.
  const Case cases[] = {
      {"REPLY.SHALLOW", KXRC_Q_FULL, 2, "took 2 of 4"},
      {"REPLY.NARROW", KXRC_MSG_TOO_BIG_FOR_Q, 0, "took 0 of 4"},
  };
  // The first two replies fit and the third finds the queue full, hence 2 of 4.
  run("DEFINE QLOCAL(REPLY.SHALLOW) MAXDEPTH(2)");
  // A reply has 72 bytes before its text, so at a limit of 10 not even the first can be put.
  run("DEFINE QLOCAL(REPLY.NARROW) MAXMSGL(10)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply_queue);
    submit(request_message("DISPLAY QUEUE(Z.*)", c.reply_queue));
    serve(core.qm());
    EXPECT_EQ(core.take_all(c.reply_queue).size(), c.replies_put);
    // Taking the messages also empties the queue, so the count of one in the next pass is that
    // case's own.
    const std::vector<admin::Message> dead = core.take_all(kDeadLetterQueue);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].descriptor.Feedback, c.feedback);
    const std::vector<std::string> log = core.log_lines();
    ASSERT_FALSE(log.empty());
    // The last line is the one for this case, since log lines from the earlier pass are still in
    // the list.
    EXPECT_TRUE(contains(log.back(), c.logged)) << log.back();
  }
  // One log line per failed response, not one for each reply that could not be put.
  EXPECT_EQ(core.log_lines().size(), std::size(cases));
}

// The last resort: with nowhere left to put the request, the log line is its only trace, and the
// loop must go on to the next.
TEST_F(Serve, WhenTheDeadLetterQueueFailsTooTheRequestIsLoggedAndDropped) {
  run("ALTER QLOCAL(SYSTEM.DEAD.LETTER.QUEUE) PUT(DISABLED)");
  // This queue does not exist, so the request is bound for the dead-letter queue, which has just
  // been disabled.
  submit(request_message("PING QMGR", "NOWHERE"));
  submit(request_message("PING QMGR", "REPLY"));
  serve(core.qm());
  const std::vector<std::string> log = core.log_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(contains(log[0], "discarded")) << log[0];
  // The second request is answered as usual, although the one before it was dropped.
  EXPECT_EQ(lines_of(core.take_all("REPLY")),
            std::vector<std::string>{"KX0001I Queue manager QM1 is running."});
}

// An exception thrown while one request is handled must end that request only, not the loop.
TEST_F(Serve, CarriesOnAfterAFailure) {
  // Armed before the requests are submitted. Each submit asserts success, so the exception has to
  // come up inside serve, on the first request.
  core.throw_on_next(test::CoreFixture::Call::put_messages, "out of memory");
  submit(request_message("PING QMGR", "REPLY"));
  submit(request_message("PING QMGR", "REPLY"));
  serve(core.qm());
  // Two requests but one reply: the failed request is not answered later, and the second is
  // unaffected.
  EXPECT_EQ(core.take_all("REPLY").size(), 1u);
  const std::vector<std::string> log = core.log_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(contains(log[0], "out of memory")) << log[0];
}

// Whom a request came from decides what it may do: each role against each
// verb, with the response's first line and whether anything changed, and
// an audit line for every request.
TEST_F(Serve, EachCommandIsCheckedAgainstItsRequestersRole) {
  // Builds a requester as a connection would supply it. The peer text is free-form here and is
  // expected word for word in the audit lines.
  auto principal = [](security::Role role, const std::string& user) {
    auto p = std::make_shared<security::Principal>();
    p->user = user;
    p->role = role;
    p->peer = "local pid 7 uid 1234";
    return security::PrincipalRef(std::move(p));
  };
  const security::PrincipalRef monitor =
      principal(security::Role::monitor, "watch");
  const security::PrincipalRef app = principal(security::Role::app, "worker");
  const security::PrincipalRef admin = principal(security::Role::admin, "boss");
  // An empty user name stands for a requester that is not known, which changes the wording of the
  // refusal from a named user to a stored request.
  const security::PrincipalRef stored = principal(security::Role::app, "");
  // A monitor whose rights ended (removed, say) after it sent its request.
  const security::PrincipalRef ended =
      principal(security::Role::monitor, "watch");
  // Revoked on a principal of its own, not on the monitor above, whose user name and role it
  // shares; the monitor's cases would be refused otherwise.
  ended->revoke();
  run("DEFINE QLOCAL(TARGET)");
  // A reply queue as a monitor makes one: by opening a model queue. Each
  // requester's response goes to a queue it made, or one it may put to.
  const std::string monitor_reply = core.hold_open(
      "SYSTEM.DEFAULT.MODEL.QUEUE", KXOO_INPUT_EXCLUSIVE, "T.*", monitor);
  // The part of the name after the prefix is generated, so only the prefix can be checked and the
  // returned name has to be used from here on.
  ASSERT_EQ(monitor_reply.rfind("T.", 0), 0u) << monitor_reply;
  // The app role gets its own model, and opens it below to make the queue that its refusals are
  // sent to.
  run("DEFINE QMODEL(APP.MODEL)");
  const std::string app_reply =
      core.hold_open("APP.MODEL", KXOO_INPUT_EXCLUSIVE, "W.*", app);
  ASSERT_EQ(app_reply.rfind("W.", 0), 0u) << app_reply;
  struct Case {
    const char* who;
    // Null means the queue manager itself, which is not held to a role.
    security::PrincipalRef requester;
    const char* command;
    // Only the start of the line has to match, so a case can stop at the message id or before a
    // part that varies, such as the number of connections.
    const char* first_line;
  };
  // A stored request's requester made no queue; its role may put to REPLY.
  auto reply_queue_of = [&](const Case& c) {
    // The monitor's queue also serves the ended, admin and in-process cases, so only app and
    // stored need a queue of their own.
    const std::string who = c.who;
    return who == "app" ? app_reply : who == "stored" ? "REPLY" : monitor_reply;
  };
  const char* refused_define =
      "KX0213E DEFINE is not allowed to user watch (role monitor): nothing "
      "was changed.";
  // The order matters: the audit checks at the end pick entries 0, 2, 6 and the last by position.
  // Entry 6 is a syntax error from a user who may not define anything, and it must be reported as
  // a syntax error, so parsing comes before the role check.
  const Case cases[] = {
      {"monitor", monitor, "PING QMGR",
       "KX0001I Queue manager QM1 is running."},
      {"monitor", monitor, "DISPLAY QLOCAL(TARGET)",
       "KX0020I Display of QLOCAL(TARGET): 1 object."},
      {"monitor", monitor, "DEFINE QLOCAL(NEW.M)", refused_define},
      {"monitor", monitor, "ALTER QLOCAL(TARGET) MAXDEPTH(7)",
       "KX0213E ALTER is not allowed to user watch (role monitor): nothing "
       "was changed."},
      {"monitor", monitor, "CLEAR QLOCAL(TARGET)",
       "KX0213E CLEAR is not allowed to user watch (role monitor): nothing "
       "was changed."},
      {"monitor", monitor, "DELETE QLOCAL(TARGET)",
       "KX0213E DELETE is not allowed to user watch (role monitor): nothing "
       "was changed."},
      {"monitor", monitor, "DEFINE QLOCAL(", "KX0107E"},  // syntax first
      // A monitor sees the connections, the status and the statistics,
      // and may not reset the statistics.
      {"monitor", monitor, "DISPLAY CONN(*)", "KX0024I Display of CONN(*): "},
      {"monitor", monitor, "DISPLAY QSTATUS(TARGET) ALL",
       "KX0021I Display of QSTATUS(TARGET): 1 object."},
      {"monitor", monitor, "DISPLAY QSTATS(TARGET)",
       "KX0023I Display of QSTATS(TARGET): 1 object."},
      {"monitor", monitor, "RESET QSTATS(TARGET)",
       "KX0213E RESET is not allowed to user watch (role monitor): nothing "
       "was changed."},
      {"app", app, "DISPLAY CONN(*)",
       "KX0213E DISPLAY is not allowed to user worker (role app): nothing "
       "was changed."},
      {"admin", admin, "RESET QSTATS(TARGET)",
       "KX0016I QSTATS(TARGET) reset: 1 object."},
      {"app", app, "PING QMGR",
       "KX0213E PING is not allowed to user worker (role app): nothing was "
       "changed."},
      {"app", app, "DISPLAY QMGR",
       "KX0213E DISPLAY is not allowed to user worker (role app): nothing "
       "was changed."},
      {"stored", stored, "DEFINE QLOCAL(NEW.S)",
       "KX0213E DEFINE is not allowed to a requester that is not known (the "
       "request was stored before the queue manager started): nothing was "
       "changed."},
      {"ended", ended, "PING QMGR",
       "KX0213E PING is not allowed to user watch (role monitor), whose "
       "rights ended after the request was sent: nothing was changed."},
      {"admin", admin, "DEFINE QLOCAL(NEW.A)",
       "KX0010I QLOCAL(NEW.A) created."},
      {"in process", nullptr, "DEFINE QLOCAL(NEW.P)",
       "KX0010I QLOCAL(NEW.P) created."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + ": " + c.command);
    const std::string reply_queue = reply_queue_of(c);
    admin::Message request = request_message(c.command, reply_queue);
    // The role travels with the message and not in its bytes, so the same command text gives
    // different results in different cases.
    request.requester = c.requester;
    submit(request);
    serve(core.qm());
    const std::vector<std::string> lines = lines_of(core.take_all(reply_queue));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, std::strlen(c.first_line)), c.first_line);
    if (lines[0].rfind("KX0213E", 0) == 0) {
      // A refusal is a single line: nothing of the command's normal output follows it.
      EXPECT_EQ(lines.size(), 1u);
    }
  }
  // Two objects are NEW.A and NEW.P, from the admin and from the queue manager itself; the refused
  // definitions of NEW.M and NEW.S left nothing.
  EXPECT_EQ(execute("DISPLAY QLOCAL(NEW.*)", core.qm()).lines[0],
            "KX0020I Display of QLOCAL(NEW.*): 2 objects.");
  EXPECT_EQ(execute("DISPLAY QLOCAL(TARGET) MAXDEPTH", core.qm()).lines.at(1),
            "QUEUE(TARGET) TYPE(QLOCAL) MAXDEPTH(5000)");
  const std::vector<std::string> audit = core.audit_lines();
  // One audit line for each request, refused ones and syntax errors included; the commands run
  // through execute add none.
  ASSERT_EQ(audit.size(), std::size(cases));
  EXPECT_EQ(audit[0],
            "Audit: command run: user watch (role monitor), peer local pid 7 "
            "uid 1234: \"PING QMGR\": KX0001I");
  EXPECT_EQ(audit[2],
            "Audit: command refused: user watch (role monitor), peer local "
            "pid 7 uid 1234: \"DEFINE QLOCAL(NEW.M)\": KX0213E");
  EXPECT_EQ(audit[6],
            "Audit: command failed to parse: user watch (role monitor), peer "
            "local pid 7 uid 1234: \"DEFINE QLOCAL(\": KX0107E");
  // With no requester there is no user, role or peer to name, so the line uses a fixed phrase
  // instead.
  EXPECT_EQ(audit.back(),
            "Audit: command run: the queue manager itself: \"DEFINE "
            "QLOCAL(NEW.P)\": KX0010I");
  // Done last, since the reply queues opened above are held open for as long as the cases use
  // them.
  core.close_all();
}

// The command server puts a requester's response only where the requester
// could put: a monitor's goes to a temporary dynamic queue it made itself,
// not to a queue of the applications nor to a reply queue another user
// made (the owner's, another monitor's), which only an administrator's may.
TEST_F(Serve, AReplyQueueTheRequesterMayNotPutToIsRefused) {
  auto principal = [](security::Role role, const std::string& user) {
    auto p = std::make_shared<security::Principal>();
    p->user = user;
    p->role = role;
    p->peer = "local pid 7 uid 1234";
    return security::PrincipalRef(std::move(p));
  };
  const auto monitor = principal(security::Role::monitor, "watch");
  // Same role as the first monitor but another user, to show that having made the queue counts and
  // not the role alone.
  const auto other = principal(security::Role::monitor, "peek");
  const auto admin = principal(security::Role::admin, "boss");
  const char* model = "SYSTEM.DEFAULT.MODEL.QUEUE";
  const std::string own =
      core.hold_open(model, KXOO_INPUT_EXCLUSIVE, "WATCH.*", monitor);
  // Opened without a requester, so it belongs to neither monitor. The name has no asterisk and is
  // therefore used as it stands, which the check below relies on.
  const std::string owners =
      core.hold_open(model, KXOO_INPUT_EXCLUSIVE, "OWNER.REPLY");
  const std::string others =
      core.hold_open(model, KXOO_INPUT_EXCLUSIVE, "PEEK.*", other);
  ASSERT_EQ(own.rfind("WATCH.", 0), 0u) << own;
  ASSERT_EQ(owners, "OWNER.REPLY");
  ASSERT_EQ(others.rfind("PEEK.", 0), 0u) << others;
  struct Case {
    // Must not be null in this table, because the trace text reads the user name from it.
    security::PrincipalRef requester;
    std::string reply_queue;
    bool answered;
  };
  // The monitor is answered only on its own queue and refused on three others. The queue that one
  // monitor is refused works for the monitor that made it, and the administrator may use all of
  // those tried.
  const Case cases[] = {
      {monitor, "REPLY", false}, {monitor, own, true},
      {monitor, owners, false},  {monitor, others, false},
      {other, others, true},     {admin, others, true},
      {admin, owners, true},     {admin, "REPLY", true},
  };
  for (const Case& c : cases) {
    admin::Message request = request_message("PING QMGR", c.reply_queue);
    request.requester = c.requester;
    submit(request);
    serve(core.qm());
    SCOPED_TRACE(c.requester->user + " -> " + c.reply_queue);
    // Each request ends in exactly one place: either a reply or a dead letter, never both and
    // never neither.
    EXPECT_EQ(core.take_all(c.reply_queue).size(), c.answered ? 1u : 0u);
    const std::vector<admin::Message> dead = core.take_all(kDeadLetterQueue);
    ASSERT_EQ(dead.size(), c.answered ? 0u : 1u);
    if (!c.answered) {
      EXPECT_EQ(dead[0].descriptor.Feedback, KXRC_NOT_AUTHORIZED);
    }
  }
  const std::vector<std::string> audit = core.audit_lines();
  ASSERT_EQ(audit.size(), std::size(cases));
  EXPECT_EQ(audit[0],
            "Audit: request dead-lettered: user watch (role monitor), peer "
            "local pid 7 uid 1234: \"PING QMGR\": reason 2035");
  // Entry 1 is the monitor with its own queue, the first case that is answered, so its line
  // records a command that ran.
  EXPECT_TRUE(contains(audit[1], "Audit: command run: ")) << audit[1];
  EXPECT_TRUE(contains(audit[1], "\"PING QMGR\": KX0001I")) << audit[1];
  core.close_all();
}

// Responses put to the command queue would come back as requests, and
// theirs too: a request that names it as its reply queue, even the owner's,
// is not run, and goes to the dead-letter queue once, with one log line.
TEST_F(Serve, TheCommandQueueIsNeverAReplyQueue) {
  // The strongest requester there is: an administrator who is also marked as the owner. If this
  // one is refused, it is the queue that decides and not the rights.
  auto owner = std::make_shared<security::Principal>();
  owner->user = "tester";
  owner->role = security::Role::admin;
  owner->peer = "local pid 7 uid 0";
  owner->owner = true;
  // The second requester is null, the queue manager itself, which elsewhere in these tests is not
  // checked against a role.
  for (const security::PrincipalRef& requester :
       {security::PrincipalRef(owner), security::PrincipalRef()}) {
    // A display gives several lines, so if its replies did go to the command queue, each would be
    // taken as a new request.
    admin::Message request = request_message("DISPLAY QUEUE(*)", kCommandQueue);
    request.requester = requester;
    submit(request);
    serve(core.qm());
    // Nothing may be left on the command queue: neither the request nor any reply that was put
    // there.
    EXPECT_TRUE(core.take_all(kCommandQueue).empty());
    const std::vector<admin::Message> dead = core.take_all(kDeadLetterQueue);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].descriptor.Feedback, KXRC_OBJECT_TYPE_ERROR);
    EXPECT_EQ(dead[0].data, request.data);
  }
  const std::vector<std::string> log = core.log_lines();
  // One line for each of the two requesters, so the request did not go round the loop a second
  // time.
  ASSERT_EQ(log.size(), 2u);
  for (const std::string& line : log) {
    EXPECT_TRUE(contains(line,
                         "reply queue 'SYSTEM.ADMIN.COMMAND.QUEUE' is "
                         "the command queue: put to "
                         "SYSTEM.DEAD.LETTER.QUEUE with feedback 2043."))
        << line;
  }
  EXPECT_EQ(core.audit_lines().size(), 2u);
}

// Each outcome of a request has its own wording, and the command text is
// quoted: a text that holds a newline, a carriage return, quotes and what
// looks like an audit record of its own stays inside one line's quotes. A
// request that cannot be decoded has no text to show: its line says what
// was wrong with it instead, in the decoder's words, made printable.
TEST_F(Serve, EachOutcomeIsAuditedInItsOwnWordsOnOneLine) {
  // The embedded quotes would close the quoted text early, the line ends would start a new record,
  // and the final backslash would escape the closing quote if it were written as it is.
  const std::string forged =
      "DEFINE QLOCAL(\"X\")\r\n2027-01-04 12:00:00.000 Audit: command run: "
      "user boss (role admin), peer local pid 1 uid 0: \"DELETE "
      "QLOCAL(Y)\": KX0013I\\";
  // Its text is intact, but the command field is wrong, so decoding fails and the audit line
  // cannot quote a command.
  admin::Message undecodable = request_message("PING QMGR", "REPLY");
  pcf::put_int32(&undecodable.data, 12, 99);
  // A format that a peer chose, a line end in it.
  admin::Message unformatted = request_message("PING QMGR", "REPLY");
  // Exactly 8 bytes with the newline as the third and no NUL copied. The audit line shows it as
  // 'KX.ADMIN', the newline turned into a dot.
  std::memcpy(unformatted.descriptor.Format, "KX\nADMIN", KX_FORMAT_LENGTH);
  struct Case {
    admin::Message request;
    // A prefix of the expected line. For the forged text it stops at KX0, which leaves open which
    // syntax error is reported.
    std::string line;
  };
  const Case cases[] = {
      {request_message("PING QMGR", "REPLY"),
       "Audit: command run: the queue manager itself: \"PING QMGR\": "
       "KX0001I"},
      {request_message("DEFINE QLOCAL(", "REPLY"),
       "Audit: command failed to parse: the queue manager itself: \"DEFINE "
       "QLOCAL(\": KX0107E"},
      {undecodable,
       "Audit: command failed to parse: the queue manager itself: (no "
       "command): KX0307E Command 99 is not supported: the command server "
       "takes 38 (escape)."},
      {unformatted,
       "Audit: command failed to parse: the queue manager itself: (no "
       "command): KX0301E Request format is 'KX.ADMIN', not 'KXADMIN '."},
      {request_message("PING QMGR", "NO.SUCH.REPLY"),
       "Audit: request dead-lettered: the queue manager itself: \"PING "
       "QMGR\": reason 2085"},
      {request_message(forged, "REPLY"),
       "Audit: command failed to parse: the queue manager itself: "
       "\"DEFINE QLOCAL(\\\"X\\\")\\r\\n2027-01-04 12:00:00.000 Audit: "
       "command run: user boss (role admin), peer local pid 1 uid 0: "
       "\\\"DELETE QLOCAL(Y)\\\": KX0013I\\\\\": KX0"},
  };
  for (const Case& c : cases) {
    // Audit lines add up over the cases, so the count before is needed to show that this request
    // added exactly one, however many line ends its text holds.
    const size_t before = core.audit_lines().size();
    submit(c.request);
    serve(core.qm());
    const std::vector<std::string> audit = core.audit_lines();
    ASSERT_EQ(audit.size(), before + 1) << c.line;
    const std::string& line = audit.back();
    EXPECT_EQ(line.substr(0, c.line.size()), c.line);
    // Looks at the whole line, not just the prefix compared above, so a raw line end after it is
    // caught as well.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  // Nothing the forged text named was done.
  EXPECT_EQ(execute("DISPLAY QLOCAL(X)", core.qm()).lines[0].substr(0, 7),
            "KX0201E");
  core.take_all("REPLY");
  core.take_all(kDeadLetterQueue);
}

}  // namespace
}  // namespace kx::command
