// A queue manager's settings file: every bad line refused with where it is,
// values written back without losing the administrator's comments, the file
// replaced whole and kept private.
#include "common/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kx::settings {
namespace {

// Exercises the settings from text to structure and back: parse and set check values, get and
// format give them out, and load and save do the same through a file. The first tests work on
// strings in memory. Those built on the SettingsFile fixture use a temporary directory of their
// own and look at what is left on disk, including its permissions.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a fresh directory and the path of a settings file in it that does not exist yet.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/kxsettings.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/qmgr.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST(Settings, DefaultsAndGoodValues) {
  Settings s;
  EXPECT_EQ(s.port, 1960);
  EXPECT_EQ(s.listen_address, "127.0.0.1");
  // Covers lines without a setting, a missing blank around the equals sign and surplus blanks,
  // which are trimmed from key and value.
  const char* text =
      "# a comment\n"
      "\n"
      "   # an indented comment\n"
      "port=0\n"
      "  listen_address   =  ::1  \n";
  ASSERT_TRUE(parse(text, "f", &s).ok());
  // Port 0 is a valid value, the lower end of the range.
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.listen_address, "::1");
  for (const char* address : {"0.0.0.0", "::", "localhost", "mq-1.example"}) {
    EXPECT_TRUE(set(&s, "listen_address", address).ok()) << address;
  }
  EXPECT_TRUE(set(&s, "port", "65535").ok());
  EXPECT_EQ(get(s, "port"), "65535");
  // An unknown key gives an empty string, the same as a key whose value is empty.
  EXPECT_EQ(get(s, "nonsense"), "");
}

TEST(Settings, EveryBadLineIsRefusedWithWhereItIs) {
  // The message is looked for as a part of the status text, so some rows give the whole message
  // with its line number and others just the piece that matters.
  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {"prot = 1\n", "f line 1: unknown setting 'prot'"},
      {"\nport\n", "f line 2: not of the form key = value"},
      {"port = 65536\n", "f line 1: invalid port '65536' (0-65535)"},
      {"port = -1\n", "invalid port '-1'"},
      {"port = 12ab\n", "invalid port '12ab'"},
      {"port =\n", "invalid port ''"},
      {"port = 1 # why\n", "invalid port '1 # why'"},
      {"port = 1\nport = 2\n", "f line 2: port given twice"},
      {"listen_address = a b\n", "invalid listen_address 'a b'"},
      {"listen_address = [::1]\n", "invalid listen_address '[::1]'"},
      {"listen_address = -x\n", "invalid listen_address '-x'"},
      {"PORT = 1\n", "unknown setting 'PORT'"},
      {"tls_cert = qm1.pem\n",
       "f line 1: invalid tls_cert 'qm1.pem' (an absolute path, or nothing)"},
      {"tls_key = ~/qm1.key\n", "invalid tls_key '~/qm1.key'"},
      {"tls_key = /etc/kx/\x01.key\n", "invalid tls_key"},
  };
  for (const Row& row : rows) {
    Settings s;
    Status status = parse(row.text, "f", &s);
    EXPECT_FALSE(status.ok()) << row.text;
    EXPECT_NE(status.text().find(row.message), std::string::npos)
        << row.text << " gave: " << status.text();
  }
  Settings s;
  EXPECT_FALSE(set(&s, "port", "70000").ok());
  EXPECT_EQ(s.port, 1960) << "a refused value changes nothing";
}

TEST(Settings, TlsNeedsBothFilesOrNeither) {
  Settings s;
  // Both keys present with nothing behind them are accepted and count as TLS not being set up.
  ASSERT_TRUE(parse("tls_cert =\ntls_key =\n", "f", &s).ok());
  EXPECT_TRUE(tls_complete(s).ok());
  // A blank inside a path is allowed, unlike one inside a listen address.
  ASSERT_TRUE(set(&s, "tls_cert", "/etc/kx/qm 1.pem").ok());
  EXPECT_EQ(tls_complete(s).text(),
            "tls_cert is set but tls_key is not: TLS needs both");
  ASSERT_TRUE(set(&s, "tls_key", "/etc/kx/qm1.key").ok());
  EXPECT_TRUE(tls_complete(s).ok());
  // Clears the field directly to reach the opposite half: a key without its certificate.
  s.tls_cert.clear();
  EXPECT_EQ(tls_complete(s).text(),
            "tls_key is set but tls_cert is not: TLS needs both");
}

TEST(Settings, EveryKeyIsWrittenAndReadBack) {
  Settings s;
  s.port = 2001;
  s.listen_address = "::1";
  s.tls_cert = "/etc/kx/qm 1.pem";
  s.tls_key = "/etc/kx/qm1.key";
  std::string text = format(s, "Settings of QM1");
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(text.rfind("# Settings of QM1\n", 0), 0u) << text;
  Settings back;
  ASSERT_TRUE(parse(text, "f", &back).ok()) << text;
  size_t count = 0;
  const Key* all = keys(&count);
  ASSERT_GE(count, 2u);
  // Walks the table of keys rather than naming them, so a key added there is checked for its value
  // and its explanation without a change here.
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(get(back, all[i].name), get(s, all[i].name)) << all[i].name;
    EXPECT_NE(text.find(all[i].meaning), std::string::npos) << all[i].name;
  }
}

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  Settings s;
  // A value other than the default shows that load resets the structure when there is no file,
  // instead of leaving it alone.
  s.port = 5;
  ASSERT_TRUE(load(path_, &s).ok());
  EXPECT_EQ(s.port, 1960);
}

TEST_F(SettingsFile, SaveKeepsCommentsAndIsPrivate) {
  {
    // The block closes the stream, so the text is on disk before load reads it.
    std::ofstream out(path_);
    out << "# kept by hand: port agreed with the network team\n"
           "port = 1970\n";
  }
  ::chmod(path_.c_str(), 0644);
  Settings s;
  ASSERT_TRUE(load(path_, &s).ok());
  EXPECT_EQ(s.port, 1970);
  s.port = 1971;
  s.listen_address = "0.0.0.0";
  // The file already exists, so its own first line must stay at the top rather than this title.
  ASSERT_TRUE(save(path_, s, "unused").ok());
  std::string text = read_all(path_);
  EXPECT_EQ(text.rfind("# kept by hand: port agreed with the network team\n"
                       "port = 1971\n",
                       0),
            0u)
      << text;
  // This key was not in the file before, so saving has to add it.
  EXPECT_NE(text.find("listen_address = 0.0.0.0\n"), std::string::npos);
  Settings back;
  ASSERT_TRUE(load(path_, &back).ok());
  EXPECT_EQ(back.port, 1971);
  EXPECT_EQ(back.listen_address, "0.0.0.0");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file had mode 0644 before the save, so group and others must have lost their access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(SettingsFile, ABadFileIsNamedAndNotReplaced) {
  {
    std::ofstream out(path_);
    out << "port = 1970\nbogus = 1\n";
  }
  Settings s;
  Status status = load(path_, &s);
  ASSERT_FALSE(status.ok());
  // The first line is good, so the count must reach 2 and the path must stand in front of it.
  EXPECT_EQ(status.text(), path_ + " line 2: unknown setting 'bogus'");
  // The parent directory is missing, so the save fails when it tries to create its file.
  Status unwritable = save(dir_ + "/no/such/dir/qmgr.conf", s, "t");
  EXPECT_FALSE(unwritable.ok());
  EXPECT_NE(unwritable.text().find("cannot create"), std::string::npos)
      << unwritable.text();
}

}  // namespace
}  // namespace kx::settings
