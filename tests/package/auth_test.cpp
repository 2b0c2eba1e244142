// Credentials of the client build against a real queue manager over
// loopback TCP: the package (ZEPHCLC, run by the real regina) and
// `kxsc -c` present what libkxclient finds, from KXUSER and KXPASSWORD or
// from a credentials file, and the queue manager lets in only one of its
// users with the right password; every other gets the result string of a
// KXCONN refused with 2035. None of the passwords may then be found in any
// file under KX_HOME (the store, the log, the key) or in what the programs
// printed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "kx_fixture.h"
#include "qmgr_log.h"
#include "rexx_check_argv.h"
#include "run_program.h"

namespace {

constexpr char kQm[] = "TESTQM";
// Passwords of the users made here; "guess" is nobody's.
constexpr char kAlicePassword[] = "alice's pass phrase 7";
constexpr char kGonePassword[] = "gone-but-not-forgotten";
constexpr char kGuess[] = "a guess at the password";

std::string g_dir;  // the credentials files

int run(const std::vector<std::string>& argv,
        const std::vector<std::string>& environment, std::string* output) {
  zeph::test::ProgramRun program;
  program.argv = argv;
  program.settings = environment;
  return zeph::test::run_program(program, output);
}

using kx::test::qmgr_log_path;
using kx::test::read_file;

// Every regular file under `dir`, recursively.
void files_under(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) files_under(path, out);
    if (S_ISREG(st.st_mode)) out->push_back(path);
  }
  ::closedir(d);
}

// A credentials file of mode 0600 with one line for the queue manager.
std::string credentials_file(const std::string& name, int port,
                             const std::string& user,
                             const std::string& password) {
  const std::string path = g_dir + "/" + name;
  std::ofstream(path) << "# made by the test\n127.0.0.1:" << port << " " << user
                      << " " << password << "\n";
  ::chmod(path.c_str(), 0600);
  return path;
}

// A REXX program of tests/package/rexx run by regina with the client build;
// 0 when its output is the expected file's.
int rexx(const std::string& script, const std::string& expected,
         const std::vector<std::string>& settings, std::string* output) {
  zeph::test::RexxCheck check;
  check.script = script;
  check.expected = expected;
  check.argument = "connect";
  return run(zeph::test::rexx_check_argv(check), settings, output);
}

int kxsc_ping(const std::vector<std::string>& settings, std::string* output) {
  return run({"/bin/sh", "-c",
              "echo 'PING QMGR' | '" ZEPH_KXSC_PATH "' -c " + std::string(kQm)},
             settings, output);
}

struct Case {
  const char* name;
  const char* user;      // nullptr: no credentials at all
  const char* password;  // for that user
  bool admitted;
  const char* kxsc;  // part of what kxsc -c says
};

const Case kCases[] = {
    {"none", nullptr, nullptr, false, "no credentials for 127.0.0.1:"},
    {"unknown user", "mallory", kGuess, false, "refused user 'mallory' (from "},
    {"wrong password", "alice", kGuess, false, "refused user 'alice' (from "},
    {"right password", "alice", kAlicePassword, true,
     "KX0001I Queue manager TESTQM is running."},
    {"removed user", "gone", kGonePassword, false,
     "refused user 'gone' (from "},
};

class Credentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char name[] = "/tmp/kx-auth-package-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    g_dir = name;
  }
  static void TearDownTestSuite() {
    std::string out;
    EXPECT_EQ(run({"/bin/rm", "-rf", g_dir}, {}, &out), 0);
  }
};

TEST_F(Credentials, OnlyAUserWithItsPasswordConnectsFromEitherSource) {
  kx::test::QueueManagerFixture::Options options;
  options.name = kQm;
  options.set_environment = false;  // this test chooses the credentials
  // Every case fails from this one peer, and a success does not forgive a
  // peer's failures: short delays keep the later cases within the connect
  // timeout (tests/qmgr/auth_test.cpp shows the delays themselves).
  ::setenv("KX_LOGIN_DELAY", "0.05", 1);
  ::setenv("KX_LOGIN_MAX_DELAY", "1", 1);
  kx::test::QueueManagerFixture qm(options);
  ::unsetenv("KX_LOGIN_DELAY");
  ::unsetenv("KX_LOGIN_MAX_DELAY");
  std::string out;
  const std::string alice = std::string(kAlicePassword) + "\n";
  const std::string gone = std::string(kGonePassword) + "\n";
  ASSERT_EQ(
      qm.kxqm({"user", "add", kQm, "alice", "--role", "monitor"}, &out, &alice),
      0)
      << out;
  ASSERT_EQ(
      qm.kxqm({"user", "add", kQm, "gone", "--role", "admin"}, &out, &gone), 0)
      << out;
  ASSERT_EQ(qm.kxqm({"user", "remove", kQm, "gone"}, &out), 0) << out;

  // Whatever this process has is not the client's: only what a case sets,
  // and no credentials file at the default place ($HOME/.kx).
  for (const char* name : {"KXUSER", "KXPASSWORD", "KX_CREDENTIALS"}) {
    ::unsetenv(name);
  }
  const std::vector<std::string> base = {
      "KXSERVER=127.0.0.1:" + std::to_string(qm.port()),
      "ZEPH_QM=" + std::string(kQm), "HOME=" + g_dir};
  std::string printed;
  int file_number = 0;
  for (const Case& c : kCases) {
    for (const bool from_file : {false, true}) {
      if (c.user == nullptr && from_file) continue;
      SCOPED_TRACE(std::string(c.name) +
                   (from_file ? ", from a file" : ", from the environment"));
      std::vector<std::string> settings = base;
      if (c.user != nullptr && from_file) {
        settings.push_back(
            "KX_CREDENTIALS=" +
            credentials_file("credentials" + std::to_string(++file_number),
                             qm.port(), c.user, c.password));
      } else if (c.user != nullptr) {
        settings.push_back(std::string("KXUSER=") + c.user);
        settings.push_back(std::string("KXPASSWORD=") + c.password);
      }
      EXPECT_EQ(rexx(c.admitted ? "ping" : "failures",
                     c.admitted ? "ping" : "failures_auth", settings, &out),
                0)
          << out;
      printed += out;
      const int status = kxsc_ping(settings, &out);
      EXPECT_EQ(status == 0, c.admitted) << out;
      EXPECT_NE(out.find(c.kxsc), std::string::npos) << out;
      printed += out;
      if (!c.admitted) {
        EXPECT_NE(out.find("reason 2035"), std::string::npos) << out;
        // The right password still gets in between the failures: its
        // success clears only its own user's failures from this peer.
        std::vector<std::string> right = base;
        right.push_back("KXUSER=alice");
        right.push_back(std::string("KXPASSWORD=") + kAlicePassword);
        EXPECT_EQ(kxsc_ping(right, &out), 0) << out;
      }
    }
  }

  std::vector<std::string> files;
  files_under(qm.home(), &files);
  ASSERT_FALSE(files.empty());
  for (const char* password : {kAlicePassword, kGonePassword, kGuess}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(printed.find(password), std::string::npos) << printed;
    for (const std::string& path : files) {
      EXPECT_EQ(read_file(path).find(password), std::string::npos) << path;
    }
  }
  // The refusals are in the log, with the peer.
  const std::string log = read_file(qmgr_log_path(qm.home(), kQm));
  EXPECT_NE(log.find("Audit: authentication failed: user alice, peer tcp "
                     "127.0.0.1 port "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Audit: authentication failed: user (none), peer tcp "),
            std::string::npos)
      << log;
}

}  // namespace
