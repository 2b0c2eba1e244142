// Two calls of the command function in one regina process use one
// transport: the library keeps it after the first call's KXDISC for the
// second's KXCONN, and closes it when the interpreter exits. Seen from the
// queue manager's side, by the sockets its process holds beyond its
// listeners; the program (rexx/calls_on_cue.rexx) calls when told to on
// its standard input, so the test looks between two calls.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "cued_interpreter.h"
#include "kx_fixture.h"

namespace {

using zeph::testing::Interpreter;
using zeph::testing::program_for;
using zeph::testing::sockets_of;
using zeph::testing::without;

using Clock = std::chrono::steady_clock;

class KeptTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(KeptTransport, TwoCallsOfOneInterpreterUseOneTransport) {
  const std::string prefix = GetParam();
  kx::test::QueueManagerFixture qm;
  const std::set<std::string> listeners = sockets_of(qm.pid());
  const std::string ok = "0 0 0 " + prefix + "C OK";
  {
    Interpreter regina(program_for(prefix, qm.home()), qm.name());
    ASSERT_EQ(regina.call(), ok);
    const std::set<std::string> first =
        without(sockets_of(qm.pid()), listeners);
    EXPECT_EQ(first.size(), 1u) << "the transport kept after the call";
    ASSERT_EQ(regina.call(), ok);
    EXPECT_EQ(without(sockets_of(qm.pid()), listeners), first);
    EXPECT_EQ(regina.end(), 0);
  }
  // The interpreter's exit closed it.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!without(sockets_of(qm.pid()), listeners).empty() &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(without(sockets_of(qm.pid()), listeners).empty());
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, KeptTransport,
                         ::testing::Values("ZEPHCL", "ZEPHSV"));

}  // namespace
