// Client credentials from the environment and from a private file, on real
// files in a scratch directory.
#include "security/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kx::security {
namespace {

// Gives each test its own scratch directory, removed afterwards, so files and modes set by one
// test cannot affect another.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the name has to be a writable array and is
    // copied to dir_ only after the call.
    char name[] = "/tmp/kx-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // The stream is a temporary, so the text is flushed and the file closed before chmod runs. The
  // explicit chmod gives exactly the requested mode, which creation alone would not, because the
  // umask takes bits away.
  std::string write(const std::string& name, const std::string& text,
                    mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // Looks for host:port with the file at `path` and no variables set.
  Status look(const std::string& path, std::string_view host, int port,
              Credentials* out, bool* found, const char* user = nullptr) {
    CredentialSources sources;
    sources.file = path.c_str();
    sources.user = user;
    return find_credentials(sources, host, port, out, found);
  }

  std::string dir_;
};

// The file holds a matching entry throughout, so a row that fails shows that a bad variable is
// reported and not passed over in favour of the file. Only the last row, with neither variable
// set, reaches the user "filed".
TEST_F(CredentialsTest, VariablesComeFirst) {
  std::string file = write("c", "localhost:1414 filed secret-from-file\n");
  struct Case {
    const char* user;
    const char* password;
    bool ok, found;
    const char* want_user;
    // An empty text is found in any status, so the rows that succeed pass this check without a
    // message.
    const char* error;
  } cases[] = {
      {"envuser", "from env", true, true, "envuser", ""},
      {nullptr, "from env", false, false, "", "KXPASSWORD is set but KXUSER"},
      {"bad user", "from env", false, false, "", "KXUSER is not"},
      {"envuser", "bad\npassword", false, false, "",
       "KXPASSWORD: the password"},
      {"envuser", "", false, false, "", "KXPASSWORD: the password is empty"},
      {nullptr, nullptr, true, true, "filed", ""},
  };
  for (const Case& c : cases) {
    CredentialSources sources;
    sources.user = c.user;
    sources.password = c.password;
    sources.file = file.c_str();
    Credentials out;
    // Starts as true so that the rows expecting false prove the call wrote it.
    bool found = true;
    Status st = find_credentials(sources, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.ok(), c.ok) << st.text();
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(out.user, c.want_user);
    EXPECT_NE(st.text().find(c.error), std::string::npos) << st.text();
    // An error must not repeat the password. Null cannot be searched for, and an empty password
    // would be found in every text, so both are left out.
    if (c.password != nullptr && c.password[0] != '\0') {
      EXPECT_EQ(st.text().find(c.password), std::string::npos);
    }
  }
  // With both variables set, no file is needed and any host and port will do. The origin then
  // names the variables instead of a file and line.
  CredentialSources both;
  both.user = "envuser";
  both.password = "from env";
  Credentials out;
  bool found = false;
  ASSERT_TRUE(find_credentials(both, "anywhere", 9, &out, &found).ok());
  EXPECT_EQ(out.password.view(), "from env");
  EXPECT_EQ(out.origin, "KXUSER and KXPASSWORD");
}

TEST_F(CredentialsTest, FileLinesAreMatchedByHostPortAndUser) {
  std::string path = write("c",
                           "# queue managers I administer\n"
                           "\n"
                           "   \t\n"
                           "  # an indented comment\n"
                           "qm1.example.org:1414 alice correct horse staple  \n"
                           "QM1.example.org:1414 bob bobs-password\n"
                           "qm1.example.org:1415 carol carols\r\n"
                           "[::1]:1414\tdave\t\tdaves\n"
                           "127.0.0.1:1414 erin erins");
  struct Case {
    const char* host;
    int port;
    const char* kxuser;
    const char* user;  // "" when none is found
    const char* password;
    int line;
  } cases[] = {
      {"qm1.example.org", 1414, nullptr, "alice", "correct horse staple", 5},
      {"Qm1.Example.ORG", 1414, nullptr, "alice", "correct horse staple", 5},
      {"qm1.example.org", 1414, "bob", "bob", "bobs-password", 6},
      {"qm1.example.org", 1415, nullptr, "carol", "carols", 7},
      {"::1", 1414, nullptr, "dave", "daves", 8},
      {"127.0.0.1", 1414, nullptr, "erin", "erins", 9},
      {"qm1.example.org", 1416, nullptr, "", "", 0},
      {"qm1.example.org", 1414, "zoe", "", "", 0},
      {"qm2.example.org", 1414, nullptr, "", "", 0},
  };
  for (const Case& c : cases) {
    Credentials out;
    bool found = false;
    Status st = look(path, c.host, c.port, &out, &found, c.kxuser);
    // Finding no matching line is not an error: the status is good and only the found flag tells.
    ASSERT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(found, c.user[0] != '\0') << c.host << ":" << c.port;
    EXPECT_EQ(out.user, c.user);
    EXPECT_EQ(out.password.view(), c.password);
    if (found) {
      EXPECT_EQ(out.origin, path + " line " + std::to_string(c.line));
    }
  }
}

// The bad line comes third, after a comment and a good entry for another host, so the expected
// number shows that lines are counted from 1 and comments included. Ports 0 and 65536 lie just
// outside the accepted range, and "[::1" lacks its closing bracket.
TEST_F(CredentialsTest, MalformedLinesAreRefusedByNumberWithoutTheirText) {
  struct Case {
    // The literal with the control character is split in two because a hex escape would otherwise
    // take the digits 22 as part of itself.
    const char* line;
    const char* error;
  } cases[] = {
      {"localhost:1414 alice", "is not \"host:port user password\""},
      {"localhost alice hunter22", "is not \"host:port user password\""},
      {"localhost:0 alice hunter22", "is not \"host:port user password\""},
      {"localhost:65536 alice hunter22", "is not \"host:port user password\""},
      {"localhost:14x4 alice hunter22", "is not \"host:port user password\""},
      {":1414 alice hunter22", "is not \"host:port user password\""},
      {"[::1:1414 alice hunter22", "is not \"host:port user password\""},
      {"localhost:1414 al/ice hunter22", "the user name is not"},
      {"localhost:1414 alice hunter\x01"
       "22",
       "control character"},
  };
  for (const Case& c : cases) {
    std::string path =
        write("c", std::string("# first\nother:1 ok fine\n") + c.line + "\n");
    Credentials out;
    bool found = true;
    Status st = look(path, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << c.line;
    EXPECT_FALSE(found);
    EXPECT_NE(st.text().find(path + " line 3"), std::string::npos) << st.text();
    EXPECT_NE(st.text().find(c.error), std::string::npos) << st.text();
    // Each password in the table contains this word, so the message may name the path and line but
    // must not quote the line.
    EXPECT_EQ(st.text().find("hunter"), std::string::npos) << st.text();
  }
}

// What the owner may do is free to vary, so 0400 and 0700 pass like 0600. A single read, write or
// execute bit for the group, or a read or write bit for others, is enough to refuse the file.
TEST_F(CredentialsTest, OnlyAPrivateFileOfTheUserIsRead) {
  const std::string line = "localhost:1414 alice hunter22\n";
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {
      {0600, true},  {0400, true},  {0700, true},  {0640, false}, {0604, false},
      {0620, false}, {0602, false}, {0610, false}, {0644, false},
  };
  for (const Case& c : cases) {
    std::string path = write("c", line, c.mode);
    Credentials out;
    bool found = false;
    Status st = look(path, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.ok(), c.ok) << std::oct << c.mode;
    EXPECT_EQ(found, c.ok);
    if (!c.ok) {
      char mode[8];
      // Four octal digits with a leading zero, as the message prints them: 0640 for the fourth
      // row.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(st.text().find(path + " has mode " + mode), std::string::npos)
          << st.text();
      EXPECT_NE(st.text().find("chmod 600"), std::string::npos);
    }
  }
}

TEST_F(CredentialsTest, FilesOfOthersAndNonFilesAreRefused) {
  std::string owned = write("owned", "localhost:1414 alice hunter22\n");
  if (geteuid() == 0) {
    // Root can give a file away; the check must not let root read a file
    // that another account planted for it either.
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  }
  // A plain open for reading would wait here for a writer that never comes, so this row also shows
  // that the lookup returns.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit. The content is a single comment line, so its size is the only ground
  // for refusing it.
  std::string big = write("big", std::string(kMaxCredentialsFileSize + 1, '#'));
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {dir_, "is not a regular file"},
      {fifo, "is not a regular file"},
      {big, "is longer than 65536 bytes"},
      {dir_ + "/absent", "cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    Credentials out;
    bool found = true;
    Status st = look(c.path, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << c.path;
    // The whole message is compared, so nothing from the file can appear in it.
    EXPECT_EQ(st.text(), "credentials file " + c.path + " " + c.error);
    EXPECT_FALSE(found);
  }
  // Runs only as root, since only then was the file given away above. Its mode is still 0600,
  // which leaves the owner as the only reason to refuse it.
  if (geteuid() == 0) {
    Credentials out;
    bool found = true;
    Status st = look(owned, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.text(), "credentials file " + owned +
                             " belongs to uid 65534, not to this user (uid 0)");
  }
}

// With only the home directory given, the path is derived from it, and a missing file means no
// credentials rather than an error. A file named explicitly is treated differently: the test above
// expects an error when it is absent.
TEST_F(CredentialsTest, TheDefaultFileMayBeAbsent) {
  CredentialSources sources;
  sources.home = dir_.c_str();
  EXPECT_EQ(credentials_file(sources), dir_ + "/.kx/credentials");
  Credentials out;
  bool found = true;
  EXPECT_TRUE(find_credentials(sources, "localhost", 1414, &out, &found).ok());
  EXPECT_FALSE(found);

  // The directory has to exist before write can create the file inside it.
  ASSERT_EQ(mkdir((dir_ + "/.kx").c_str(), 0700), 0);
  // Once the default file exists it must pass the same mode check as a named one, so 0644 is
  // refused.
  write(".kx/credentials", "localhost:1414 alice hunter22\n", 0644);
  Status st = find_credentials(sources, "localhost", 1414, &out, &found);
  EXPECT_NE(st.text().find(dir_ + "/.kx/credentials has mode 0644"),
            std::string::npos)
      << st.text();
  // Only the mode changes between the two lookups, so the entry now found was held back by the
  // mode alone.
  ASSERT_EQ(chmod((dir_ + "/.kx/credentials").c_str(), 0600), 0);
  ASSERT_TRUE(find_credentials(sources, "localhost", 1414, &out, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(out.user, "alice");
}

}  // namespace
}  // namespace kx::security
