// Where queue managers live: the home comes from KX_HOME, HOME or the
// password entry and nowhere else, and a bad queue-manager name never
// becomes a path.
#include "common/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace kx::paths {
namespace {

// Sets (or, with nullptr, unsets) one environment variable for a scope.
class Setting {
 public:
  // Remembers the old value before changing it. A variable that was absent is told apart from an
  // empty one by had_, so the destructor can restore either state.
  Setting(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    // The text is copied because a later setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Setting() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(Paths, HomeComesFromKxHomeThenHome) {
  std::string home;
  {
    // The inner block ends this setting before KX_HOME is unset below, so the second half sees
    // HOME alone.
    Setting kx("KX_HOME", "/srv/kx");
    ASSERT_TRUE(kx_home(&home).ok());
    EXPECT_EQ(home, "/srv/kx");
    std::string dir;
    ASSERT_TRUE(qmgr_dir("QM1", &dir).ok());
    EXPECT_EQ(dir, "/srv/kx/qmgrs/QM1");
  }
  Setting kx("KX_HOME", nullptr);
  Setting user_home("HOME", "/tmp");
  ASSERT_TRUE(kx_home(&home).ok());
  EXPECT_EQ(home, "/tmp/.kx");
}

TEST(Paths, NoUsableHomeIsSaidAndNothingFallsBackToTmp) {
  Setting kx("KX_HOME", nullptr);
  for (const char* bad : {"/nonexistent/home", "relative/home"}) {
    Setting user_home("HOME", bad);
    // A marker value, which shows further down that a failed call leaves its output as it was.
    std::string home = "unchanged";
    Status s = kx_home(&home);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.reason(), KXRC_Q_MGR_NAME_ERROR);
    EXPECT_NE(s.text().find("no usable home"), std::string::npos) << s.text();
    EXPECT_NE(s.text().find(bad), std::string::npos) << s.text();
    EXPECT_EQ(home, "unchanged");
    std::string name;
    // Finding the default queue manager depends on the home as well, so it fails with it.
    EXPECT_FALSE(default_qmgr(&name).ok());
  }
}

TEST(Paths, OnlyQueueManagerNamesBecomeDirectories) {
  Setting kx("KX_HOME", "/srv/kx");
  for (const char* bad : {".", "..", "...", "a/b", "", "QM 1"}) {
    std::string dir = "unchanged";
    Status s = qmgr_dir(bad, &dir);
    EXPECT_EQ(s.reason(), KXRC_Q_MGR_NAME_ERROR) << bad;
    EXPECT_EQ(dir, "unchanged") << bad;
  }
}

TEST(Paths, FileErrorsNameWhatFailed) {
  // The error number is passed in, so no real failure has to be provoked.
  Status s = file_error("cannot open", "/no/such/file", ENOENT);
  EXPECT_EQ(s.reason(), KXRC_UNEXPECTED_ERROR);
  EXPECT_EQ(s.text(), "cannot open /no/such/file: No such file or directory");
  // For EACCES the text describes the path itself, so this check needs a root directory owned by
  // root with mode 0755.
  Status denied = file_error("cannot open", "/", EACCES);
  EXPECT_EQ(denied.reason(), KXRC_NOT_AUTHORIZED);
  EXPECT_EQ(denied.text(), "permission denied: / (owned by root, mode 0755)");
}

}  // namespace
}  // namespace kx::paths
