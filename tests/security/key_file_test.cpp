// The queue manager's key file, on real files.
#include "security/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kx::security {
namespace {

// Each test gets a directory of its own, so a key made by one test can't be found by the next.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the six X characters, so this must be a writable array,
    // and dir_ is set only after the call.
    char name[] = "/tmp/kx-keyfile-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(KeyFileTest, MadeOnceThenTheSameOnEveryLoad) {
  const std::string path = dir_ + "/unknown-user.key";
  Secret first;
  ASSERT_TRUE(load_or_create_key(path, 32, &first).ok());
  EXPECT_EQ(first.size(), 32u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  Secret again;
  // The first call had to create the file; this one has to read it. Making a fresh key on each
  // call would fail the comparison below.
  ASSERT_TRUE(load_or_create_key(path, 32, &again).ok());
  EXPECT_EQ(again.view(), first.view());
  // Another file gets another key.
  Secret other;
  ASSERT_TRUE(load_or_create_key(dir_ + "/other.key", 32, &other).ok());
  EXPECT_NE(other.view(), first.view());
}

TEST_F(KeyFileTest, ProcessesMakingItAtOnceAgree) {
  const std::string path = dir_ + "/race.key";
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Secret key;
      // _exit keeps the child from running the parent's exit handlers or flushing its copied
      // buffers. The status is all it reports: 0 for a key, 1 for a refusal.
      _exit(load_or_create_key(path, 32, &key).ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The children's statuses only say that each one got a key. This load shows that the file they
  // left is accepted too.
  Secret key;
  ASSERT_TRUE(load_or_create_key(path, 32, &key).ok());
  // grep exits with 0 when some name contains .new. and so a nonzero status is the passing result.
  // The -a makes ls list names that begin with a dot.
  std::string command = "ls -a '" + dir_ + "' | grep -q '[.]new[.]'";
  EXPECT_NE(std::system(command.c_str()), 0) << "a temporary file was left";
}

TEST_F(KeyFileTest, RefusedFilesAreNamedAndLeftAlone) {
  auto write_file = [&](const std::string& name, const std::string& bytes,
                        mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    // The stream creates the file under the process's umask, so the mode is set explicitly
    // afterwards.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string good(32, 'k');
  std::string open_mode = write_file("open", good, 0640);
  std::string short_file = write_file("short", "k", 0600);
  std::string target = write_file("target", good, 0600);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string directory = dir_ + "/dir";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {open_mode,
       "has mode 0640: group or others may use it; it must be "
       "0600"},
      {short_file, "holds 1 bytes, not 32"},
      {link, "is a symbolic link"},
      {directory, "is not a regular file"},
  };
  // Giving a file to another uid takes root, so the ownership case runs only then.
  if (geteuid() == 0) {
    std::string theirs = write_file("theirs", good, 0600);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    Secret key;
    Status st = load_or_create_key(theirs, 32, &key);
    EXPECT_EQ(st.text(), "key file " + theirs +
                             " belongs to uid 65534, not to this user (uid 0)");
  }
  for (const Case& c : cases) {
    // The key starts out filled, so the emptiness check below proves that a failed load clears it.
    Secret key("stale");
    Status st = load_or_create_key(c.path, 32, &key);
    EXPECT_EQ(st.reason(), KXRC_UNEXPECTED_ERROR);
    EXPECT_EQ(st.text(), "key file " + c.path + " " + c.text);
    EXPECT_TRUE(key.empty());
  }
  struct stat st;
  ASSERT_EQ(stat(short_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);  // not replaced by a new key
}

}  // namespace
}  // namespace kx::security
