// Where queue managers live: the home comes from KX_HOME, HOME or the
// password entry and nowhere else, and a bad queue-manager name never
// becomes a path.
#include "common/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kx::paths {
namespace {

// Sets (or, with nullptr, unsets) one environment variable for a scope.
class Setting {
 public:
  Setting(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    // Copied before the variable is changed, since the pointer from getenv may not outlast setenv
    // or unsetenv.
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Objects for the same variable must end in the reverse order of their creation, as scopes
  // ensure: each puts back what it found, so the last one to go restores the original value.
  ~Setting() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(Paths, HomeComesFromKxHomeThenHome) {
  // Points at a file that does not exist, so a service configuration on the machine running the
  // test cannot decide the home.
  Setting no_service("KX_SYSTEM_CONFIG", "/nonexistent/kx.conf");
  std::string home;
  {
    Setting kx("KX_HOME", "/srv/kx");
    ASSERT_TRUE(kx_home(&home).ok());
    EXPECT_EQ(home, "/srv/kx");
    std::string dir;
    ASSERT_TRUE(qmgr_dir("QM1", &dir).ok());
    // The directory is the home, then qmgrs, then the name.
    EXPECT_EQ(dir, "/srv/kx/qmgrs/QM1");
  }
  Setting kx("KX_HOME", nullptr);
  Setting user_home("HOME", "/tmp");
  ASSERT_TRUE(kx_home(&home).ok());
  EXPECT_EQ(home, "/tmp/.kx");
}

TEST(Paths, NoUsableHomeIsSaidAndNothingFallsBackToTmp) {
  Setting no_service("KX_SYSTEM_CONFIG", "/nonexistent/kx.conf");
  Setting kx("KX_HOME", nullptr);
  // One path is absolute but missing, the other relative; neither may be used, and the error must
  // quote the one that was tried.
  for (const char* bad : {"/nonexistent/home", "relative/home"}) {
    Setting user_home("HOME", bad);
    // A marker value: a call that fails must leave its output as it was.
    std::string home = "unchanged";
    Status s = kx_home(&home);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.reason(), KXRC_Q_MGR_NAME_ERROR);
    EXPECT_NE(s.text().find("no usable home"), std::string::npos) << s.text();
    EXPECT_NE(s.text().find(bad), std::string::npos) << s.text();
    EXPECT_EQ(home, "unchanged");
    std::string name;
    EXPECT_FALSE(default_qmgr(&name).ok());
  }
}

TEST(Paths, OnlyQueueManagerNamesBecomeDirectories) {
  Setting kx("KX_HOME", "/srv/kx");
  // As a path component, \"..\" would climb out of qmgrs, \"a/b\" would add a level and an empty
  // name would give qmgrs itself. KX_HOME is usable here, so the refusal has to come from the
  // name.
  for (const char* bad : {".", "..", "...", "a/b", "", "QM 1"}) {
    std::string dir = "unchanged";
    Status s = qmgr_dir(bad, &dir);
    EXPECT_EQ(s.reason(), KXRC_Q_MGR_NAME_ERROR) << bad;
    EXPECT_EQ(dir, "unchanged") << bad;
  }
}

// The system-wide configuration in a file of the test's own.
class ServiceConfigFile {
 public:
  explicit ServiceConfigFile(const std::string& text) {
    char pattern[] = "/tmp/kx-conf.XXXXXX";
    const int fd = ::mkstemp(pattern);
    // Taken after mkstemp, which replaces the X characters in the array with the name it chose.
    path_ = pattern;
    if (fd >= 0) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      (void)n;
      ::close(fd);
    }
  }
  ~ServiceConfigFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// KX_HOME first; then, for root and the service account, the service's
// home; then the user's own.
TEST(Paths, TheServiceHomeIsRootsAndTheAccountsWithoutKxHome) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  Setting user_home("HOME", "/tmp");
  struct Case {
    // A string and not a pointer, because getpwuid returns storage that a later password lookup
    // may overwrite.
    std::string account;
    const char* kx_home;
    std::string expected;
    HomeSource source;
  };
  // Decides what the second row expects: root gets the service home whatever account is named,
  // while another user falls through to HOME and so to /tmp/.kx.
  const bool root = ::getuid() == 0;
  const std::vector<Case> cases = {
      {me->pw_name, nullptr, "/srv/kxservice", HomeSource::service},
      {"nobody", nullptr, root ? "/srv/kxservice" : "/tmp/.kx",
       root ? HomeSource::service : HomeSource::user},
      {me->pw_name, "/srv/kx", "/srv/kx", HomeSource::kx_home},
  };
  for (const Case& c : cases) {
    // Declared before the setting that names it, so at the end of each round the variable is
    // restored first and the file removed after.
    ServiceConfigFile file(
        "# the service\nhome = /srv/kxservice\naccount = " + c.account + "\n");
    Setting config("KX_SYSTEM_CONFIG", file.path().c_str());
    Setting kx("KX_HOME", c.kx_home);
    HomeChoice choice;
    ASSERT_TRUE(choose_home(&choice).ok()) << c.account;
    EXPECT_EQ(choice.home, c.expected) << c.account;
    EXPECT_EQ(choice.source, c.source) << c.account;
    // The text is checked for this source alone, where it has to name the configuration file that
    // supplied the home.
    if (c.source == HomeSource::service) {
      EXPECT_EQ(source_text(choice),
                "the service home named in " + file.path());
    }
  }
}

TEST(Paths, ABrokenServiceConfigurationIsNamedWithItsLine) {
  ServiceConfigFile file("home = /srv/kx\nacount = kx\n");
  Setting config("KX_SYSTEM_CONFIG", file.path().c_str());
  ServiceConfig read;
  bool found = false;
  Status s = service_config(&read, &found);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.text(), file.path() + " line 2: unknown setting 'acount'");
  // The one line here is valid; what is wrong is the absent account, so the message gives the file
  // without a line number.
  ServiceConfigFile half("home = /srv/kx\n");
  Setting half_config("KX_SYSTEM_CONFIG", half.path().c_str());
  s = service_config(&read, &found);
  EXPECT_EQ(s.text(), half.path() + ": needs both home and account");
  Setting none("KX_SYSTEM_CONFIG", "/nonexistent/kx.conf");
  // A missing configuration file is a normal state: the status is good and found turns false.
  EXPECT_TRUE(service_config(&read, &found).ok());
  EXPECT_FALSE(found);
}

TEST(Paths, FileErrorsNameWhatFailed) {
  // The error number is passed in, so no real failure is needed to produce the message.
  Status s = file_error("cannot open", "/no/such/file", ENOENT);
  EXPECT_EQ(s.reason(), KXRC_UNEXPECTED_ERROR);
  EXPECT_EQ(s.text(), "cannot open /no/such/file: No such file or directory");
  // EACCES gets its own reason and a text with the owner and mode of the path. The expected words
  // hold where the root directory belongs to root with mode 0755.
  Status denied = file_error("cannot open", "/", EACCES);
  EXPECT_EQ(denied.reason(), KXRC_NOT_AUTHORIZED);
  EXPECT_EQ(denied.text(), "permission denied: / (owned by root, mode 0755)");
}

}  // namespace
}  // namespace kx::paths
