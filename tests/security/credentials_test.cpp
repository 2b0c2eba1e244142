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

#include "security/known_servers.h"

namespace kx::security {
namespace {

// Runs the credential search and the known-servers store against real files, so that modes, owners
// and file types are the ones the system reports. Each test has its own scratch directory, made
// before it and removed after it, and write() puts files there with an exact mode. The credential
// tests fill a CredentialSources and pass it to find_credentials, which answers with a status, a
// found flag and the credentials. The known-servers tests go round a loop instead:
// remember_parameters appends a line, find_known_parameters reads it back, and compare_with_known
// judges new values against it.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/kx-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // The removal is recursive because some tests leave a .kx directory or a fifo behind.
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Creates or replaces a file in the scratch directory and returns its full path. The mode is set
  // with chmod afterwards because the umask can clear bits of a mode given at creation, and the
  // refusal tests need modes such as 0644 exactly. A directory within the name has to exist
  // already.
  std::string write(const std::string& name, const std::string& text,
                    mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before
    // its mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // Looks for host:port with the file at `path` and no variables set.
  Status look(const std::string& path, std::string_view host, int port,
              Credentials* out, bool* found, const char* user = nullptr) {
    // A user without a password is not a complete pair, so it does not replace the file: it
    // narrows the search to that user's lines.
    CredentialSources sources;
    sources.file = path.c_str();
    sources.user = user;
    return find_credentials(sources, host, port, out, found);
  }

  std::string dir_;
};

// A password that is set commits the search to the variables. If it is bad, or its user is missing
// or bad, the result is an error and not the file's line, even though that line matches
// localhost:1414. An empty password counts as set and is refused; the file answers in the row
// where both variables are null.
TEST_F(CredentialsTest, VariablesComeFirst) {
  std::string file = write("c", "localhost:1414 filed secret-from-file\n");
  struct Case {
    const char* user;
    const char* password;
    bool ok, found;
    const char* want_user;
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
    // Starts as true so that the rows expecting false also show that a refusal clears it.
    bool found = true;
    Status st = find_credentials(sources, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.ok(), c.ok) << st.text();
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(out.user, c.want_user);
    EXPECT_NE(st.text().find(c.error), std::string::npos) << st.text();
    // A message may name the variable but must not repeat its value. An empty password is left out
    // because an empty string is found in every text.
    if (c.password != nullptr && c.password[0] != '\0') {
      EXPECT_EQ(st.text().find(c.password), std::string::npos);
    }
  }
  CredentialSources both;
  both.user = "envuser";
  both.password = "from env";
  Credentials out;
  bool found = false;
  // No file is named here, and the host and port are arbitrary: the pair from the variables is not
  // tied to an address.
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
    // Finding no line is a success with empty credentials, not an error, so the last three rows
    // have to pass this too.
    ASSERT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(found, c.user[0] != '\0') << c.host << ":" << c.port;
    EXPECT_EQ(out.user, c.user);
    EXPECT_EQ(out.password.view(), c.password);
    if (found) {
      EXPECT_EQ(out.origin, path + " line " + std::to_string(c.line));
    }
  }
}

TEST_F(CredentialsTest, MalformedLinesAreRefusedByNumberWithoutTheirText) {
  // Ports 0 and 65536 lie just outside the range 1 to 65535. The literal in the last row is split
  // after its control character because a hex escape takes in all the hex digits that follow, and
  // would swallow the 22.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"localhost:1414 alice", "is not \"host:port user password\""},
      // A first field without ':' names a queue manager, which this cannot.
      {"local-host alice hunter22", "the queue-manager name is not"},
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
    // The rows with a password all have this stem in it, so one search shows that the message does
    // not quote the line.
    EXPECT_EQ(st.text().find("hunter"), std::string::npos) << st.text();
  }
}

// The owner's bits are free, but one bit for group or others is enough to refuse the file: 0610
// fails through its 010 alone, though that bit gives neither reading nor writing.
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
    // Keep the text the same in each round. After the 0400 round an owner other than root cannot
    // open the file for writing, but the old content still serves and chmod still works.
    std::string path = write("c", line, c.mode);
    Credentials out;
    bool found = false;
    Status st = look(path, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.ok(), c.ok) << std::oct << c.mode;
    EXPECT_EQ(found, c.ok);
    if (!c.ok) {
      char mode[8];
      // Four octal digits with a leading zero, as the message prints them: 0640 gives "0640".
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(st.text().find(path + " has mode " + mode), std::string::npos)
          << st.text();
      EXPECT_NE(st.text().find("chmod 600"), std::string::npos);
    }
  }
}

// Apart from the file given away by root, each refusal is compared as a whole message. A file
// named explicitly has to exist, so the absent one is an error here, unlike the default file in
// the next test.
TEST_F(CredentialsTest, FilesOfOthersAndNonFilesAreRefused) {
  std::string owned = write("owned", "localhost:1414 alice hunter22\n");
  if (geteuid() == 0) {
    // Root can give a file away; the check must not let root read a file
    // that another account planted for it either.
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  }
  // Opening a fifo for reading normally waits for a writer, and there is none here. The refusal
  // has to come without that wait, or the test hangs.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit, and all of it a single comment line, so nothing but the size can
  // cause the refusal.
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
    EXPECT_EQ(st.text(), "credentials file " + c.path + " " + c.error);
    EXPECT_FALSE(found);
  }
  // Giving a file to uid 65534 needs root, so this case runs only where the chown above was done.
  if (geteuid() == 0) {
    Credentials out;
    bool found = true;
    Status st = look(owned, "localhost", 1414, &out, &found);
    EXPECT_EQ(st.text(), "credentials file " + owned +
                             " belongs to uid 65534, not to this user (uid 0)");
  }
}

// With only a home directory set, the search falls back to .kx/credentials below it. The steps
// build on each other: no file is a success with nothing found, a file with mode 0644 is an error,
// and the same file with mode 0600 is read. Being optional does not exempt the default file from
// the mode check.
TEST_F(CredentialsTest, TheDefaultFileMayBeAbsent) {
  CredentialSources sources;
  sources.home = dir_.c_str();
  EXPECT_EQ(credentials_file(sources), dir_ + "/.kx/credentials");
  Credentials out;
  bool found = true;
  EXPECT_TRUE(find_credentials(sources, "localhost", 1414, &out, &found).ok());
  EXPECT_FALSE(found);

  // The directory has to be made first, since opening an output stream does not create it.
  ASSERT_EQ(mkdir((dir_ + "/.kx").c_str(), 0700), 0);
  write(".kx/credentials", "localhost:1414 alice hunter22\n", 0644);
  Status st = find_credentials(sources, "localhost", 1414, &out, &found);
  EXPECT_NE(st.text().find(dir_ + "/.kx/credentials has mode 0644"),
            std::string::npos)
      << st.text();
  // Only the mode changes between the two searches, so the mode alone explains the refusal before.
  ASSERT_EQ(chmod((dir_ + "/.kx/credentials").c_str(), 0600), 0);
  ASSERT_TRUE(find_credentials(sources, "localhost", 1414, &out, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(out.user, "alice");
}

// A line's options set what the client accepts of that queue manager's
// SCRAM parameters, over what the environment sets for all; the line
// without options reads as before.
TEST_F(CredentialsTest, LineOptionsAndTheEnvironmentSetTheParameterPolicy) {
  // Options stand before the address, in either order, and are not counted among the three fields
  // that follow.
  std::string file =
      write("c",
            "min-iterations=4096 low:1 alice pw one\n"
            "salt-change=accept min-iterations=200000 both:1 bob pw two\n"
            "plain:1 carol pw three\n");
  // With nothing set, the policy is a minimum of 100000 and no change of salt. When the
  // environment gives 5000 and accept, plain takes both values, the first being lower than the
  // default. The line for low keeps its own 4096 against the environment's 5000, so the line wins
  // as such, not the larger number.
  struct Case {
    const char* host;
    const char* env_min;     // KX_SCRAM_MIN_ITERATIONS
    const char* env_change;  // KX_SCRAM_SALT_CHANGE
    const char* user;
    const char* password;
    int min_iterations;
    bool accept;
  } cases[] = {
      {"low", nullptr, nullptr, "alice", "pw one", 4096, false},
      {"both", nullptr, nullptr, "bob", "pw two", 200000, true},
      {"plain", nullptr, nullptr, "carol", "pw three", 100000, false},
      {"plain", "5000", "accept", "carol", "pw three", 5000, true},
      {"low", "5000", "refuse", "alice", "pw one", 4096, false},
  };
  for (const Case& c : cases) {
    CredentialSources sources;
    sources.file = file.c_str();
    sources.min_iterations = c.env_min;
    sources.salt_change = c.env_change;
    Credentials got;
    bool found = false;
    Status st = find_credentials(sources, c.host, 1, &got, &found);
    ASSERT_TRUE(st.ok()) << c.host << ": " << st.text();
    ASSERT_TRUE(found) << c.host;
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password.view(), c.password);
    EXPECT_EQ(got.policy.min_iterations, c.min_iterations) << c.host;
    EXPECT_EQ(got.policy.accept_salt_change, c.accept) << c.host;
  }
  // The variables hold for KXUSER and KXPASSWORD too.
  CredentialSources env;
  env.user = "dave";
  env.password = "pw four";
  // Only the minimum is set, so the salt rule keeps its default of refusing.
  env.min_iterations = "4096";
  Credentials got;
  bool found = false;
  ASSERT_TRUE(find_credentials(env, "any", 1, &got, &found).ok());
  EXPECT_EQ(got.policy.min_iterations, 4096);
  EXPECT_FALSE(got.policy.accept_salt_change);
}

// The option rows fail on the line's own text, such as 4095, one below the lowest count. In the
// fifth row the option is good, but only two fields are left after it. In the last two rows the
// line is good and the environment is not, which still refuses the search instead of falling back
// to a default.
TEST_F(CredentialsTest, BadOptionsAndSettingsAreRefusedByName) {
  struct Case {
    const char* line;
    const char* env_min;
    const char* env_change;
    std::string error;
  } cases[] = {
      {"min-iterations=4095 h:1 u pw", nullptr, nullptr,
       "line 1: min-iterations is not a count of 4096 to 10000000"},
      {"min-iterations=lots h:1 u pw", nullptr, nullptr,
       "line 1: min-iterations is not a count of 4096 to 10000000"},
      {"salt-change=maybe h:1 u pw", nullptr, nullptr,
       "line 1: salt-change is not refuse or accept"},
      {"colour=blue h:1 u pw", nullptr, nullptr,
       "line 1: unknown option (min-iterations=N and "
       "salt-change=refuse|accept are known)"},
      {"min-iterations=4096 h:1 u", nullptr, nullptr,
       "line 1 is not \"host:port user password\""},
      {"h:1 u pw", "1000", nullptr,
       "KX_SCRAM_MIN_ITERATIONS is not a count of 4096 to 10000000"},
      {"h:1 u pw", nullptr, "yes",
       "KX_SCRAM_SALT_CHANGE is not refuse or accept"},
  };
  for (const Case& c : cases) {
    std::string file = write("c", std::string(c.line) + "\n");
    CredentialSources sources;
    sources.file = file.c_str();
    sources.min_iterations = c.env_min;
    sources.salt_change = c.env_change;
    Credentials got;
    bool found = true;
    Status st = find_credentials(sources, "h", 1, &got, &found);
    EXPECT_EQ(st.reason(), KXRC_NOT_AUTHORIZED) << c.line;
    EXPECT_NE(st.text().find(c.error), std::string::npos)
        << c.line << ": " << st.text();
    EXPECT_EQ(st.text().find("pw"), std::string::npos) << st.text();
    EXPECT_FALSE(found);
  }
}

// What the client remembers of each queue manager: found by address and
// user (the last line wins), compared before a proof is made, appended
// to, and read only from a private file of the user's.
TEST_F(CredentialsTest, KnownServersRememberTheLastSaltAndCount) {
  const std::string path = dir_ + "/known_servers";
  // One object serves all the searches here. The rows that expect nothing come after rows that
  // filled it, so they also show that a search clears the old salt and count: port 2 follows bob's
  // 200000 and has to give 0.
  KnownParameters known;
  ASSERT_TRUE(find_known_parameters(path, "h", 1, "alice", &known).ok());
  EXPECT_FALSE(known.known) << "no file: nothing known";
  const std::string salt1 = "salt-number-one!", salt2 = "salt-number-two!";
  ASSERT_TRUE(remember_parameters(path, "h", 1, "alice", salt1, 100000).ok());
  ASSERT_TRUE(remember_parameters(path, "::1", 1, "alice", salt2, 100000).ok());
  ASSERT_TRUE(remember_parameters(path, "h", 1, "bob", salt2, 200000).ok());
  // The keyword is needed because the function stat hides the type of the same name.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission bits. The file did not exist
  // before, so this is the mode remember_parameters gave it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct Case {
    const char* host;
    int port;
    const char* user;
    bool known;
    std::string salt;
    int iterations;
    int line;
  } cases[] = {
      {"h", 1, "alice", true, salt1, 100000, 1},
      {"H", 1, "alice", true, salt1, 100000, 1},
      {"::1", 1, "alice", true, salt2, 100000, 2},
      {"h", 1, "bob", true, salt2, 200000, 3},
      {"h", 2, "alice", false, "", 0, 0},
      {"h", 1, "carol", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        find_known_parameters(path, c.host, c.port, c.user, &known).ok());
    EXPECT_EQ(known.known, c.known) << c.host << " " << c.user;
    EXPECT_EQ(known.salt, c.salt);
    EXPECT_EQ(known.iterations, c.iterations);
    if (c.known) {
      EXPECT_EQ(known.where, path + " line " + std::to_string(c.line));
    }
  }
  // The same salt and count pass; another salt or count does not.
  ASSERT_TRUE(find_known_parameters(path, "h", 1, "alice", &known).ok());
  // The search just before is needed because the table left the object on carol, who is unknown.
  EXPECT_TRUE(compare_with_known(known, "h", 1, "alice", salt1, 100000).ok());
  Status other = compare_with_known(known, "h", 1, "alice", salt2, 100000);
  EXPECT_EQ(other.reason(), KXRC_NOT_AUTHORIZED);
  // Anchored at the start, so the text up to the promise that no proof was sent is fixed, and what
  // follows is free.
  EXPECT_EQ(other.text().rfind("the queue manager at h:1 gives user alice a "
                               "salt other than the one it gave before (" +
                                   path +
                                   " line 1, 100000 iterations; now "
                                   "100000): no proof was sent",
                               0),
            0u)
      << other.text();
  // The salt is the known one here, so the count alone, 4096 against 100000, has to be enough for
  // a refusal.
  EXPECT_NE(compare_with_known(known, "h", 1, "alice", salt1, 4096)
                .text()
                .find("an iteration count other than"),
            std::string::npos);
  // An accepted change is appended: the last line wins.
  ASSERT_TRUE(remember_parameters(path, "h", 1, "alice", salt2, 150000).ok());
  ASSERT_TRUE(find_known_parameters(path, "h", 1, "alice", &known).ok());
  EXPECT_EQ(known.salt, salt2);
  EXPECT_EQ(known.iterations, 150000);
  EXPECT_EQ(known.where, path + " line 4");
}

TEST_F(CredentialsTest, KnownServersFileIsTheUsersOwnAndWellFormed) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;  // "" when it is read
  } cases[] = {
      {"h:1 alice 100000 c2FsdHNhbHRzYWx0\n", 0600, ""},
      {"h:1 alice 100000 c2FsdHNhbHRzYWx0\n", 0644,
       "has mode 0644: group or others may use it"},
      {"h:1 alice 100000 c2FsdHNhbHRzYWx0\n", 0660,
       "has mode 0660: group or others may use it"},
      {"h:1 alice 100000\n", 0600,
       "line 1 is not \"host:port user iterations salt\""},
      {"\nh:1 alice 99 c2FsdHNhbHRzYWx0\n", 0600,
       "line 2 is not \"host:port user iterations salt\""},
      {"h:1 alice 100000 !!!\n", 0600,
       "line 1 is not \"host:port user iterations salt\""},
  };
  for (const Case& c : cases) {
    const std::string path = write("ks", c.text, c.mode);
    KnownParameters known;
    Status st = find_known_parameters(path, "h", 1, "alice", &known);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
      EXPECT_TRUE(known.known);
      EXPECT_EQ(known.salt, "saltsaltsalt");
      continue;
    }
    EXPECT_EQ(st.text().rfind("known-servers file " + path + " " + c.error, 0),
              0u)
        << st.text();
    EXPECT_FALSE(known.known);
    // Nothing is appended to a file that is refused.
    if (c.mode != 0600) {
      // An append checks the mode as a search does. The malformed rows have mode 0600 and make no
      // claim about appending.
      EXPECT_FALSE(
          remember_parameters(path, "h", 1, "alice", "saltsaltsalt", 100000)
              .ok());
    }
  }
  // A file whose last line lacks its newline gets one before the next.
  const std::string path =
      write("ks", "h:1 alice 100000 c2FsdHNhbHRzYWx0", 0600);
  ASSERT_TRUE(
      remember_parameters(path, "h", 2, "alice", "saltsaltsalt", 4096).ok());
  KnownParameters known;
  ASSERT_TRUE(find_known_parameters(path, "h", 2, "alice", &known).ok());
  EXPECT_TRUE(known.known);
  EXPECT_EQ(known.where, path + " line 2");
  // The default place is ~/.kx/known_servers; KX_KNOWN_SERVERS names another.
  EXPECT_EQ(known_servers_file(nullptr, "/home/a"),
            "/home/a/.kx/known_servers");
  // A path given by the variable is used as it stands, and the home directory then plays no part.
  EXPECT_EQ(known_servers_file("/x/ks", "/home/a"), "/x/ks");
}

// A line may name the queue manager instead of an address: it serves
// every address of that queue manager, and a line for the address wins
// over it wherever the two are.
TEST_F(CredentialsTest, ANameLineServesEveryAddressOfItsQueueManager) {
  std::string path = write("c",
                           "QM1 namer names-password\n"
                           "QM1 second not-this-one\n"
                           "host-b:1414 addresser by-address\n"
                           "QM2 other others\n");
  struct Case {
    const char* host;
    int port;
    const char* qmgr;
    const char* kxuser;
    const char* user;  // "" when none is found
    int line;
  } cases[] = {
      {"host-a", 1414, "QM1", nullptr, "namer", 1},
      {"host-c", 1500, "QM1", nullptr, "namer", 1},
      {"host-b", 1414, "QM1", nullptr, "addresser", 3},
      {"host-a", 1414, "QM2", nullptr, "other", 4},
      {"host-a", 1414, "qm1", nullptr, "", 0},  // names are exact
      {"host-a", 1414, "", nullptr, "", 0},     // no name: address only
      {"host-a", 1414, "QM3", nullptr, "", 0},
      {"host-a", 1414, "QM1", "second", "second", 2},
  };
  for (const Case& c : cases) {
    CredentialSources sources;
    sources.file = path.c_str();
    sources.user = c.kxuser;
    Credentials out;
    bool found = false;
    // This form also takes the queue manager's name. The form without it, which look() uses,
    // searches with no name given.
    ASSERT_TRUE(
        find_credentials(sources, c.host, c.port, c.qmgr, &out, &found).ok());
    EXPECT_EQ(out.user, c.user) << c.host << " " << c.qmgr;
    EXPECT_EQ(found, c.user[0] != '\0');
    if (found) {
      EXPECT_EQ(out.origin, path + " line " + std::to_string(c.line));
    }
  }
  // A name that is no queue-manager name is an error, never skipped.
  std::string bad = write("bad", "QM/1 namer names-password\n");
  Credentials out;
  bool found = true;
  // The search has no name to match, so this line could not have served it, and it is refused all
  // the same.
  Status st = look(bad, "host-a", 1414, &out, &found);
  EXPECT_EQ(st.text(), "credentials file " + bad +
                           " line 1: the queue-manager name is not 1 to 48 "
                           "of A-Z a-z 0-9 . _ %");
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace kx::security
