// The connection table: its lines read or refused with file and line, where
// it is found, and where a KXCONN for a name goes. Real files in a scratch
// directory; the environment is set per case and put back.
#include "common/connections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kx::connections {
namespace {

// Runs the table parser, the search for the table file and the routing of a name against a scratch
// directory that serves as HOME and, with /kx added, as KX_HOME. The fixture saves and clears five
// environment variables before a test and puts them back afterwards, so the settings of the
// machine do not leak in. The first two tests hand text straight to parse_table under made-up
// paths; the other two write real files and go through read_table and route, which follow the
// variables as they stand at each call. Within those two, steps build on files and variables left
// by earlier steps, so their order matters.
class ConnectionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kx-connections-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    for (const char* v :
         {"KXSERVER", "KX_CONNECTIONS", "KX_TLS_CA", "HOME", "KX_HOME"}) {
      const char* value = std::getenv(v);
      // The value is copied into a string because the pointer from getenv may not survive the
      // unsetenv that follows. The flag keeps a variable that was set but empty apart from one
      // that was not set.
      saved_.push_back({v, value != nullptr, value ? value : ""});
      ::unsetenv(v);
    }
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("KX_HOME", (dir_ + "/kx").c_str(), 1);
  }
  void TearDown() override {
    for (const Saved& s : saved_) {
      if (s.had) {
        ::setenv(s.name, s.value.c_str(), 1);
      } else {
        ::unsetenv(s.name);
      }
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  std::string write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the file. The directory must exist already.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Set explicitly because the umask would otherwise have a say in the mode, and read_table
    // judges a file by its write bits.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
  std::string dir_;
};

// Renders an entry's addresses as host|port, separated by blanks. The bar shows where the parser
// split: fd00::2|1415 is unambiguous where another colon would not be.
std::string addresses(const Entry& e) {
  std::string text;
  for (const Address& a : e.addresses) {
    text += (text.empty() ? "" : " ") + a.host + "|" + a.port;
  }
  return text;
}

TEST_F(ConnectionTable, LinesAreReadInOrderWithCommentsAndBlanks) {
  Table table;
  const Status st = parse_table(
      "# the fleet\n"
      "\n"
      "  \t\n"
      "QM1 qm1-a.example.org:1414,qm1-b.example.org:1414  # two hosts\n"
      "QM2\t[fd00::2]:1415 tls-ca=/etc/kx/ca.pem\r\n"
      "QM.3 10.0.0.3:1416 tls-ca=ca/fleet#1.pem\n"
      "  QM%4 127.0.0.1:1417",
      "/srv/kx/connections", &table);
  ASSERT_TRUE(st.ok()) << st.text();
  // Seven lines go in; the comment, the empty line and the line of blanks give no entry. The last
  // entry has no newline after it and still counts.
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(table.path, "/srv/kx/connections");
  EXPECT_EQ(table.entries[0].name, "QM1");
  EXPECT_EQ(addresses(table.entries[0]),
            "qm1-a.example.org|1414 qm1-b.example.org|1414");
  EXPECT_EQ(table.entries[0].tls_ca, "");
  EXPECT_EQ(table.entries[0].line, 4);
  EXPECT_EQ(addresses(table.entries[1]), "fd00::2|1415");
  // This line ends in CR LF; a CR left in place would become part of the file name.
  EXPECT_EQ(table.entries[1].tls_ca, "/etc/kx/ca.pem");
  // A relative file is the table's neighbour; '#' inside a word is no
  // comment.
  EXPECT_EQ(table.entries[2].tls_ca, "/srv/kx/ca/fleet#1.pem");
  EXPECT_EQ(table.entries[3].name, "QM%4");
  // Compares addresses, not contents: find returns a pointer into the table, so the result is good
  // only as long as the table's entries stay where they are.
  EXPECT_EQ(find(table, "QM2"), &table.entries[1]);
  EXPECT_EQ(find(table, "qm2"), nullptr);
}

TEST_F(ConnectionTable, ALineThatCannotBeReadNamesFileAndLine) {
  struct Case {
    const char* line;
    const char* why;
  } cases[] = {
      {"QM1", "is not \"NAME ADDRESS[,ADDRESS...] [key=value...]\""},
      {"QM/1 host:1", "'QM/1' is not a queue-manager name"},
      {"QM1 host", "'host' is not host:port"},
      {"QM1 host:1,", "'' is not host:port"},
      {"QM1 host:1,,host:2", "'' is not host:port"},
      {"QM1 ::1:1414", "'::1:1414' is not host:port"},
      {"QM1 host:70000", "'host:70000' is not host:port"},
      {"QM1 host:1 tls-ca", "'tls-ca' is not key=value"},
      {"QM1 host:1 tls-ca=", "tls-ca names no file"},
      {"QM1 host:1 colour=blue", "unknown key 'colour'"},
      {"QM1 host:1 tls-ca=a tls-ca=b", "tls-ca is given twice"},
      {"QM0 host:1", "'QM0' is given on line 1 already"},
  };
  for (const Case& c : cases) {
    Table table;
    const Status st =
        parse_table(std::string("QM0 h:1\n# note\n") + c.line + "\nQM9 h:9\n",
                    "/t/connections", &table);
    EXPECT_EQ(st.reason(), KXRC_Q_MGR_NOT_AVAILABLE);
    // With a start position of 0, rfind matches nowhere but at the beginning, which makes this a
    // prefix test.
    EXPECT_EQ(st.text().rfind("connection table /t/connections line 3: ", 0),
              0u)
        << st.text();
    EXPECT_NE(st.text().find(c.why), std::string::npos) << st.text();
    EXPECT_TRUE(table.entries.empty());
  }
}

TEST_F(ConnectionTable, FoundByVariableThenHomeAndRefusedWhenOthersMayWrite) {
  Table table;
  // Having no table is not an error; it shows as an empty path.
  ASSERT_TRUE(read_table(&table).ok());
  // No table in this home: the system's, if this machine has one.
  EXPECT_EQ(table.path, ::access(kSystemTable, F_OK) == 0 ? kSystemTable : "");

  ASSERT_EQ(mkdir((dir_ + "/.kx").c_str(), 0700), 0);
  const std::string home_table = write(".kx/connections", "QMH h:1\n");
  ASSERT_TRUE(read_table(&table).ok());
  EXPECT_EQ(table.path, home_table);

  // The table in the home directory still exists, so this also shows that the variable goes before
  // it.
  const std::string named = write("named", "QMN h:2\n");
  ::setenv("KX_CONNECTIONS", named.c_str(), 1);
  ASSERT_TRUE(read_table(&table).ok());
  EXPECT_EQ(table.path, named);
  // The same Table held QMH from the previous read; a count of one shows that reading replaces the
  // entries and does not add to them.
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].name, "QMN");

  // A file others may write could send the client anywhere.
  ASSERT_EQ(chmod(named.c_str(), 0664), 0);
  Status st = read_table(&table);
  EXPECT_EQ(st.text(), "connection table " + named +
                           " may be written by group or others; make it "
                           "writable by its owner only (chmod go-w " +
                           named + ")");
  ::setenv("KX_CONNECTIONS", (dir_ + "/none").c_str(), 1);
  // A missing file named by the variable is an error. The search does not go on to the home table,
  // which is still there.
  st = read_table(&table);
  EXPECT_EQ(st.text(), "connection table " + dir_ +
                           "/none cannot be opened: No such file or directory");
  ::setenv("KX_CONNECTIONS", dir_.c_str(), 1);
  EXPECT_EQ(read_table(&table).text(),
            "connection table " + dir_ + " is not a regular file");
}

// Gives the first address as host|port, or an empty string if there is none, so a route that
// failed shows up as a mismatch and not as an access past the end.
std::string first(const Route& r) {
  return r.addresses.empty() ? ""
                             : r.addresses[0].host + "|" + r.addresses[0].port;
}

TEST_F(ConnectionTable, KxserverWinsThenTheEntryThenALocalQueueManager) {
  const std::string table = write(
      "t", "QM1 a:1,b:2 tls-ca=/ca.pem\nLOCAL c:3\n# no entry for QMLOCAL\n");
  ::setenv("KX_CONNECTIONS", table.c_str(), 1);
  ::setenv("KX_TLS_CA", "/env-ca.pem", 1);
  // A queue manager of this machine that runs: its port file.
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/kx/qmgrs/QMLOCAL'").c_str()),
            0);
  write("kx/qmgrs/QMLOCAL/port", "4321\n");

  Route r = route("QM1", 1960);
  ASSERT_TRUE(r.valid);
  ASSERT_EQ(r.addresses.size(), 2u);
  EXPECT_EQ(first(r), "a|1");
  EXPECT_EQ(r.tls_ca, "/ca.pem");
  EXPECT_EQ(r.source, "(from " + table + " line 1)");
  EXPECT_TRUE(r.from_table);

  r = route("LOCAL", 1960);
  EXPECT_EQ(first(r), "c|3");
  // The entry for LOCAL has no tls-ca, so KX_TLS_CA fills in; for QM1 above, the entry's own file
  // won over it.
  EXPECT_EQ(r.tls_ca, "/env-ca.pem");

  r = route("QMLOCAL", 1960);
  EXPECT_EQ(first(r), "127.0.0.1|4321");
  EXPECT_EQ(r.source, "(the port of queue manager QMLOCAL of this machine)");

  // Neither an entry nor a port file exists for this name, so the port passed in is used on the
  // loopback address.
  r = route("ELSEWHERE", 1960);
  EXPECT_EQ(first(r), "127.0.0.1|1960");
  EXPECT_EQ(r.source, "(KXSERVER not set)");
  r = route("", 1960);
  EXPECT_EQ(first(r), "127.0.0.1|1960");

  // KXSERVER decides for every name, as it always has.
  ::setenv("KXSERVER", "[::1]:1500", 1);
  r = route("QM1", 1960);
  // QM1 has two addresses and a tls-ca in the table. One address here, and the environment's CA
  // file below, show that nothing of the entry is mixed in.
  ASSERT_EQ(r.addresses.size(), 1u);
  EXPECT_EQ(first(r), "::1|1500");
  EXPECT_EQ(r.tls_ca, "/env-ca.pem");
  EXPECT_EQ(r.source, "(from KXSERVER)");
  ::setenv("KXSERVER", "nonsense", 1);
  // A bad KXSERVER makes the route invalid even though the table has an entry for QM1.
  EXPECT_FALSE(route("QM1", 1960).valid);

  // A table that cannot be read fails the lookup of any name in it.
  ::unsetenv("KXSERVER");
  write("t", "QM1 a:1\nQM2 b\n");
  r = route("QM1", 1960);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.error, "connection table " + table +
                         " line 2: 'b' is not host:port (an IPv6 address as "
                         "[address]:port)");
  EXPECT_TRUE(route("", 1960).valid);  // a blank name reads no table
}

}  // namespace
}  // namespace kx::connections
