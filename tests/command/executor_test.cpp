// Running KXSC commands against a real queue-manager core on a temporary
// store (core_fixture.h): each verb's outcomes, display lines and their
// order.
#include "command/executor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace kx::command {
namespace {

using test::CoreFixture;

// A message line opens with its id, two letters, four digits and a severity letter, so "KX0010I
// QLOCAL(A) created." gives "KX0010I". A response without lines gives an empty string, which
// matches no expected id.
std::string id_of(const Response& r) {
  return r.lines.empty() ? std::string() : r.lines[0].substr(0, 7);
}

// One command and its expected outcome. The steps of a script share one core, so each sees the
// state the earlier ones left and their order matters.
struct Step {
  const char* text;
  const char* id;
  int32_t reason;  // 0 for success; completion code follows from it
};

// Checks with EXPECT, not ASSERT, so a step that goes wrong is reported and the rest still run,
// though on a state they may not expect. Step text is printed with each failure to tell which one
// it was.
void run_script(admin::QueueManager& qm, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    const Response r = execute(step.text, qm);
    EXPECT_EQ(id_of(r), step.id) << step.text << " -> " << r.lines[0];
    EXPECT_EQ(r.reason_code, step.reason) << step.text;
    EXPECT_EQ(r.completion_code, step.reason == 0 ? 0 : 2) << step.text;
  }
}

// Whether `text` has the shape of `form`, where 9 stands for any digit.
bool has_shape(const std::string& text, const std::string& form) {
  // With equal lengths the index below is valid in both strings, and the whole text has to match
  // rather than a prefix of it.
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // isdigit is undefined for a negative char, hence the cast.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i]));
    // Other characters must match literally: "1234-56-78" fits "9999-99-99" but "1234/56/78" fails
    // at index 4. Only the shape counts, so a month of 56 passes.
    if (form[i] == '9' ? !digit : text[i] != form[i]) return false;
  }
  return true;
}

// `line` with the values of the dates and times (CRDATE, CRTIME, ALTDATE,
// ALTTIME, LPUTDATE, ...) replaced by D and T where they have the shape of
// a date (YYYY-MM-DD) or a time (HH.MM.SS): the core stamps them with the
// time of the change.
std::string stamps_masked(std::string line) {
  // The opening parenthesis belongs to each keyword, so the value starts right after the match. No
  // keyword here is contained in another, so a plain find cannot hit the wrong attribute.
  const struct {
    const char* keyword;
    const char* form;
    const char* mask;
  } stamps[] = {
      {"CRDATE(", "9999-99-99", "D"},   {"CRTIME(", "99.99.99", "T"},
      {"ALTDATE(", "9999-99-99", "D"},  {"ALTTIME(", "99.99.99", "T"},
      {"LPUTDATE(", "9999-99-99", "D"}, {"LPUTTIME(", "99.99.99", "T"},
      {"LGETDATE(", "9999-99-99", "D"}, {"LGETTIME(", "99.99.99", "T"},
      {"CONNDATE(", "9999-99-99", "D"}, {"CONNTIME(", "99.99.99", "T"}};
  for (const auto& stamp : stamps) {
    const size_t open = line.find(stamp.keyword);
    if (open == std::string::npos) continue;
    const size_t start = open + std::string(stamp.keyword).size();
    const size_t close = line.find(')', start);
    if (close == std::string::npos) continue;
    // An empty value such as LPUTDATE() has no shape to match and stays as it is, which lets a
    // test tell a queue never put to from one with a stamp. A badly formed stamp stays too and
    // fails the comparison.
    if (has_shape(line.substr(start, close - start), stamp.form)) {
      // This shortens the line, which is harmless because the next keyword is searched for afresh.
      line.replace(start, close - start, stamp.mask);
    }
  }
  return line;
}

// The object line of a display that shows exactly one object, or the
// whole response when it does not.
std::string shown(admin::QueueManager& qm, const std::string& display) {
  const Response r = execute(display, qm);
  // Two lines are the heading and one object.
  if (r.completion_code == 0 && r.lines.size() == 2) return r.lines[1];
  std::string all;
  // The brackets keep an error or a list from being taken for an object line, and a failed
  // comparison then prints the whole response.
  for (const std::string& line : r.lines) all += "[" + line + "]";
  return all;
}

// Only MAXDEPTH is given, so the other attributes must come from the defaults. The line is
// compared whole, which fixes the order of the attributes as well as their values.
TEST(Executor, DefineThenDisplayShowsTheAttributes) {
  CoreFixture core;
  run_script(core.qm(), {{"DEFINE QLOCAL(APP.IN) MAXDEPTH(10)", "KX0010I", 0}});
  const Response r = execute("DISPLAY QLOCAL(APP.*) ALL", core.qm());
  ASSERT_EQ(r.completion_code, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "KX0020I Display of QLOCAL(APP.*): 1 object.");
  EXPECT_EQ(stamps_masked(r.lines[1]),
            "QUEUE(APP.IN) TYPE(QLOCAL) CURDEPTH(0) MAXDEPTH(10) "
            "MAXMSGL(4194304) DEFPRTY(0) DEFPSIST(NO) PUT(ENABLED) "
            "GET(ENABLED) IPPROCS(0) OPPROCS(0) DEFTYPE(PREDEFINED) "
            "DESCR('Default local queue') CRDATE(D) CRTIME(T) ALTDATE(D) "
            "ALTTIME(T)");
}

TEST(Executor, DefineCopiesTheDefaultQueueOrLike) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  // The defaults are altered first so that each value tells where it came from: 77 and 'dflt' can
  // only be from the default local queue, 4 from the default model queue. LIKE with a queue of the
  // other type fails just as it does with a missing one.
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
  const char* const attributes = " MAXDEPTH DEFPRTY DESCR";
  EXPECT_EQ(shown(qm, std::string("DIS QUEUE(A)") + attributes),
            "QUEUE(A) TYPE(QLOCAL) MAXDEPTH(77) DEFPRTY(3) DESCR('dflt')");
  EXPECT_EQ(shown(qm, std::string("DIS QUEUE(M)") + attributes),
            "QUEUE(M) TYPE(QMODEL) MAXDEPTH(5000) DEFPRTY(4) "
            "DESCR('Default model queue')");
  // MAXDEPTH is the command's own 5, DEFPRTY 3 is A's, and 'dflt' reached B from the default queue
  // by way of A.
  EXPECT_EQ(shown(qm, std::string("DIS QUEUE(B)") + attributes),
            "QUEUE(B) TYPE(QLOCAL) MAXDEPTH(5) DEFPRTY(3) DESCR('dflt')");
  // The two failed LIKE commands must not have left a queue C behind.
  EXPECT_EQ(id_of(execute("DIS QUEUE(C)", qm)), "KX0201E");

  // REPLACE starts again from the copy and keeps the queue's messages.
  ASSERT_EQ(core.put("B", "kept"), KXRC_NONE);
  run_script(qm, {{"DEFINE QLOCAL(B) REPLACE DESCR('again')", "KX0011I", 0}});
  // The earlier LIKE(A) is not remembered: MAXDEPTH goes from 5 to 77 and DEFPRTY from 3 to 0,
  // both from the default local queue, while CURDEPTH(1) is the message put before the REPLACE.
  EXPECT_EQ(shown(qm, std::string("DIS QUEUE(B) CURDEPTH") + attributes),
            "QUEUE(B) TYPE(QLOCAL) CURDEPTH(1) MAXDEPTH(77) DEFPRTY(0) "
            "DESCR('again')");
}

TEST(Executor, EveryOutcomeHasItsMessage) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  // The script builds on its own first step, which creates A. It holds each pair side by side:
  // NOREPLACE behaves as when nothing is given, a MAXMSGL of 104857600 is accepted and one more is
  // not, and a missing plain name is an error where the generic NOPE* is a success with no
  // objects.
  run_script(
      qm,
      {
          {"DEFINE QLOCAL(A)", "KX0010I", 0},
          {"DEFINE QLOCAL(A)", "KX0202E", 3102},
          {"DEFINE QLOCAL(A) NOREPLACE", "KX0202E", 3102},
          {"DEFINE QLOCAL(A) REPLACE DESCR('x')", "KX0011I", 0},
          // The name is taken by a queue of the other type: REPLACE would
          // not help, so the message says what the name belongs to.
          {"DEFINE QMODEL(A)", "KX0203E", 3103},
          {"DEFINE QMODEL(A) NOREPLACE", "KX0203E", 3103},
          {"DEFINE QMODEL(A) REPLACE", "KX0203E", 3103},
          {"DEFINE QLOCAL(SYSTEM.DEFAULT.MODEL.QUEUE)", "KX0203E", 3103},
          {"ALTER QMODEL(A) DEFPRTY(1)", "KX0203E", 3103},
          {"ALTER QLOCAL(NOPE) DEFPRTY(1)", "KX0201E", 3101},
          {"ALTER QLOCAL(A) MAXMSGL(104857601)", "KX0211E", 3107},
          {"ALTER QLOCAL(A) MAXMSGL(104857600)", "KX0012I", 0},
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
  // The refusals that follow need a message on A. CLEAR comes last in the group and empties the
  // queue again, so that the next group fails for the open handle and not for messages.
  ASSERT_EQ(core.put("A", "payload"), KXRC_NONE);
  run_script(qm, {
                     {"ALTER QLOCAL(A) MAXDEPTH(0)", "KX0207E", 3107},
                     {"DEFINE QLOCAL(A) REPLACE MAXDEPTH(0)", "KX0207E", 3107},
                     {"DELETE QLOCAL(A)", "KX0205E", 3105},
                     {"DELETE QLOCAL(A) NOPURGE", "KX0205E", 3105},
                     {"CLEAR QLOCAL(A)", "KX0014I", 0},
                 });
  // While a handle is open neither CLEAR nor DELETE goes through, and PURGE does not override
  // that.
  ASSERT_EQ(core.hold_open("A", KXOO_INPUT_SHARED), "A");
  run_script(qm, {
                     {"CLEAR QLOCAL(A)", "KX0204E", 3104},
                     {"DELETE QLOCAL(A) PURGE", "KX0204E", 3104},
                 });
  core.close_all();
  // CLEAR removed the first message, so a new one is needed for PURGE to have something to
  // discard.
  ASSERT_EQ(core.put("A", "payload"), KXRC_NONE);
  run_script(qm, {{"DELETE QLOCAL(A) PURGE", "KX0013I", 0},
                  {"DISPLAY QUEUE(A)", "KX0201E", 3101}});
}

// The scripts compare ids and reason codes; here the text is checked in full. The last message
// names both the type asked for and the type the name really has.
TEST(Executor, ErrorMessagesNameTheObject) {
  CoreFixture core;
  EXPECT_EQ(
      execute("ALTER QLOCAL(MISSING.Q) PUT(DISABLED)", core.qm()).lines[0],
      "KX0201E QLOCAL(MISSING.Q) not found.");
  EXPECT_EQ(
      execute("DELETE QLOCAL(SYSTEM.DEAD.LETTER.QUEUE)", core.qm()).lines[0],
      "KX0206E QLOCAL(SYSTEM.DEAD.LETTER.QUEUE) is a system object and "
      "cannot be deleted.");
  EXPECT_EQ(
      execute("DEFINE QMODEL(SYSTEM.DEAD.LETTER.QUEUE)", core.qm()).lines[0],
      "KX0203E QMODEL(SYSTEM.DEAD.LETTER.QUEUE) is not a model queue: "
      "the name belongs to a local queue.");
}

TEST(Executor, DisplayListsOnceInNameOrderAndFiltersByType) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  // Defined in the order B, C, A, so a display in order of definition would fail. The quote and
  // parentheses in the description would upset a formatter that did not double quotes or a reader
  // that stopped at the first parenthesis.
  run_script(qm, {{"DEFINE QLOCAL(Q.B)", "KX0010I", 0},
                  {"DEFINE QMODEL(Q.C)", "KX0010I", 0},
                  {"DEFINE QLOCAL(Q.A) DESCR('it''s (x)')", "KX0010I", 0}});
  ASSERT_EQ(core.put("Q.B", "payload"), KXRC_NONE);
  // Compared as a difference, since the setup may have listed queues already. A display of several
  // queues must take one list call, not one for each queue.
  const int calls_before = core.list_calls();
  Response r = execute("DIS Q(Q.*)", qm);
  EXPECT_EQ(core.list_calls(), calls_before + 1);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[1], "QUEUE(Q.A) TYPE(QLOCAL) CURDEPTH(0)");
  EXPECT_EQ(r.lines[2], "QUEUE(Q.B) TYPE(QLOCAL) CURDEPTH(1)");
  // A model queue holds no messages, so its line has no CURDEPTH.
  EXPECT_EQ(r.lines[3], "QUEUE(Q.C) TYPE(QMODEL)");

  // The attributes are asked for as DESCR MAXDEPTH and come out as MAXDEPTH DESCR: the display
  // keeps its own order, not the command's.
  r = execute("DIS Q(Q.*) TYPE(QMODEL) DESCR MAXDEPTH", qm);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1],
            "QUEUE(Q.C) TYPE(QMODEL) MAXDEPTH(5000) "
            "DESCR('Default model queue')");

  // The quote is doubled again on output, so the shown text could be given back in a command.
  EXPECT_EQ(shown(qm, "DISPLAY QLOCAL(Q.A) DESCR"),
            "QUEUE(Q.A) TYPE(QLOCAL) DESCR('it''s (x)')");

  ASSERT_EQ(core.hold_open("Q.B", KXOO_OUTPUT), "Q.B");
  r = execute("DISPLAY QSTATUS(Q.*)", qm);
  ASSERT_EQ(r.lines.size(), 3u);
  // Q.C matches the name but is a model queue, so it has no status and the count is 2, not 3.
  EXPECT_EQ(r.lines[0], "KX0021I Display of QSTATUS(Q.*): 2 objects.");
  // The handle held open for output counts in OPPROCS and leaves IPPROCS at 0.
  EXPECT_EQ(r.lines[2],
            "QUEUE(Q.B) TYPE(QLOCAL) CURDEPTH(1) IPPROCS(0) "
            "OPPROCS(1)");
  EXPECT_EQ(shown(qm, "DISPLAY QSTATUS(Q.B) OPPROCS"),
            "QUEUE(Q.B) TYPE(QLOCAL) OPPROCS(1)");
}

TEST(Executor, TemporaryDynamicQueuesAreShownAndGoWithTheirHandle) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  // Opening the model queue creates a queue under the dynamic name, and hold_open returns the name
  // actually opened.
  ASSERT_EQ(core.hold_open("SYSTEM.DEFAULT.MODEL.QUEUE", KXOO_INPUT_EXCLUSIVE,
                           "APP.TEMP"),
            "APP.TEMP");
  EXPECT_EQ(shown(qm, "DISPLAY QUEUE(APP.*) IPPROCS DEFTYPE"),
            "QUEUE(APP.TEMP) TYPE(QLOCAL) IPPROCS(1) DEFTYPE(TEMPDYN)");
  run_script(qm, {{"DELETE QLOCAL(APP.TEMP)", "KX0204E", 3104}});
  core.close_all();
  // No command deleted the queue; closing its handle did, so the name is simply unknown now.
  run_script(qm, {{"DISPLAY QLOCAL(APP.TEMP)", "KX0201E", 3101}});
}

TEST(Executor, QueueManagerCommands) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  core.set_port(1414);
  run_script(qm, {{"ALTER QMGR DESCR('Main')", "KX0015I", 0}});
  Response r = execute("DISPLAY QMGR ALL", qm);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "KX0022I Display of queue manager QM1.");
  EXPECT_EQ(stamps_masked(r.lines[1]),
            "QMNAME(QM1) DESCR('Main') COMMANDQ(SYSTEM.ADMIN.COMMAND.QUEUE) "
            "DEADQ(SYSTEM.DEAD.LETTER.QUEUE) MAXMSGL(104857600) PORT(1414) "
            "CRDATE(D) CRTIME(T) ALTDATE(D) ALTTIME(T)");
  // Asked for as PORT DEADQ and shown the other way round, after QMNAME, which appears without
  // being asked for.
  r = execute("DISPLAY QMGR PORT DEADQ", qm);
  EXPECT_EQ(r.lines[1],
            "QMNAME(QM1) DEADQ(SYSTEM.DEAD.LETTER.QUEUE) "
            "PORT(1414)");
  EXPECT_EQ(execute("PING QMGR", qm).lines,
            std::vector<std::string>{"KX0001I Queue manager QM1 is running."});
}

TEST(Executor, LargeDisplayIsOneLinePerQueue) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  // Starting at 100000 gives every name six digits, so name order equals number order and the
  // first and last lines are known: BULK.100000 and BULK.109999.
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "BULK." + std::to_string(100000 + i);
    ASSERT_EQ(execute("DEFINE QLOCAL(" + name + ")", qm).completion_code, 0);
  }
  const int calls_before = core.list_calls();
  const Response r = execute("DISPLAY QUEUE(BULK.*) ALL", qm);
  EXPECT_EQ(core.list_calls(), calls_before + 1);
  // One heading and 10000 queues.
  ASSERT_EQ(r.lines.size(), 10001u);
  EXPECT_EQ(r.lines[0], "KX0020I Display of QUEUE(BULK.*): 10000 objects.");
  EXPECT_EQ(r.lines[1].rfind("QUEUE(BULK.100000) ", 0), 0u);
  EXPECT_EQ(r.lines[10000].rfind("QUEUE(BULK.109999) ", 0), 0u);
}

TEST(Executor, AFailingQueueManagerGivesAnErrorResponse) {
  // A full name is looked up with find_queue and a generic one with list_queues, so the two cases
  // fail on different paths and must give the same answer.
  const struct {
    CoreFixture::Call call;
    const char* display;
  } cases[] = {{CoreFixture::Call::find_queue, "DISPLAY QLOCAL(A)"},
               {CoreFixture::Call::list_queues, "DISPLAY QLOCAL(A*)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    CoreFixture core;
    // The line break in the message shows that foreign text cannot split a response line: it comes
    // out as a question mark.
    core.throw_on_next(c.call, "store\nbroken");
    const Response r = execute(c.display, core.qm());
    EXPECT_EQ(r.completion_code, 2);
    EXPECT_EQ(r.reason_code, 3110);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0],
              "KX0299E Internal error running the command: store?broken.");
    // Nothing is left behind: the next command runs as usual.
    EXPECT_EQ(id_of(execute("DISPLAY QLOCAL(A*)", core.qm())), "KX0020I");
  }
}

// `line` with the value of each of `keywords` replaced by N where it is a
// whole number: ages and times since a reset depend on the clock.
std::string numbers_masked(std::string line,
                           const std::vector<std::string>& keywords) {
  for (const std::string& keyword : keywords) {
    // The space before the keyword makes it match as a whole word, so AGE would not be found
    // inside MSGAGE. It also means that a keyword at the very start of the line is not found.
    const size_t open = line.find(" " + keyword + "(");
    if (open == std::string::npos) continue;
    // The 2 is for the space and the parenthesis: with " MSGAGE(" found at 10, the value starts at
    // 10 + 6 + 2 = 18.
    const size_t start = open + keyword.size() + 2;
    const size_t close = line.find(')', start);
    if (close == std::string::npos || close == start) continue;
    const std::string value = line.substr(start, close - start);
    // Anything but digits, a minus sign included, stays unmasked and so fails the comparison in
    // the test.
    if (value.find_first_not_of("0123456789") == std::string::npos) {
      line.replace(start, close - start, "N");
    }
  }
  return line;
}

TEST(Executor, QueueStatusShowsAgeLastPutAndGetAndUncommittedWork) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  run_script(qm, {{"DEFINE QLOCAL(A)", "KX0010I", 0}});
  EXPECT_EQ(shown(qm, "DISPLAY QSTATUS(A) ALL"),
            "QUEUE(A) TYPE(QLOCAL) CURDEPTH(0) IPPROCS(0) OPPROCS(0) "
            "MSGAGE(0) LPUTDATE() LPUTTIME() LGETDATE() LGETTIME() UNCOM(NO)");
  // Without attributes the display stays what it always was.
  EXPECT_EQ(shown(qm, "DISPLAY QSTATUS(A)"),
            "QUEUE(A) TYPE(QLOCAL) CURDEPTH(0) IPPROCS(0) OPPROCS(0)");
  ASSERT_EQ(core.put("A", "first"), KXRC_NONE);
  ASSERT_EQ(core.put("A", "second"), KXRC_NONE);
  // Nothing has been taken from the queue yet, so the get stamps must still be empty while the put
  // stamps are filled.
  EXPECT_EQ(
      numbers_masked(stamps_masked(shown(qm, "DIS QS(A) ALL")), {"MSGAGE"}),
      "QUEUE(A) TYPE(QLOCAL) CURDEPTH(2) IPPROCS(0) OPPROCS(0) "
      "MSGAGE(N) LPUTDATE(D) LPUTTIME(T) LGETDATE() LGETTIME() "
      "UNCOM(NO)");
  ASSERT_EQ(core.take_all("A").size(), 2u);
  // MSGAGE is 0 again because no message is left to have an age, while the stamps of the last get
  // outlive the messages.
  EXPECT_EQ(stamps_masked(shown(qm, "DIS QS(A) LGETTIME MSGAGE LGETDATE")),
            "QUEUE(A) TYPE(QLOCAL) MSGAGE(0) LGETDATE(D) LGETTIME(T)");
  // Work of a unit not yet committed is held, and counts in the depth.
  ASSERT_EQ(core.put_uncommitted("A", "pending"), KXRC_NONE);
  EXPECT_EQ(shown(qm, "DIS QS(A) CURDEPTH UNCOM"),
            "QUEUE(A) TYPE(QLOCAL) CURDEPTH(1) UNCOM(YES)");
  core.close_all();  // backs it out
  EXPECT_EQ(shown(qm, "DIS QS(A) CURDEPTH UNCOM"),
            "QUEUE(A) TYPE(QLOCAL) CURDEPTH(0) UNCOM(NO)");
}

// The expected numbers add up so: three puts, three gets, one put and two committed puts make
// ENQCOUNT 3 + 1 + 2 = 6 and DEQCOUNT 3. The depth is then 3, and the put that is backed out lifts
// it to 4 for a moment, which QDPHIGH keeps although ENQCOUNT does not count that put.
TEST(Executor, QueueStatisticsCountUntilReset) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  run_script(qm, {{"DEFINE QLOCAL(A)", "KX0010I", 0},
                  {"DEFINE QLOCAL(B)", "KX0010I", 0}});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(core.put("A", "m"), KXRC_NONE);
  ASSERT_EQ(core.take_all("A").size(), 3u);
  ASSERT_EQ(core.put("A", "m"), KXRC_NONE);
  // A put in a unit of work raises the depth at once, and counts as put
  // only once committed; one backed out is not counted.
  ASSERT_EQ(core.put_uncommitted("A", "u1"), KXRC_NONE);
  ASSERT_EQ(core.put_uncommitted("A", "u2"), KXRC_NONE);
  // The commit has to come before close_all, which would otherwise back out both puts.
  core.commit_all();
  core.close_all();
  ASSERT_EQ(core.put_uncommitted("A", "gone"), KXRC_NONE);
  core.close_all();
  const std::vector<std::string> ages = {"RESETAGE"};
  Response r = execute("DISPLAY QSTATS(*)", qm);
  ASSERT_EQ(r.completion_code, 0);
  // The system queues match * as well, so there are more lines than these; A and B come first by
  // name.
  ASSERT_GE(r.lines.size(), 3u);
  // The first 29 characters end at the colon, leaving out the object count, which depends on how
  // many system queues there are.
  EXPECT_EQ(r.lines[0].substr(0, 29), "KX0023I Display of QSTATS(*):");
  EXPECT_EQ(numbers_masked(r.lines[1], ages),
            "QUEUE(A) TYPE(QLOCAL) ENQCOUNT(6) DEQCOUNT(3) QDPHIGH(4) "
            "RESETAGE(N)");
  EXPECT_EQ(numbers_masked(r.lines[2], ages),
            "QUEUE(B) TYPE(QLOCAL) ENQCOUNT(0) DEQCOUNT(0) QDPHIGH(0) "
            "RESETAGE(N)");
  // The same counts as before: a display does not reset them.
  EXPECT_EQ(shown(qm, "DIS QSTATS(A) QDPHIGH ENQCOUNT"),
            "QUEUE(A) TYPE(QLOCAL) ENQCOUNT(6) QDPHIGH(4)");

  // RESET answers with what was counted up to it, then counts from zero;
  // the highest depth starts again from the depth now.
  r = execute("RESET QSTATS(A)", qm);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "KX0016I QSTATS(A) reset: 1 object.");
  EXPECT_EQ(numbers_masked(r.lines[1], ages),
            "QUEUE(A) TYPE(QLOCAL) ENQCOUNT(6) DEQCOUNT(3) QDPHIGH(4) "
            "RESETAGE(N)");
  // QDPHIGH is 3 and not 0 because the three committed messages are still on the queue.
  EXPECT_EQ(shown(qm, "DIS QSTATS(A) ALL"),
            "QUEUE(A) TYPE(QLOCAL) ENQCOUNT(0) DEQCOUNT(0) QDPHIGH(3) "
            "RESETAGE(0)");
  // As with the other displays, a missing plain name is an error and a generic one that matches
  // nothing succeeds, for RESET too. The model queue has no statistics and counts as not found.
  run_script(qm, {{"DISPLAY QSTATS(NOPE)", "KX0201E", 3101},
                  {"RESET QSTATS(NOPE)", "KX0201E", 3101},
                  {"DISPLAY QSTATS(SYSTEM.KXSC.REPLY.QUEUE)", "KX0201E", 3101},
                  {"DISPLAY QSTATS(NOPE*)", "KX0023I", 0},
                  {"RESET QSTATS(NOPE*)", "KX0016I", 0},
                  {"RESET QSTATS(B*)", "KX0016I", 0}});
  EXPECT_EQ(execute("RESET QSTATS(NOPE)", qm).lines[0],
            "KX0201E QSTATS(NOPE) not found.");
}

TEST(Executor, DisplayConnShowsEachConnectionAndItsQueues) {
  CoreFixture core;
  admin::QueueManager& qm = core.qm();
  run_script(qm, {{"DEFINE QLOCAL(A)", "KX0010I", 0},
                  {"DISPLAY CONN(*)", "KX0024I", 0}});
  // The core's own work does not show up as a connection, so the list starts empty.
  EXPECT_EQ(execute("DISPLAY CONN(*)", qm).lines,
            std::vector<std::string>{"KX0024I Display of CONN(*): 0 objects."});
  ASSERT_EQ(core.hold_open(
                "A", KXOO_INPUT_SHARED | KXOO_BROWSE | KXOO_FAIL_IF_QUIESCING),
            "A");
  // Each hold_open appears as a connection of its own, so this one is number 2.
  ASSERT_EQ(core.hold_open("SYSTEM.DEFAULT.MODEL.QUEUE", KXOO_INPUT_EXCLUSIVE,
                           "APP.TEMP"),
            "APP.TEMP");
  Response r = execute("DISPLAY CONN(*)", qm);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "KX0024I Display of CONN(*): 2 objects.");
  // The open options are listed by name inside the parentheses after the queue, separated by
  // commas.
  EXPECT_EQ(stamps_masked(r.lines[1]),
            "CONN(0000000000000001) USERID('tester') ROLE(admin) "
            "PEER('in process') TRANSPORT(BINDINGS) CONNDATE(D) CONNTIME(T) "
            "APPLTAG('core_fixture') "
            "OPENQ('A(INPUT_SHARED,BROWSE,FAIL_IF_QUIESCING)')");
  // OPENQ gives the dynamic queue that was created, not the model queue named in the open.
  EXPECT_EQ(shown(qm, "DIS CONN(0000000000000002) OPENQ USERID"),
            "CONN(0000000000000002) USERID('tester') "
            "OPENQ('APP.TEMP(INPUT_EXCLUSIVE)')");
  EXPECT_EQ(execute("DISPLAY CONN(00000000000000FF)", qm).lines[0],
            "KX0201E CONN(00000000000000FF) not found.");
  // An id without an asterisk has to be given in full: connection 0000000000000001 exists at this
  // point, yet CONN(1) does not find it.
  run_script(qm, {{"DISPLAY CONN(00000000000000*)", "KX0024I", 0},
                  {"DISPLAY CONN(1)", "KX0201E", 3101}});
  core.close_all();
  EXPECT_EQ(execute("DISPLAY CONN(*) ALL", qm).lines[0],
            "KX0024I Display of CONN(*): 0 objects.");
}

}  // namespace
}  // namespace kx::command
