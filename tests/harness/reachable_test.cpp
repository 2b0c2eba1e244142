// ReachableCopies against real permissions: a program, a file and a
// directory behind a directory only root may enter are run and read by
// another account through their copies; what others reach already is
// used where it is.
#include "reachable.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The exit status of `command` run by sh as `user`, or -1.
int run_as(const passwd& user, const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 ||
        ::setuid(user.pw_uid) != 0) {
      ::_exit(126);
    }
    ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReachableCopies, WhatOthersReachIsUsedWhereItIs) {
  kx::test::ReachableCopies reach;
  EXPECT_EQ(reach.program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(reach.file("/etc/passwd"), "/etc/passwd");
  struct stat st {};
  ASSERT_EQ(::stat(reach.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ReachableCopies, WhatIsBehindAClosedDirectoryIsCopied) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root and the account nobody to run as another";
  }
  char pattern[] = "/tmp/kx-closed.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);  // mode 0700
  const std::string closed = pattern;
  fs::copy_file("/bin/echo", closed + "/echo");
  std::ofstream(closed + "/note") << "read me\n";
  fs::create_directories(closed + "/tree/deeper");
  std::ofstream(closed + "/tree/deeper/leaf") << "leaf\n";
  ASSERT_NE(run_as(*nobody, "test -r " + closed + "/note"), 0);
  {
    kx::test::ReachableCopies reach;
    const std::string echo = reach.program(closed + "/echo");
    const std::string note = reach.file(closed + "/note");
    const std::string tree = reach.directory(closed + "/tree");
    for (const std::string& copy : {echo, note, tree}) {
      EXPECT_EQ(copy.rfind(reach.root() + "/", 0), 0u) << copy;
    }
    EXPECT_EQ(run_as(*nobody, echo + " ok >/dev/null"), 0);
    EXPECT_EQ(run_as(*nobody, "grep -q 'read me' " + note), 0);
    EXPECT_EQ(run_as(*nobody, "grep -q leaf " + tree + "/deeper/leaf"), 0);
    EXPECT_TRUE(kx::test::reachable_by_others(echo, true));
  }
  fs::remove_all(closed);
}

}  // namespace
