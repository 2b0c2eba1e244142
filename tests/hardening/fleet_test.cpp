// A fleet on two hosts: two queue managers, each in a network namespace of
// its own joined to this one by a veth pair, one of them over TLS. One
// program reaches both by name through the connection table, with the
// credentials found by name; an entry whose first address leads nowhere is
// reached at its second; a queue manager stopped mid-run fails alone. kxsc
// and samples/fleet_status.rexx see the same.
//
// Only root can make namespaces: elsewhere the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "network_pair.h"
#include "qmgr_setting.h"
#include "run_program.h"

namespace kx::test {
namespace {

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string name48(const std::string& name) {
  std::string f = name;
  f.resize(KX_NAME_LENGTH, ' ');
  return f;
}

// A queue manager of the fleet: made in a home of its own, then run in
// the namespace of `net`, listening on the address it has there.
struct Host {
  NetworkPair& net;
  QueueManagerFixture qm;
  std::string port;

  Host(NetworkPair& n, const std::string& name) : net(n), qm(options(name)) {}

  static QueueManagerFixture::Options options(const std::string& name) {
    QueueManagerFixture::Options o;
    o.name = name;
    o.set_environment = false;
    return o;
  }
  std::string address() const { return net.prefix + "2:" + port; }
  // Starts it in the namespace; `plaintext` for a listener without TLS.
  bool start_there(bool plaintext) {
    const std::string command =
        "ip netns exec " + net.ns + " env KX_HOME=" + qm.home() + " " +
        kxqm_path() + " start " + qm.name() + " --listen " + net.prefix +
        "2:0" + (plaintext ? " --insecure-plaintext" : "");
    if (!run(command)) return false;
    std::ifstream f(qm.home() + "/qmgrs/" + qm.name() + "/port");
    std::getline(f, port);
    return !port.empty();
  }
};

// The process's environment for the fleet: no KXSERVER, no KXUSER, the
// table and the credentials file of the test; put back at the end.
class FleetEnvironment {
 public:
  FleetEnvironment(const std::string& table, const std::string& credentials) {
    for (const char* name :
         {"KXSERVER", "KXUSER", "KXPASSWORD", "KX_TLS_CA", "KX_CONNECTIONS",
          "KX_CREDENTIALS", "KX_CONNECT_TIMEOUT"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value != nullptr, value ? value : ""});
      ::unsetenv(name);
    }
    ::setenv("KX_CONNECTIONS", table.c_str(), 1);
    ::setenv("KX_CREDENTIALS", credentials.c_str(), 1);
    ::setenv("KX_CONNECT_TIMEOUT", "2", 1);
  }
  ~FleetEnvironment() {
    for (const Saved& s : saved_) {
      if (s.had) {
        ::setenv(s.name, s.value.c_str(), 1);
      } else {
        ::unsetenv(s.name);
      }
    }
  }

 private:
  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Connects to `name`, puts one message and disconnects.
Codes put_one(const std::string& name, const std::string& text) {
  KXLONG h = 0, o = 0, cc = 0, rc = 0;
  Codes got = conn(name48(name).c_str(), &h);
  if (got.cc == KXCC_FAILED) return got;
  KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
  got = open(h, &od, KXOO_OUTPUT, &o);
  if (got.cc != KXCC_FAILED) got = put(h, o, text);
  KXCLOSE(h, &o, KXCO_NONE, &cc, &rc);
  KXDISC(&h, &cc, &rc);
  return got;
}

// Established TCP connections of this network namespace to `ip`:`port`
// (IPv4, /proc/net/tcp).
int established_to(const std::string& ip, const std::string& port) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  char remote[32];
  std::snprintf(remote, sizeof remote, "%08X:%04X", a.s_addr,
                static_cast<unsigned>(std::atoi(port.c_str())));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "01") ++count;
  }
  return count;
}

struct Ran {
  int status = -1;
  std::string output;
};

Ran run_program(std::vector<std::string> argv,
                std::vector<std::string> settings = {}) {
  zeph::test::ProgramRun program;
  program.argv = std::move(argv);
  program.settings = std::move(settings);
  Ran ran;
  ran.status = zeph::test::run_program(program, &ran.output);
  return ran;
}

Ran fleet_status(const std::vector<std::string>& names) {
  std::vector<std::string> argv = {
      ZEPH_REGINA_PATH, ZEPH_SAMPLES_DIR "/fleet_status.rexx", "-c", "-d", "1"};
  argv.insert(argv.end(), names.begin(), names.end());
  std::vector<std::string> settings = {"REGINA_ADDON_DIR=" ZEPH_ADDON_DIR};
  if (std::strlen(ZEPH_REXX_PRELOAD) > 0) settings.push_back(ZEPH_REXX_PRELOAD);
  return run_program(argv, settings);
}

Ran kxsc(const std::vector<std::string>& args, const std::string& input) {
  zeph::test::ProgramRun program;
  program.argv = {ZEPH_KXSC_PATH};
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  program.input = input;
  Ran ran;
  ran.status = zeph::test::run_program(program, &ran.output);
  return ran;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Fleet, OneProgramReachesQueueManagersOnTwoHostsByName) {
  NetworkPair net_a(1), net_b(2);
  if (!net_a.made || !net_b.made) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << net_a.why_not
                 << net_b.why_not;
  }
  TestCertificates certificates("IP:" + net_b.prefix + "2");
  ASSERT_TRUE(certificates.made)
      << "openssl failed, see " << certificates.dir << "/openssl.log";
  Host a(net_a, "FLEETA"), b(net_b, "FLEETB");
  ASSERT_TRUE(a.qm.stop());
  ASSERT_TRUE(b.qm.stop());
  write_setting(b.qm, "tls_cert", certificates.dir + "/qm.pem");
  write_setting(b.qm, "tls_key", certificates.dir + "/qm.key");
  ASSERT_TRUE(a.start_there(true));
  ASSERT_TRUE(b.start_there(false));

  // FLEETA's first address is on its link, where no host answers.
  const std::string nowhere = net_a.prefix + "5:" + a.port;
  const std::string table = certificates.dir + "/connections";
  write_file(table,
             "# the fleet of this test\n"
             "FLEETA " +
                 nowhere + "," + a.address() +
                 "\n"
                 "FLEETB " +
                 b.address() + " tls-ca=ca.pem  # TLS, CA beside the table\n",
             0644);
  const std::string credentials = certificates.dir + "/credentials";
  write_file(credentials,
             std::string("FLEETA ") + kTestUser + " " + a.qm.password() +
                 "\nFLEETB " + kTestUser + " " + b.qm.password() + "\n",
             0600);
  FleetEnvironment environment(table, credentials);

  // Both by name, in turns: the first address of FLEETA is passed over
  // within its connect timeout, and each queue manager's transport is kept
  // between the turns (one connection to each, not one per turn).
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_EQ(put_one("FLEETA", "to the first host"), ok()) << turn;
    ASSERT_EQ(put_one("FLEETB", "to the second host, over TLS"), ok()) << turn;
  }
  EXPECT_EQ(established_to(net_a.prefix + "2", a.port), 1);
  EXPECT_EQ(established_to(net_b.prefix + "2", b.port), 1);

  Ran listed = kxsc({"--connections"}, "");
  EXPECT_EQ(listed.status, 1) << listed.output;  // FLEETA's first is dead
  EXPECT_TRUE(has(listed.output, "Connection table " + table + ": 2 entries."))
      << listed.output;
  EXPECT_TRUE(has(listed.output, "FLEETA " + a.address() + " answers\n"))
      << listed.output;
  EXPECT_FALSE(has(listed.output, "FLEETA " + nowhere + " answers"))
      << listed.output;
  EXPECT_TRUE(has(listed.output, "FLEETB " + b.address() +
                                     " answers (TLS, tls-ca " +
                                     certificates.dir + "/ca.pem)"))
      << listed.output;
  Ran pinged = kxsc({"-c", "FLEETB"}, "PING QMGR\n");
  EXPECT_EQ(pinged.status, 0) << pinged.output;
  EXPECT_TRUE(has(pinged.output, "Queue manager FLEETB is running."));

  Ran status = fleet_status({"FLEETA", "FLEETB"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(has(status.output,
                  "FLEETA reachable: 1 queue over depth 1 "
                  "(SYSTEM.DEFAULT.LOCAL.QUEUE 3)"))
      << status.output;
  EXPECT_TRUE(has(status.output, "FLEETB reachable: 1 queue over depth 1"))
      << status.output;
  // Each line goes on with the oldest message's age and the connections
  // ("?" from a queue manager that does not report them).
  EXPECT_TRUE(has(status.output, "3); oldest message ")) << status.output;
  EXPECT_TRUE(has(status.output, " connection")) << status.output;

  // FLEETB stops while this program holds a connection to FLEETA: that
  // one goes on, FLEETA still takes new ones, and FLEETB's fail alone.
  KXLONG held = 0, o = 0, cc = 0, rc = 0;
  ASSERT_EQ(conn(name48("FLEETA").c_str(), &held), ok());
  KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
  ASSERT_EQ(open(held, &od, KXOO_OUTPUT, &o), ok());
  ASSERT_TRUE(b.qm.stop());
  EXPECT_EQ(put(held, o, "while the other host is down"), ok());
  EXPECT_EQ(put_one("FLEETB", "to a stopped queue manager"),
            failed(KXRC_Q_MGR_NOT_AVAILABLE));
  EXPECT_EQ(put_one("FLEETA", "still there"), ok());
  KXCLOSE(held, &o, KXCO_NONE, &cc, &rc);
  KXDISC(&held, &cc, &rc);

  status = fleet_status({"FLEETA", "FLEETB"});
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_TRUE(has(status.output,
                  "FLEETA reachable: 1 queue over depth 1 "
                  "(SYSTEM.DEFAULT.LOCAL.QUEUE 5)"))
      << status.output;
  EXPECT_TRUE(has(status.output,
                  "FLEETB not reachable: 2059 queue manager not available"))
      << status.output;
  pinged = kxsc({"-c", "FLEETB"}, "PING QMGR\n");
  EXPECT_EQ(pinged.status, 2) << pinged.output;
  EXPECT_TRUE(has(pinged.output, "nothing listening at " + b.address() +
                                     " (from " + table + " line 3)"))
      << pinged.output;

  // With FLEETA stopped too, kxsc names both of its addresses.
  ASSERT_TRUE(a.qm.stop());
  pinged = kxsc({"-c", "FLEETA"}, "PING QMGR\n");
  EXPECT_EQ(pinged.status, 2) << pinged.output;
  EXPECT_TRUE(has(pinged.output, "no address of queue manager 'FLEETA' (from " +
                                     table + " line 2) could be reached: "))
      << pinged.output;
  EXPECT_TRUE(has(pinged.output, nowhere)) << pinged.output;
  EXPECT_TRUE(has(pinged.output, "nothing listening at " + a.address()))
      << pinged.output;
}

}  // namespace
}  // namespace kx::test
