// kxsc's diagnosis of a failed connect when it cannot open a socket of its
// own: it says so, and touches no descriptor that is not its own.
#include "diagnose.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The lowest descriptor number not in use: with the limit set to it, the
// next socket() fails with EMFILE.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(KxscDiagnose, ASocketThatCannotBeMadeIsSaidSoAndClosesNothing) {
  ::setenv("KXSERVER", "127.0.0.1:9", 1);
  // A descriptor whose number is EMFILE's: the fault took errno for a
  // descriptor and closed this one.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(::dup2(pipe_fds[0], EMFILE), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const std::string why =
      kxsc::explain_client_failure("QM1", KXRC_Q_MGR_NOT_AVAILABLE);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(why, "cannot reach 127.0.0.1:9 (from KXSERVER): " +
                     std::string(::strerror(EMFILE)));
  EXPECT_TRUE(is_open(EMFILE));
  ::close(EMFILE);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::unsetenv("KXSERVER");
}

}  // namespace
