// The command function end to end, as a REXX program sees it: each case runs
// a REXX program with the real regina executable, which loads the package by
// name, against a real queue manager started for the case. Where a case
// needs replies that the real command server never sends, a scripted
// responder (tests/package/responder.h) serves a queue that the program's
// parameter stem names as its command queue. The program's output is compared
// line by line with an expected file (tests/rexxcheck/rexx_check.cpp), and
// after every case no dynamic reply queue may be left on the queue manager.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "kx_fixture.h"
#include "responder.h"
#include "rexx_check_argv.h"
#include "run_program.h"

namespace {

struct Case {
  const char* name;      // the program tests/package/rexx/<name>.rexx
  const char* expected;  // the expected output, rexx/<expected>.out
  const char* responder = nullptr;  // script for the responder, if any
  bool seams = false;               // load the test build of the package
  std::vector<std::string> environment = {};
  bool stop_queue_manager = false;  // run with the queue manager stopped
  const char* argument = "";        // the program's argument
  int exit_status = 0;              // the program's expected exit status
  bool memcheck = false;            // run regina under valgrind's memcheck
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.expected;
}

// regina under valgrind's memcheck (tests/package/memcheck_regina.sh), in
// builds without the sanitizers only.
#ifdef ZEPH_MEMCHECK_REGINA
constexpr char kMemcheckRegina[] = ZEPH_MEMCHECK_REGINA;
#else
constexpr char kMemcheckRegina[] = "";
#endif

// The queue the responder serves: a local queue every queue manager has.
constexpr char kResponderQueue[] = "SYSTEM.DEFAULT.LOCAL.QUEUE";

using kx::test::read_file;

// Runs a command with extra environment settings; returns its exit status
// and, in *output, what it wrote to standard output and standard error.
int run(const std::vector<std::string>& argv,
        const std::vector<std::string>& environment, std::string* output) {
  zeph::test::ProgramRun program;
  program.argv = argv;
  program.settings = environment;
  return zeph::test::run_program(program, output);
}

// In a program's argument "@DIR@" stands for the directory of the programs,
// and "@CLIENT@" for the option of the client build that kxcmd.rexx and
// fleet_status.rexx take: "-c" when the
// case runs for ZEPHCL, nothing for ZEPHSV.
std::string program_argument(std::string text, const std::string& prefix) {
  const size_t at = text.find("@DIR@");
  if (at != std::string::npos) text.replace(at, 5, ZEPH_REXX_DIR);
  const size_t client = text.find("@CLIENT@");
  if (client != std::string::npos) {
    text.replace(client, 8, prefix == "ZEPHCL" ? "-c" : "");
  }
  return text;
}

class CommandFunction
    : public ::testing::TestWithParam<std::tuple<Case, const char*>> {};

TEST_P(CommandFunction, AsTheRexxProgramSeesIt) {
  const Case& c = std::get<0>(GetParam());
  const std::string prefix = std::get<1>(GetParam());
  kx::test::QueueManagerFixture::Options options;
  options.name = "TESTQM";
  kx::test::QueueManagerFixture qm(options);

  std::unique_ptr<zeph::testing::Responder> responder;
  if (c.responder != nullptr) {
    responder = std::make_unique<zeph::testing::Responder>(
        qm.name(), kResponderQueue,
        read_file(std::string(ZEPH_REXX_DIR) + "/" + c.responder));
    ASSERT_TRUE(responder->start()) << responder->error();
  }
  if (c.stop_queue_manager) {
    ASSERT_TRUE(qm.stop());
  }

  std::vector<std::string> environment = c.environment;
  environment.push_back("ZEPH_QM=" + qm.name());
  environment.push_back("ZEPH_RESPONDER_QUEUE=" + std::string(kResponderQueue));
  zeph::test::RexxCheck check;
  check.script = c.name;
  check.expected = c.expected;
  check.argument = program_argument(c.argument, prefix);
  check.prefix = prefix;
  check.addons = c.seams ? ZEPH_SEAMS_ADDON_DIR : ZEPH_ADDON_DIR;
  check.interpreter = c.memcheck ? kMemcheckRegina : ZEPH_REGINA_PATH;
  check.options = {"--exit", std::to_string(c.exit_status)};
  const std::vector<std::string> argv = zeph::test::rexx_check_argv(check);
  std::string output;
  const int status = run(argv, environment, &output);
  if (responder) {
    responder->stop();
  }
  EXPECT_EQ(status, 0) << output;

  if (!c.stop_queue_manager) {
    std::string display;
    run({"/bin/sh", "-c",
         "echo 'DISPLAY QUEUE(ZEPH*)' | '" ZEPH_KXSC_PATH "' " + qm.name()},
        {}, &display);
    EXPECT_EQ(display.find("\nQUEUE(ZEPH"), std::string::npos)
        << "dynamic queue left behind:\n"
        << display;
  }
}

// A responder case: the program responder.rexx against <name>.rsp.
Case replies(const char* name, std::vector<std::string> environment = {}) {
  Case c{"responder", name};
  static std::vector<std::string> scripts;
  scripts.push_back(std::string(name) + ".rsp");
  c.responder = strdup(scripts.back().c_str());
  c.environment = std::move(environment);
  return c;
}

Case failure(const char* name, bool stop = false) {
  Case c{"failures", strdup((std::string("failures_") + name).c_str())};
  c.argument = name;
  c.stop_queue_manager = stop;
  return c;
}

Case seam(const char* name, std::string injection) {
  Case c{"seams", strdup((std::string("seams_") + name).c_str())};
  c.seams = true;
  c.environment = {std::move(injection)};
  return c;
}

// One of the samples in samples/ run with `argument`; its output is
// rexx/sample_<expected>.out. Apart from kxcmd.rexx with @CLIENT@, they use
// the server-bindings build.
Case sample(const char* name, const char* expected, const char* argument,
            int exit_status = 0, bool stop = false) {
  Case c{strdup((std::string("../../../samples/") + name).c_str()),
         strdup((std::string("sample_") + expected).c_str())};
  c.argument = argument;
  c.exit_status = exit_status;
  c.stop_queue_manager = stop;
  return c;
}

#ifdef ZEPH_MEMCHECK_REGINA
// A program run by regina under valgrind's memcheck: any error, or memory
// definitely lost, fails it.
Case memcheck(const char* name, const char* argument) {
  Case c{name, name};
  c.argument = argument;
  c.memcheck = true;
  return c;
}
#endif

// monitor.rexx, told which build runs it (as @CLIENT@ tells kxcmd.rexx).
Case monitoring() {
  Case c{"monitor", "monitor"};
  c.argument = "@CLIENT@";
  return c;
}

const Case kCases[] = {
    {"command_args", "command_args"},
    monitoring(),
    {"ping", "ping"},
    {"define_display", "define_display"},
    {"stem_names", "stem_names"},
    {"zero_byte", "zero_byte"},
    {"zero_names", "zero_names"},
    failure("connect", true),
    failure("cq"),
    failure("rq"),
    failure("wait"),
    failure("put"),
    seam("allocation", "ZEPH_TEST_FAIL_ALLOCATION=12"),
    seam("disconnect", "ZEPH_TEST_FAIL_DISCONNECT=2009"),
    replies("three_replies"),
    replies("ints_first"),
    replies("last_no_params"),
    replies("blanks_empty"),
    replies("string_list"),
    replies("two_strings"),
    replies("unknown_type"),
    replies("missing_last", {"ZEPH_TO=300"}),
    replies("too_long"),
    replies("bad_count"),
    replies("bad_strlen"),
    replies("bad_structlen"),
    replies("traced", {"ZEPH_TRACE=COM"}),
    // Each sample on its good path, then against a stopped queue manager,
    // an unknown one and bad input: every failure exits non-zero with one
    // line that says why.
    sample("hello", "hello", ""),
    sample("hello", "hello_usage", "NOSUCH", 1),
    sample("kxcmd", "kxcmd", "@CLIENT@ -m TESTQM PING QMGR"),
    sample("kxcmd", "kxcmd_refused", "@CLIENT@ -m TESTQM DEFINE QLOCAL(", 1),
    sample("kxcmd", "kxcmd_stopped", "@CLIENT@ -m TESTQM PING QMGR", 1, true),
    sample("kxcmd", "kxcmd_unknown", "@CLIENT@ -m NOSUCH PING QMGR", 1),
    sample("kxcmd", "kxcmd_usage", "@CLIENT@ -m TESTQM -t soon PING QMGR", 2),
    sample("define_queues", "define_queues", "@DIR@/sample_commands.txt TESTQM",
           1),
    sample("define_queues", "define_queues_stopped",
           "@DIR@/sample_commands.txt TESTQM", 255, true),
    sample("define_queues", "define_queues_unknown",
           "@DIR@/sample_commands.txt NOSUCH", 255),
    sample("define_queues", "define_queues_missing",
           "@DIR@/no_such_file.txt TESTQM", 255),
    sample("define_queues", "define_queues_directory", "@DIR@ TESTQM", 255),
    sample("queue_depths", "queue_depths", "TESTQM SYSTEM.*"),
    sample("queue_depths", "queue_depths_stopped", "TESTQM", 1, true),
    sample("queue_depths", "queue_depths_unknown", "NOSUCH", 1),
    sample("queue_depths", "queue_depths_refused", "TESTQM APP.(", 1),
    sample("fleet_status", "fleet_status", "@CLIENT@ -d 0 TESTQM"),
    sample("fleet_status", "fleet_status_stopped", "@CLIENT@ TESTQM", 1, true),
    sample("fleet_status", "fleet_status_unknown", "@CLIENT@ TESTQM NOSUCH", 1),
    sample("fleet_status", "fleet_status_usage", "@CLIENT@ -d many TESTQM", 2),
#ifdef ZEPH_MEMCHECK_REGINA
    memcheck("many_calls", "300"),
#endif
};

INSTANTIATE_TEST_SUITE_P(
    Package, CommandFunction,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values("ZEPHCL", "ZEPHSV")),
    [](const auto& test) {
      return std::string(std::get<0>(test.param).expected) + "_" +
             std::get<1>(test.param);
    });

}  // namespace
