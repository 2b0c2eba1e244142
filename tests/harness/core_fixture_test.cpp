// The in-process core of core_fixture.h: restore() puts back what commands
// changed, and the directory goes with the fixture.
#include "core_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command/executor.h"

namespace kx::test {
namespace {

// Returns the response lines alone, so a failing command shows up only in its text. Steps that
// must succeed call command::execute themselves and check completion_code.
std::vector<std::string> run(CoreFixture& core, const std::string& command) {
  return command::execute(command, core.qm()).lines;
}

TEST(CoreFixture, RestorePutsBackWhatCommandsChanged) {
  CoreFixture core;
  run(core, "DEFINE QLOCAL(KEPT) MAXDEPTH(7)");
  run(core, "DEFINE QMODEL(SWAPPED)");
  core.checkpoint();
  const char* const display = "DISPLAY QUEUE(*) ALL";
  // Read after the checkpoint and before the first change: these are the lines that restore() has
  // to bring back.
  const std::vector<std::string> before = run(core, display);
  const std::vector<std::string> description = run(core, "DISPLAY QMGR DESCR");

  // The order matters for SWAPPED: the model queue has to go before a local queue can take its
  // name. restore() then meets an existing name with the wrong type, not just a missing queue.
  for (const char* command :
       {"DEFINE QLOCAL(NEW.Q)", "ALTER QLOCAL(KEPT) MAXDEPTH(8) PUT(DISABLED)",
        "DELETE QMODEL(SWAPPED)", "DEFINE QLOCAL(SWAPPED)",
        "ALTER QLOCAL(SYSTEM.DEFAULT.LOCAL.QUEUE) DESCR('changed')",
        "ALTER QMGR DESCR('changed')"}) {
    ASSERT_EQ(command::execute(command, core.qm()).completion_code, 0)
        << command;
  }
  ASSERT_EQ(core.put("SYSTEM.DEAD.LETTER.QUEUE", "left behind"), KXRC_NONE);
  // This queue did not exist at the checkpoint and is still open when restore() runs.
  ASSERT_NE(core.hold_open("SYSTEM.DEFAULT.MODEL.QUEUE", KXOO_INPUT_EXCLUSIVE,
                           "TEMP.Q"),
            "");
  core.qm().log("a line");

  ASSERT_TRUE(core.restore());
  // Created and altered stamps of the queues made again may differ.
  const auto names_and_attributes = [](std::vector<std::string> lines) {
    // On a line without the stamp, find gives npos and substr keeps the whole line.
    for (std::string& line : lines) line = line.substr(0, line.find(" CRDATE"));
    return lines;
  };
  EXPECT_EQ(names_and_attributes(run(core, display)),
            names_and_attributes(before));
  EXPECT_EQ(run(core, "DISPLAY QMGR DESCR"), description);
  EXPECT_TRUE(core.take_all("SYSTEM.DEAD.LETTER.QUEUE").empty());
  EXPECT_TRUE(core.log_lines().empty());
}

TEST(CoreFixture, RestoreStartsAgainWhereTheCoreRefusesToUndo) {
  CoreFixture core;
  run(core, "DEFINE QLOCAL(KEPT) MAXDEPTH(7)");
  core.checkpoint();
  // A copy, because the reference from directory() does not outlive the restart that restore()
  // makes here.
  const std::string first_directory = core.directory();
  // A SYSTEM.* queue cannot be deleted, by the fixture either.
  ASSERT_EQ(
      command::execute("DEFINE QLOCAL(SYSTEM.NEW)", core.qm()).completion_code,
      0);
  ASSERT_TRUE(core.restore());
  // A new directory shows that restore() took the restart path and did not undo the changes in
  // place.
  EXPECT_NE(core.directory(), first_directory);
  EXPECT_FALSE(std::filesystem::exists(first_directory));
  EXPECT_EQ(run(core, "DISPLAY QUEUE(SYSTEM.NEW)").at(0),
            "KX0201E QUEUE(SYSTEM.NEW) not found.");
  EXPECT_EQ(
      run(core, "DISPLAY QUEUE(KEPT) MAXDEPTH"),
      (std::vector<std::string>{"KX0020I Display of QUEUE(KEPT): 1 object.",
                                "QUEUE(KEPT) TYPE(QLOCAL) MAXDEPTH(7)"}));
}

TEST(CoreFixture, TheDirectoryGoesWithTheFixture) {
  std::string directory;
  {
    CoreFixture core;
    run(core, "DEFINE QLOCAL(A)");
    directory = core.directory();
    // Checked while the fixture lives, so that the absence below means removal and not a store
    // that was never there.
    EXPECT_TRUE(std::filesystem::exists(directory + "/qmgr.db"));
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace
}  // namespace kx::test
