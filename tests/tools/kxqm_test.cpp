// kxqm through its real binary against real queue managers: its options,
// every exit code it documents, settings kept per queue manager, names that
// would reach outside KX_HOME/qmgrs/NAME, permission problems seen from a
// second local account, and repair of damaged system queues.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "command/admin.h"
#include "common/paths.h"
#include "file_text.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr/store.h"
#include "qmgr_log.h"
#include "reachable.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs `argv` with exactly `env` as its environment and `input` on its
// standard input; as `uid`/`gid` when uid is not -1 (we run as root then).
Result run(const std::vector<std::string>& argv,
           const std::vector<std::string>& env, const std::string& input = "",
           uid_t uid = static_cast<uid_t>(-1), gid_t gid = 0) {
  char pattern[] = "/tmp/kxqmrun.XXXXXX";
  Result r;
  if (::mkdtemp(pattern) == nullptr) return r;
  std::string dir = pattern;
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir + "/in") << input;
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (std::string& s : a) av.push_back(s.data());
  for (std::string& s : e) ev.push_back(s.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open((dir + "/in").c_str(), O_RDONLY);
    int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT, 0666);
    int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT, 0666);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (uid != static_cast<uid_t>(-1) &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
         ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = read_file(dir + "/out");
  r.err = read_file(dir + "/err");
  fs::remove_all(dir);
  return r;
}

Result kxqm(const QueueManagerFixture& qm, std::vector<std::string> args) {
  args.insert(args.begin(), kxqm_path());
  return run(args, {"KX_HOME=" + qm.home(), "KX_QUIESCE_GRACE_MS=1000"});
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

// A TCP port on loopback that nothing listens on at this moment.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// ------------------------------------------------------------ options

TEST(KxqmOptions, AnywhereWithEqualsOrApartAndDoubleDash) {
  QueueManagerFixture qm;
  ASSERT_TRUE(qm.stop());
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* out;  // part of standard output
  };
  const std::vector<Row> rows = {
      {{"--port=0", "start", "QM1"}, 0, "started, port"},
      {{"status", "QM1"}, 0, "QM1 running, pid"},
      {{"stop", "--wait", "2", "QM1"}, 0, "QM1: quiescing, at most 2000 ms"},
      {{"start", "QM1", "-p", "0", "--foreground=x"}, 2, ""},
      {{"start", "QM1", "-p0"}, 0, "started"},
      {{"stop", "-i", "--", "QM1"}, 0, "stopped"},
      {{"status", "--", "QM1"}, 7, "QM1 stopped"},
      {{"list", "--", "QM1"}, 2, ""},
      {{"stop", "QM1", "--port=1"}, 2, ""},
      {{"status"}, 2, ""},
  };
  for (const Row& row : rows) {
    Result r = kxqm(qm, row.args);
    EXPECT_EQ(r.status, row.status) << joined(row.args) << r.out << r.err;
    EXPECT_NE(r.out.find(row.out), std::string::npos)
        << joined(row.args) << r.out;
    if (row.status == 2) {
      EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
  }
}

TEST(KxqmOptions, HelpOnStandardOutputAndVersion) {
  QueueManagerFixture qm;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"start", "QM1", "--help"}, {"bogus", "-h"}}) {
    Result r = kxqm(qm, args);
    EXPECT_EQ(r.status, 0) << joined(args);
    EXPECT_EQ(r.err, "") << joined(args);
    for (const char* part : {"usage: kxqm create NAME", "Exit status:",
                             "--listen=HOST:PORT", "  10  permission denied"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
  }
  Result r = kxqm(qm, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("kxqm (ZEPHCL/KX) " KX_TEST_VERSION
                       ", wire protocol versions 1 to 3\n"),
            std::string::npos)
      << r.out;
}

// ------------------------------------------------------------ exit codes

// Every exit code but 10 (see the permission test), each on its real cause.
TEST(KxqmExitCodes, EachDocumentedCodeHasItsCause) {
  QueueManagerFixture qm;  // QM1, running
  std::string dir = qm.home() + "/qmgrs/";
  // A port in use is refused at create; given later (set only warns), it
  // makes the start fail.
  ASSERT_EQ(kxqm(qm, {"create", "QM2", "--port=0"}).status, 0);
  ASSERT_EQ(
      kxqm(qm, {"set", "QM2", "--port", std::to_string(qm.port())}).status, 0);
  ASSERT_EQ(kxqm(qm, {"create", "CRASHED", "--port=0"}).status, 0);
  ASSERT_EQ(kxqm(qm, {"start", "CRASHED"}).status, 0);
  pid_t crashed = static_cast<pid_t>(
      std::atol(read_file(dir + "CRASHED/qmgr.pid").c_str()));
  ASSERT_GT(crashed, 0);
  ::kill(crashed, SIGKILL);
  while (kxqm(qm, {"status", "CRASHED"}).status == 0) ::usleep(10000);
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* message;  // part of standard output or error
  };
  const std::vector<Row> rows = {
      {{"status", "QM1"}, 0, "QM1 running, pid"},
      {{"start", "QM2"}, 1, "is in use (queue manager QM1 listens there)"},
      {{"create", "QM3", "--port", std::to_string(qm.port())},
       1,
       "is in use by queue manager QM1 of "},
      {{"start"}, 2, "usage"},
      {{"status", "."}, 3, "invalid queue manager name"},
      {{"status", "NOPE"}, 4, "queue manager NOPE does not exist"},
      {{"create", "QM2"}, 5, "already exists"},
      {{"delete", "QM1"}, 6, "is running; stop it first"},
      {{"repair", "QM1"}, 6, "is running; stop it first"},
      {{"status", "QM2"}, 7, "QM2 stopped"},
      {{"stop", "QM2"}, 7, "is not running"},
      {{"status", "CRASHED"}, 8, "CRASHED ended abnormally (process"},
      {{"stop", "CRASHED"}, 7, "its last run ended abnormally"},
  };
  for (const Row& row : rows) {
    Result r = kxqm(qm, row.args);
    EXPECT_EQ(r.status, row.status) << joined(row.args) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.message), std::string::npos)
        << joined(row.args) << r.out << r.err;
  }
  Result list = kxqm(qm, {"list"});
  EXPECT_NE(list.out.find("CRASHED ended abnormally"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("QM1 running port " + std::to_string(qm.port())),
            std::string::npos)
      << list.out;
  // The same as JSON: one object per queue manager.
  const std::string running =
      "{\"name\": \"QM1\", \"state\": \"running\", \"port\": " +
      std::to_string(qm.port()) + ", \"pid\": " + std::to_string(qm.pid()) +
      ", \"default\": false}";
  Result json = kxqm(qm, {"list", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      json.out.rfind("[\n  {\"name\": \"CRASHED\", \"state\": "
                     "\"ended_abnormally\", \"port\": null, \"pid\": " +
                         std::to_string(crashed) + ", \"default\": false},\n",
                     0),
      0u)
      << json.out;
  EXPECT_NE(json.out.find("\n  " + running +
                          ",\n  {\"name\": \"QM2\", "
                          "\"state\": \"stopped\", \"port\": null, \"pid\": "
                          "null, \"default\": false}\n]\n"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(kxqm(qm, {"status", "QM1", "--json"}).out, running + "\n");

  // 9: running, but a stopped process answers nothing.
  ::kill(qm.pid(), SIGSTOP);
  Result r = kxqm(qm, {"status", "QM1", "--wait=1"});
  ::kill(qm.pid(), SIGCONT);
  EXPECT_EQ(r.status, 9) << r.out << r.err;
  EXPECT_NE(r.out.find("not answering (no answer to a connect within 1000 ms)"),
            std::string::npos)
      << r.out;

  // After the crash, a start recovers it and says so in the log.
  EXPECT_EQ(kxqm(qm, {"start", "CRASHED"}).status, 0);
  EXPECT_EQ(kxqm(qm, {"status", "CRASHED"}).status, 0);
  EXPECT_NE(read_file(qmgr_log_path(qm.home(), "CRASHED"))
                .find("ended without stopping"),
            std::string::npos);
}

// ------------------------------------------------------------ settings

TEST(KxqmSettings, KeptPerQueueManagerAndUsedByStart) {
  QueueManagerFixture qm;
  // Made without --port, queue managers never share one: QM1 has 1960.
  ASSERT_EQ(kxqm(qm, {"create", "A"}).status, 0);
  ASSERT_EQ(kxqm(qm, {"create", "B"}).status, 0);
  Result a = kxqm(qm, {"set", "A"});
  Result b = kxqm(qm, {"set", "B"});
  // Every tunable is a setting; the grace is this environment's.
  const std::string rest =
      "\nlisten_address = 127.0.0.1\nbindings_group = "
      "\ntls_cert = \ntls_key = \nheartbeat_interval = 10\n"
      "max_connections = 2048\nmax_connections_per_peer = 1024\n"
      "handshake_timeout = 5\nframe_stall_timeout = 10\n"
      "dead_peer_timeout = 30\nmax_frame_memory = 1024\n"
      "max_handles = 256\nmax_dynamic_queues = 1000\n"
      "max_unauthenticated = 256\nmax_unauthenticated_per_peer = 64\n"
      "login_delay = 0.25\nlogin_max_delay = 30\nspin_us = 50\n"
      "quiesce_grace = 1  # from KX_QUIESCE_GRACE_MS in this environment, "
      "for starts from it\n";
  EXPECT_EQ(a.out, "port = 1961" + rest) << a.out;
  EXPECT_EQ(b.out, "port = 1962" + rest) << b.out;

  // A port found free may be taken by another process before A binds it:
  // then A is given another.
  int port = 0;
  std::string p;
  Result start;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    ASSERT_GT(port, 0);
    p = std::to_string(port);
    ASSERT_EQ(kxqm(qm, {"set", "A", "--listen=127.0.0.1:" + p}).status, 0);
    start = kxqm(qm, {"start", "A"});
    if (start.err.find("port " + p + " is in use") == std::string::npos) break;
  }
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "Queue manager A started, port " + p + ".\n");
  EXPECT_TRUE(accepts_tcp(port));

  // Given the same port on purpose, B is warned, and its start fails
  // naming the queue manager that holds it.
  Result set = kxqm(qm, {"set", "B", "--port", p});
  EXPECT_EQ(set.status, 0);
  EXPECT_NE(set.err.find("warning: port " + p + " is also the port of A"),
            std::string::npos)
      << set.err;
  Result clash = kxqm(qm, {"start", "B"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("cannot listen on 127.0.0.1:" + p + ": port " + p +
                           " is in use (queue manager A listens there)"),
            std::string::npos)
      << clash.err;

  // A mistyped setting is refused where it is, never ignored.
  std::string conf = qm.home() + "/qmgrs/B/qmgr.conf";
  std::string kept = read_file(conf);
  std::ofstream(conf, std::ios::app) << "prot = 1\n";
  Result bad = kxqm(qm, {"start", "B"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(conf + " line "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("unknown setting 'prot'"), std::string::npos)
      << bad.err;
  std::ofstream(conf, std::ios::trunc) << kept;
  EXPECT_EQ(kxqm(qm, {"set", "B", "--address", "not an address"}).status, 2);

  // The bindings group: one that exists, or none; checked when it is set.
  struct group* mine = ::getgrgid(::getegid());
  ASSERT_NE(mine, nullptr);
  const std::string group = mine->gr_name;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string message;  // part of standard output or error
  };
  const std::vector<Row> rows = {
      {{"set", "B", "--bindings-group=kxnosuchgroup"},
       1,
       "there is no group named 'kxnosuchgroup'"},
      {{"set", "B", "--bindings-group", "two words"},
       2,
       "invalid bindings_group 'two words'"},
      {{"set", "B", "-g", group, "--bindings-group", group},
       2,
       "the bindings group is given twice"},
      {{"set", "B", "--bindings-group", group},
       0,
       "\nbindings_group = " + group + "\n"},
      {{"set", "B", "--bindings-group="}, 0, "\nbindings_group = \n"},
      {{"create", "C", "-g", group}, 0, "Queue manager C created"},
      {{"set", "C"}, 0, "\nbindings_group = " + group + "\n"},
      // The heartbeat interval, 1 to 3600 seconds.
      {{"set", "B", "--heartbeat-interval=0"},
       2,
       "invalid heartbeat_interval '0' (1-3600)"},
      {{"set", "B", "--heartbeat-interval", "3"},
       0,
       "\nheartbeat_interval = 3\n"},
      {{"create", "D", "--heartbeat-interval=60"},
       0,
       "Queue manager D created"},
      {{"set", "D"}, 0, "\nheartbeat_interval = 60\n"},
      {{"start", "D", "--heartbeat-interval=5"},
       2,
       "kxqm start takes no option --heartbeat-interval"},
  };
  // Setting and clearing the caller's own group changes nothing on the way
  // to the home: the directories above it are not kxqm's to take from.
  const std::string above = fs::path(qm.home()).parent_path().string();
  struct stat above_before {};
  ASSERT_EQ(::stat(above.c_str(), &above_before), 0);
  for (const Row& row : rows) {
    Result r = kxqm(qm, row.args);
    EXPECT_EQ(r.status, row.status) << joined(row.args) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.message), std::string::npos)
        << joined(row.args) << r.out << r.err;
  }
  struct stat above_after {};
  ASSERT_EQ(::stat(above.c_str(), &above_after), 0);
  EXPECT_EQ(above_after.st_mode, above_before.st_mode) << above;
  EXPECT_EQ(above_after.st_gid, above_before.st_gid) << above;
  EXPECT_EQ(kxqm(qm, {"set", "B", "--port=0"}).status, 0);
  EXPECT_EQ(kxqm(qm, {"start", "B"}).status, 0);
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// ------------------------------------------------------------ names

TEST(KxqmNames, NothingOutsideOneDirectoryUnderQmgrs) {
  QueueManagerFixture qm;  // QM1, running, with a persistent message
  KXLONG h = 0, o = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXOD od = make_od("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(open(h, &od, KXOO_OUTPUT, &o), ok());
  KXMD md = make_md();
  md.Persistence = KXPER_PERSISTENT;
  ASSERT_EQ(put(h, o, "keep me", &md), ok());
  disc(&h);

  std::string qmgrs = qm.home() + "/qmgrs";
  // A link in qmgrs, and a directory it points to with a file in it.
  std::string elsewhere = qm.home() + "/elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere + "/precious") << "x";
  fs::create_directory_symlink(elsewhere, qmgrs + "/LINK");

  const std::vector<std::string> commands = {
      "create", "start", "stop", "status", "set", "repair", "delete"};
  for (const std::string& name :
       {std::string("."), std::string(".."), std::string("..."),
        std::string(48, '.'), std::string("../QM1"), std::string("QM1/..")}) {
    for (const std::string& command : commands) {
      Result r = kxqm(qm, {command, name});
      EXPECT_EQ(r.status, 3) << command << " " << name << r.out << r.err;
      EXPECT_NE(r.err.find("invalid queue manager name"), std::string::npos)
          << r.err;
    }
  }
  for (const char* command : {"start", "delete", "repair", "status"}) {
    Result r = kxqm(qm, {command, "LINK"});
    EXPECT_EQ(r.status, 1) << command << r.out << r.err;
    EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::exists(elsewhere + "/precious"));
  EXPECT_TRUE(fs::exists(qmgrs + "/QM1/qmgr.db"));
  EXPECT_EQ(kxqm(qm, {"delete", "QM1"}).status, 6);
  EXPECT_EQ(kxqm(qm, {"status", "QM1"}).status, 0);

  // The bindings refuse such a name as well.
  char field[KX_NAME_LENGTH];
  set_field(field, sizeof field, "..", ' ');
  EXPECT_EQ(conn(field, &h), failed(KXRC_Q_MGR_NAME_ERROR));

  // The persistent message is still there.
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  od = make_od("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED, &o), ok());
  std::string data;
  EXPECT_EQ(get(h, o, &data), ok());
  EXPECT_EQ(data, "keep me");
  disc(&h);
}

// A tunable is a setting in the file (kxqm set KEY=VALUE writes it); the
// environment overrides it for the starts made from it, and kxqm set says
// where each value comes from.
TEST(KxqmSettings, TunablesComeFromTheFileOrThisRunsEnvironment) {
  QueueManagerFixture qm;
  ASSERT_TRUE(qm.stop());
  const std::vector<std::string> env = {"KX_HOME=" + qm.home()};
  auto kxqm_with = [&](std::vector<std::string> args,
                       std::vector<std::string> more) {
    args.insert(args.begin(), kxqm_path());
    more.insert(more.end(), env.begin(), env.end());
    return run(args, more);
  };
  Result set = kxqm_with(
      {"set", "QM1", "quiesce_grace=2.5", "max_connections_per_peer=7"}, {});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("\nquiesce_grace = 2.5\n"), std::string::npos)
      << set.out;
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  for (const Row& row : std::vector<Row>{
           {{"set", "QM1", "quiesce_grace=x"}, 2, "invalid quiesce_grace 'x'"},
           {{"set", "QM1", "max_connections=0"},
            2,
            "invalid max_connections '0' (1-1000000)"},
           {{"set", "QM1", "nosuch=1"}, 2, "unknown setting 'nosuch'"}}) {
    Result r = kxqm_with(row.args, {});
    EXPECT_EQ(r.status, row.status) << joined(row.args);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
  Result shown = kxqm_with({"set", "QM1"}, {"KX_MAX_CONNECTIONS=9"});
  EXPECT_NE(shown.out.find("\nmax_connections = 9  # from KX_MAX_CONNECTIONS "
                           "in this environment, for starts from it\n"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\nmax_connections_per_peer = 7\n"),
            std::string::npos)
      << shown.out;

  // The stop's grace: the file's, then this run's environment's.
  const std::string log = qmgr_log_path(qm.home(), "QM1");
  for (const auto& [more, line] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "quiescing, at most 2500 ms"},
           {{"KX_QUIESCE_GRACE_MS=700"}, "quiescing, at most 700 ms"}}) {
    ASSERT_EQ(kxqm_with({"start", "QM1", "--port=0"}, more).status, 0);
    ASSERT_EQ(kxqm_with({"stop", "QM1"}, {}).status, 0);
    EXPECT_NE(read_file(log).find(line), std::string::npos) << line;
  }
  // Each line says when, with the offset of that local time from UTC.
  std::istringstream lines(read_file(log));
  for (std::string text; std::getline(lines, text);) {
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:"
                         "[0-9]{2}\\.[0-9]{3} [+-][0-9]{4} [^ ]")))
        << text;
  }
}

// The port create chooses is free now: one another program listens on is
// passed over, and given on purpose it is refused, naming no queue manager.
TEST(KxqmSettings, CreateChoosesAPortNothingListensOn) {
  QueueManagerFixture qm;
  auto port_of = [&](const char* name) {
    const std::string out = kxqm(qm, {"set", name}).out;  // "port = N\n..."
    return std::atoi(out.c_str() + std::strlen("port = "));
  };
  ASSERT_EQ(kxqm(qm, {"create", "A"}).status, 0);
  const int chosen = port_of("A");
  ASSERT_GT(chosen, 0);
  ASSERT_EQ(kxqm(qm, {"delete", "A"}).status, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(chosen));
  // Taken by someone else since: held all the same.
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  ASSERT_EQ(kxqm(qm, {"create", "B"}).status, 0);
  EXPECT_NE(port_of("B"), chosen);
  Result refused = kxqm(qm, {"create", "C", "--port", std::to_string(chosen)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("port " + std::to_string(chosen) +
                             " is in use by another program"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(kxqm(qm, {"status", "C"}).status, 4);
  ::close(fd);
}

// ------------------------------------------------------------ permissions

// A second local account, made and removed by the test (we run as root).
class OtherUser {
 public:
  OtherUser() {
    name_ = "kxqmt" + std::to_string(::getpid() % 100000);
    std::string cmd =
        "useradd --system --no-create-home --home-dir "
        "/nonexistent --shell /usr/sbin/nologin " +
        name_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~OtherUser() {
    if (uid_ != static_cast<uid_t>(-1)) {
      std::string cmd = "userdel " + name_ + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "cannot remove user " << name_;
      }
    }
  }
  bool made() const { return uid_ != static_cast<uid_t>(-1); }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  // Runs `argv` as this account, its program and the libraries it loads
  // where it can reach them (the build may sit where only root may enter).
  Result run(std::vector<std::string> argv, std::vector<std::string> env,
             const std::string& input = "") {
    argv[0] = reach_.program(argv[0]);
    env.push_back(reach_.library_path());
    return kx::test::run(argv, env, input, uid_, gid_);
  }
  Result kxqm(const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
    std::vector<std::string> argv = {kxqm_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
  }
  // Places `library` (which a program opens by name) where this account's
  // programs find it.
  void library(const std::string& library) { reach_.library(library); }

 private:
  std::string name_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = 0;
  kx::test::ReachableCopies reach_;
};

TEST(KxqmPermissions, NamedWithPathAndOwnerNeverAsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OtherUser other;
  ASSERT_TRUE(other.made());
  QueueManagerFixture qm;
  // The way in: the home closed (as mkdtemp made it), then only qmgrs.
  struct Row {
    mode_t home_mode, qmgrs_mode;
    std::string denied;  // the directory the message must name
  };
  std::string qmgrs = qm.home() + "/qmgrs";
  const std::vector<Row> rows = {
      {0700, 0700, qm.home()},
      {0755, 0700, qmgrs},
      {0755, 0755,
       qmgrs + "/QM1"},  // a shared KX_HOME, another's queue manager
  };
  other.library(KX_TEST_KXBIND_PATH);  // what kxsc opens for the bindings
  for (const Row& row : rows) {
    ASSERT_EQ(::chmod(qm.home().c_str(), row.home_mode), 0);
    ASSERT_EQ(::chmod(qmgrs.c_str(), row.qmgrs_mode), 0);
    std::string expected =
        "permission denied: " + row.denied + " (owned by root, mode 0700)";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"},
                                               {"status", "QM1"},
                                               {"stop", "QM1"},
                                               {"delete", "QM1"},
                                               {"start", "QM1"}}) {
      Result r = other.kxqm(args, {"KX_HOME=" + qm.home()});
      EXPECT_EQ(r.status, 10) << joined(args) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(expected), std::string::npos)
          << joined(args) << "\n"
          << expected << "\n"
          << r.err;
      EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("2058"), std::string::npos) << r.err;
    }
    // The bindings say the same with their reason code.
    Result sc = other.run({KX_TEST_KXSC_PATH, "QM1"}, {"KX_HOME=" + qm.home()},
                          "PING QMGR\n");
    EXPECT_NE(sc.err.find("reason 2035"), std::string::npos) << sc.err;
  }
  ::chmod(qm.home().c_str(), 0700);
  ::chmod(qmgrs.c_str(), 0700);
  EXPECT_EQ(kxqm(qm, {"status", "QM1"}).status, 0);

  // Without KX_HOME and HOME, and no home in the password entry: no
  // fallback directory, a message that says so.
  Result r = other.kxqm({"list"}, {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("no usable home for queue managers"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("/nonexistent does not exist"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists("/tmp/.kx/qmgrs"));
}

// A home that another account could change is refused by kxqm (exit 10)
// and by the bindings (2059, kxsc saying why), naming the directory and
// what is wrong; a group's search and read, as the bindings group has, is
// not in the way. The other account only owns: the test changes the
// owner and the modes, and runs everything as root.
TEST(KxqmPermissions, HomesAnotherAccountCouldChangeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OtherUser other;
  ASSERT_TRUE(other.made());
  QueueManagerFixture qm;
  const std::string home = qm.home(), qmgrs = home + "/qmgrs",
                    dir = qmgrs + "/QM1";
  struct Row {
    std::string path;
    bool chown_to_other;
    mode_t mode;
    std::string message;
  };
  const std::string lose =
      ": another account could move a queue manager's "
      "files or put a socket of its own in its place; ";
  const std::vector<Row> rows = {
      {home, true, 0700,
       "KX_HOME " + home + " (owned by " + other.name() +
           ", mode 0700) belongs to another account" + lose +
           "use a directory of this user's (or root's)"},
      {qmgrs, false, 0770,
       "the qmgrs directory " + qmgrs +
           " (owned by root, mode 0770) may be written by its group" + lose +
           "chmod go-w " + qmgrs},
      {dir, false, 0702,
       "queue manager QM1's directory " + dir +
           " (owned by root, mode 0702) may be written by others" + lose +
           "chmod go-w " + dir},
      {dir, true, 0700,
       "queue manager QM1's directory " + dir + " (owned by " + other.name() +
           ", mode 0700) belongs to another account"},
  };
  const std::vector<std::string> env = {"KX_HOME=" + home};
  for (const Row& row : rows) {
    struct stat before;
    ASSERT_EQ(::stat(row.path.c_str(), &before), 0);
    if (row.chown_to_other) {
      ASSERT_EQ(::chown(row.path.c_str(), other.uid(), before.st_gid), 0);
    }
    ASSERT_EQ(::chmod(row.path.c_str(), row.mode), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status", "QM1"},
                                               {"set", "QM1"},
                                               {"start", "QM1"},
                                               {"user", "list", "QM1"}}) {
      Result r = kxqm(qm, args);
      EXPECT_EQ(r.status, 10) << row.path << ": " << joined(args) << r.err;
      EXPECT_NE(r.err.find("kxqm: " + row.message), std::string::npos)
          << joined(args) << "\n"
          << row.message << "\n"
          << r.err;
    }
    KXLONG h = 0;
    EXPECT_EQ(conn(qm.name_field(), &h), failed(KXRC_Q_MGR_NOT_AVAILABLE))
        << row.path;
    Result sc = run({KX_TEST_KXSC_PATH, "QM1"}, env, "PING QMGR\n");
    EXPECT_NE(sc.err.find("reason 2059"), std::string::npos) << sc.err;
    EXPECT_NE(sc.err.find("kxsc: " + row.message), std::string::npos)
        << row.message << "\n"
        << sc.err;
    ASSERT_EQ(::chown(row.path.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(row.path.c_str(), before.st_mode & 07777), 0);
  }
  // Search and read for the group (and search for others) stay allowed.
  ASSERT_EQ(::chmod(home.c_str(), 0751), 0);
  ASSERT_EQ(::chmod(qmgrs.c_str(), 0710), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  EXPECT_EQ(kxqm(qm, {"status", "QM1"}).status, 0);
  EXPECT_EQ(kxqm(qm, {"list"}).status, 0);
  KXLONG h = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  EXPECT_EQ(disc(&h), ok());
}

// The account that owns another's queue manager is trusted with the way to
// it only when that directory lets this process in through a group it
// holds (the bindings group), and only when it owns every directory of the
// way that root does not.
TEST(KxqmPermissions, TheBindingsGroupTrustsTheQueueManagersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OtherUser other;
  ASSERT_TRUE(other.made());
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  char pattern[] = "/tmp/kxgroup.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string home = pattern, qmgrs = home + "/qmgrs",
                    dir = qmgrs + "/QMG";
  // The home and KX_HOME go back as they were, whatever fails below.
  struct Restored {
    std::string home;
    bool had;
    std::string saved;
    ~Restored() {
      if (had) {
        ::setenv("KX_HOME", saved.c_str(), 1);
      } else {
        ::unsetenv("KX_HOME");
      }
      std::error_code ec;
      fs::remove_all(home, ec);
    }
  } restored{home, std::getenv("KX_HOME") != nullptr,
             std::getenv("KX_HOME") ? std::getenv("KX_HOME") : ""};
  ASSERT_EQ(::mkdir(qmgrs.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ::setenv("KX_HOME", home.c_str(), 1);
  struct Row {
    uid_t home_owner, qmgrs_owner, dir_owner;
    mode_t dir_mode;
    bool through_group;  // the check the bindings make
    bool trusted;
  } rows[] = {
      // The bindings group's own layout: the owner's directories, the
      // queue manager's shared with a group this process holds (gid 0).
      {other.uid(), other.uid(), other.uid(), 0710, true, true},
      {0, 0, other.uid(), 0710, true, true},
      // Not shared with a group of ours: another account's, refused.
      {other.uid(), other.uid(), other.uid(), 0700, true, false},
      // kxqm acts for the owner only.
      {other.uid(), other.uid(), other.uid(), 0710, false, false},
      // Two other accounts on the way.
      {nobody->pw_uid, other.uid(), other.uid(), 0710, true, false},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(::chown(home.c_str(), row.home_owner, 0), 0);
    ASSERT_EQ(::chown(qmgrs.c_str(), row.qmgrs_owner, 0), 0);
    ASSERT_EQ(::chown(dir.c_str(), row.dir_owner, 0), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(qmgrs.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(dir.c_str(), row.dir_mode), 0);
    Status st = paths::check_home_dirs("QMG", row.through_group);
    EXPECT_EQ(st.ok(), row.trusted)
        << row.home_owner << " " << row.qmgrs_owner << " " << row.dir_owner
        << " " << std::oct << row.dir_mode << ": " << st.text();
    if (!st.ok()) {
      EXPECT_NE(st.text().find("belongs to another account"), std::string::npos)
          << st.text();
    }
  }
}

// ------------------------------------------------------------ certificates

// `kxqm start` and `kxqm set` say when the certificate is out of its dates
// (the queue manager still starts: the bindings need no certificate), with
// certificates that `openssl ca` made with dates in the past and the future.
TEST(KxqmCertificates, OutOfDatesIsSaidWithTheDate) {
  QueueManagerFixture qm;
  ASSERT_TRUE(qm.stop());
  const std::string dir = qm.home() + "/certs";
  const std::string script =
      "set -e; mkdir " + dir + " && cd " + dir +
      " && touch index && echo 01 >serial && "
      "printf '%s\\n' '[ca]' 'default_ca=d' '[d]' 'database=index' "
      "'serial=serial' 'new_certs_dir=.' 'default_md=sha256' 'policy=p' "
      "'copy_extensions=copy' 'unique_subject=no' '[p]' 'commonName=supplied' "
      ">ca.cnf && "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -keyout key.pem -out req.pem -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 && "
      "openssl ca -batch -config ca.cnf -selfsign -keyfile key.pem -in "
      "req.pem -out expired.pem -startdate 200101000000Z -enddate "
      "200102000000Z && "
      "openssl ca -batch -config ca.cnf -selfsign -keyfile key.pem -in "
      "req.pem -out notyet.pem -startdate 450101000000Z -enddate "
      "450102000000Z && chmod 600 key.pem";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  struct Case {
    const char* cert;
    std::string warning;
  } cases[] = {
      {"expired.pem", "expired on 2020-01-02 00:00:00 UTC"},
      {"notyet.pem", "is not valid before 2045-01-01 00:00:00 UTC"},
  };
  for (const Case& c : cases) {
    const std::string cert = dir + "/" + c.cert;
    const std::string expected = "kxqm: warning: the certificate in " + cert +
                                 " " + c.warning +
                                 ": TLS clients refuse it until it is "
                                 "replaced\n";
    Result set = kxqm(
        qm, {"set", "QM1", "--tls-cert", cert, "--tls-key", dir + "/key.pem"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.err.find(expected), std::string::npos) << set.err;
    Result start = kxqm(qm, {"start", "QM1", "--port", "0"});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_NE(start.err.find(expected), std::string::npos) << start.err;
    EXPECT_EQ(kxqm(qm, {"stop", "QM1", "--immediate"}).status, 0);
  }
}

// The bindings group gets the way to the queue manager's directory through
// the directories kxqm's user owns, and only those, and loses it again when
// the group is cleared; a directory of someone else's that blocks the way
// is named, and nothing changes.
TEST(KxqmPermissions, TheBindingsGroupGetsTheWayInAndLosesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a group";
  const std::string group = "kxqmg" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(std::system(("groupadd " + group + " >/dev/null 2>&1").c_str()), 0);
  struct Removed {
    std::string group;
    ~Removed() {
      std::system(("groupdel " + group + " >/dev/null 2>&1").c_str());
    }
  } removed{group};
  const gid_t gid = ::getgrnam(group.c_str())->gr_gid;
  QueueManagerFixture qm;
  const std::string qmgrs = qm.home() + "/qmgrs";
  auto mode_and_group = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::make_pair(st.st_mode & 07777, st.st_gid);
  };
  ASSERT_EQ(::chmod(qmgrs.c_str(), 0700), 0);
  const auto home_before = mode_and_group(qm.home());
  Result set = kxqm(qm, {"set", "QM1", "--bindings-group", group});
  ASSERT_EQ(set.status, 0) << set.err;
  for (const std::string& dir : {qm.home(), qmgrs}) {
    EXPECT_EQ(mode_and_group(dir), std::make_pair(mode_t{0710}, gid)) << dir;
  }
  EXPECT_EQ(mode_and_group("/tmp").second, gid_t{0});  // not ours to change
  Result cleared = kxqm(qm, {"set", "QM1", "--bindings-group="});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(mode_and_group(qm.home()), home_before);
  EXPECT_EQ(mode_and_group(qmgrs).first, mode_t{0700});

  // Behind a directory of another account's, closed to the group.
  OtherUser other;
  ASSERT_TRUE(other.made());
  char pattern[] = "/tmp/kxway.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string top = pattern, home = top + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(top.c_str(), other.uid(), static_cast<gid_t>(-1)), 0);
  const std::vector<std::string> env = {"KX_HOME=" + home};
  ASSERT_EQ(run({kxqm_path(), "create", "QMW", "--port=0"}, env).status, 0);
  Result blocked =
      run({kxqm_path(), "set", "QMW", "--bindings-group", group}, env);
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(
      blocked.err.find("members of group " + group + " cannot pass " + top +
                       " (owned by " + other.name() + ", mode 0700)"),
      std::string::npos)
      << blocked.err;
  EXPECT_EQ(mode_and_group(home).first, mode_t{0700});
  EXPECT_EQ(run({kxqm_path(), "set", "QMW"}, env)
                .out.find("bindings_group = " + group),
            std::string::npos);
  fs::remove_all(top);
}

// ------------------------------------------------------------ the service

// The owner (uid) of every file and directory under `dir`, and of `dir`,
// that is not `uid`: "" when all are its.
std::string not_owned_by(const std::string& dir, uid_t uid) {
  std::string others;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && st.st_uid != uid) others += dir + " ";
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid != uid) {
      others += entry.path().string() + " ";
    }
  }
  return others;
}

// Without KX_HOME, root reaches the service's queue managers, and acts as
// the service account there: whatever kxqm makes is the account's, and the
// queue manager it starts runs as it. The account, the home and the
// system-wide configuration naming them are the test's own.
TEST(KxqmService, RootActsAsTheServiceAccountInTheServiceHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second account";
  OtherUser account;
  ASSERT_TRUE(account.made());
  char pattern[] = "/tmp/kxsvc.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string top = pattern, home = top + "/home";
  const std::string config = top + "/kx.conf", etc = top + "/etc";
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  for (const std::string& dir : {home, etc}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), account.uid(), static_cast<gid_t>(-1)), 0);
  }
  std::ofstream(config) << "home = " << home << "\naccount = " << account.name()
                        << "\nsettings = " << etc << "\n";
  const std::vector<std::string> env = {"KX_SYSTEM_CONFIG=" + config,
                                        "HOME=/root", "KX_QUIESCE_GRACE_MS=0"};
  auto as_root = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kxqm_path());
    return run(args, env);
  };
  Result empty = as_root({"list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.err, "kxqm: no queue managers in " + home +
                           "/qmgrs (the service home named in " + config +
                           ")\n");
  Result created = as_root({"create", "QMS", "--port=0", "--default"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(as_root({"list"}).out, "QMS (default) stopped\n");
  Result cleared = as_root({"set", "QMS", "--no-default"});
  EXPECT_EQ(cleared.out,
            "Queue manager QMS is no longer the default; there is none.\n");
  EXPECT_EQ(as_root({"list"}).out, "QMS stopped\n");
  EXPECT_EQ(as_root({"set", "QMS", "--default"}).out,
            "Queue manager QMS is the default.\n");
  ASSERT_EQ(as_root({"start", "QMS"}).status, 0);
  const std::string pid = read_file(home + "/qmgrs/QMS/qmgr.pid");
  struct stat process {};
  ASSERT_EQ(
      ::stat(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, account.uid());
  // kxsc as root reaches it through the bindings, as its owner.
  Result sc = run({KX_TEST_KXSC_PATH, "QMS"}, env, "PING QMGR\n");
  EXPECT_EQ(sc.status, 0) << sc.out << sc.err;
  EXPECT_NE(sc.out.find("KX0001I Queue manager QMS is running."),
            std::string::npos)
      << sc.out << sc.err;
  EXPECT_EQ(as_root({"stop", "QMS", "--immediate"}).status, 0);
  EXPECT_EQ(not_owned_by(home, account.uid()), "");

  // Its settings are kept apart from the store, in the service's settings
  // directory, and go with the queue manager.
  EXPECT_FALSE(fs::exists(home + "/qmgrs/QMS/qmgr.conf"));
  ASSERT_EQ(as_root({"set", "QMS", "quiesce_grace=3"}).status, 0);
  EXPECT_NE(read_file(etc + "/QMS.conf").find("\nquiesce_grace = 3\n"),
            std::string::npos);
  EXPECT_EQ(not_owned_by(etc, account.uid()), "");
  EXPECT_EQ(as_root({"delete", "QMS"}).status, 0);
  EXPECT_FALSE(fs::exists(etc + "/QMS.conf"));
  fs::remove_all(top);
}

// ------------------------------------------------------------ systemd

// What systemd would receive on its notification socket; a datagram socket
// of our own stands in for systemd's, which sd_notify cannot tell apart.
std::string receive_notification(int fd) {
  char buffer[4096];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST(KxqmForeground, TellsSystemdWhenReadyAndWhenStopping) {
#ifndef KX_TEST_SYSTEMD
  GTEST_SKIP() << "kxqm was built without libsystemd";
#endif
  QueueManagerFixture qm;
  ASSERT_TRUE(qm.stop());
  std::string socket_path = qm.home() + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string path = kxqm_path();
  std::vector<std::string> args = {path, "start", "--foreground", "QM1",
                                   "--port=0"};
  std::vector<std::string> env = {"KX_HOME=" + qm.home(),
                                  "NOTIFY_SOCKET=" + socket_path};
  std::vector<char*> av, ev;
  for (std::string& a : args) av.push_back(a.data());
  for (std::string& e : env) ev.push_back(e.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), &actions, nullptr, av.data(),
                        ev.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  std::string ready = receive_notification(fd);
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("MAINPID=" + std::to_string(child)), std::string::npos)
      << ready;
  EXPECT_NE(ready.find("STATUS=accepting connections, port "),
            std::string::npos)
      << ready;
  // Ready means ready: a connect is answered at once.
  EXPECT_EQ(kxqm(qm, {"status", "QM1"}).status, 0);
  ::kill(child, SIGTERM);
  std::string stopping = receive_notification(fd);
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(fd);
}

// ------------------------------------------------------------ log

// "DEVICE:INODE" of the file at `path`, as systemd writes JOURNAL_STREAM.
std::string device_and_inode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// What follows the first `skip` bytes of the file at `path`.
std::string read_after(const std::string& path, size_t skip) {
  std::string all = read_file(path);
  return skip < all.size() ? all.substr(skip) : "";
}

// A line the connection server logs as a refusal: bytes that are no frame
// sent from a TCP peer, which is disconnected.
void send_garbage(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char garbage[] = "these thirty-two bytes: no frame";
    (void)::send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
    char byte;
    (void)::recv(fd, &byte, 1, 0);  // until the server hangs up
  }
  ::close(fd);
}

// Where the queue manager's log lines go when it runs with `setup`.
enum class JournalSetup {
  native,     // JOURNAL_STREAM is its standard error; the native socket is
              // the test's own
  stream,     // JOURNAL_STREAM is its standard error; no native socket
  elsewhere,  // JOURNAL_STREAM names another file
};

// Runs `kxqm start --foreground QM1` for `qm` as `setup` says, in a mount
// namespace of its own where /run is empty but for, with `native`, the
// test's datagram socket `journal` bound at /run/systemd/journal/socket;
// its standard error goes to `err`. Returns its pid, or -1 (the child
// exits 126 when it cannot make the namespace).
pid_t start_logging(const QueueManagerFixture& qm, JournalSetup setup,
                    const std::string& err, const std::string& other,
                    const std::string& journal) {
  std::vector<std::string> args = {kxqm_path(), "start", "--foreground", "QM1",
                                   "--port=0"};
  std::vector<std::string> env = {
      "KX_HOME=" + qm.home(),
      "JOURNAL_STREAM=" +
          device_and_inode(setup == JournalSetup::elsewhere ? other : err)};
  std::vector<char*> av, ev;
  for (std::string& a : args) av.push_back(a.data());
  for (std::string& e : env) ev.push_back(e.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  const pid_t child = ::fork();
  if (child != 0) return child;
  const char* socket_path = "/run/systemd/journal/socket";
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    ::_exit(126);
  }
  if (setup == JournalSetup::native) {
    const int placeholder =
        (::mkdir("/run/systemd", 0755), ::mkdir("/run/systemd/journal", 0755),
         ::open(socket_path, O_CREAT | O_WRONLY, 0600));
    if (placeholder < 0 ||
        ::mount(journal.c_str(), socket_path, nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(126);
    }
    ::close(placeholder);
  }
  const int out = ::open("/dev/null", O_WRONLY);
  const int to = ::open(err.c_str(), O_WRONLY | O_APPEND);
  if (out < 0 || to < 0 || ::dup2(out, 1) < 0 || ::dup2(to, 2) < 0) {
    ::_exit(127);
  }
  ::execve(av[0], av.data(), ev.data());
  ::_exit(127);
}

// The fields of each datagram on `fd` (the native protocol's FIELD=value
// lines), until none comes for two seconds.
std::vector<std::map<std::string, std::string>> journal_entries(int fd) {
  std::vector<std::map<std::string, std::string>> entries;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::map<std::string, std::string> entry;
    std::istringstream lines(std::string(buffer, static_cast<size_t>(n)));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos)
        entry[line.substr(0, eq)] = line.substr(eq + 1);
    }
    entries.push_back(entry);
  }
  return entries;
}

// Under systemd a service's standard error is a stream to the journal, and
// JOURNAL_STREAM names it. Here a file stands in for that stream: the queue
// manager can only compare device and inode, which a file has as well; and
// a datagram socket of the test's own, bound where journald's native socket
// is, stands in for journald, which sd_journal_send cannot tell apart.
// Connected, the queue manager sends each line there with its priority and
// fields (or, without that socket, writes it to the stream with its
// priority in front); named by an inherited JOURNAL_STREAM that is not its
// standard error, it keeps to its log file.
TEST(KxqmLog, ToTheJournalOnlyWhenStandardErrorIsItsStream) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  }
  for (JournalSetup setup :
       {JournalSetup::native, JournalSetup::stream, JournalSetup::elsewhere}) {
    SCOPED_TRACE(setup == JournalSetup::native   ? "the journal's own socket"
                 : setup == JournalSetup::stream ? "the journal's stream"
                                                 : "another file");
    QueueManagerFixture qm;
    ASSERT_TRUE(qm.stop());
    const std::string log = qmgr_log_path(qm.home(), "QM1");
    const size_t logged_before = read_file(log).size();
    const std::string err = qm.home() + "/stderr";
    const std::string other = qm.home() + "/other";
    const std::string journal = qm.home() + "/journal.sock";
    std::ofstream(err).flush();
    std::ofstream(other).flush();
    const int journal_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(journal.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, journal.c_str(), journal.size() + 1);
    ASSERT_EQ(
        ::bind(journal_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const pid_t child = start_logging(qm, setup, err, other, journal);
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && kxqm(qm, {"status", "QM1"}).status != 0; ++i) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (ended) break;
      ::usleep(10000);
    }
    ASSERT_FALSE(ended) << "kxqm start --foreground ended (" << status
                        << "): " << read_file(err);
    ASSERT_EQ(kxqm(qm, {"status", "QM1"}).status, 0);
    const int port =
        std::atoi(read_file(qm.home() + "/qmgrs/QM1/port").c_str());
    ASSERT_GT(port, 0);
    send_garbage(port);
    // A client without credentials: an audit line.
    run({KX_TEST_KXSC_PATH, "-c", "QM1"},
        {"KXSERVER=127.0.0.1:" + std::to_string(port), "HOME=/nonexistent"},
        "PING QMGR\n");
    ::kill(child, SIGTERM);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string stream = "\n" + read_file(err);  // each line after one
    const std::string file = read_after(log, logged_before);
    const auto entries = journal_entries(journal_fd);
    ::close(journal_fd);
    struct Line {
      std::string priority, text;
      const char* message_id;  // for an audit line
    };
    const std::vector<Line> lines = {
        {"6", "queue manager QM1 started, pid " + std::to_string(child),
         nullptr},
        {"4", "connection ", nullptr},
        {"4", "Audit: authentication failed: user (none), peer tcp ",
         "58d1d9d6367f4a848b6f861bf11b113a"},
        {"6", "queue manager QM1 stopped", nullptr},
    };
    for (const Line& line : lines) {
      bool sent = false;
      for (const auto& entry : entries) {
        if (entry.count("MESSAGE") == 0 ||
            entry.at("MESSAGE").rfind(line.text, 0) != 0) {
          continue;
        }
        auto field = [&entry](const char* name) {
          const auto found = entry.find(name);
          return found == entry.end() ? std::string("(none)") : found->second;
        };
        sent = field("PRIORITY") == line.priority &&
               field("KX_QMGR") == "QM1" &&
               field("SYSLOG_IDENTIFIER") == "kxqm" &&
               (line.message_id == nullptr ||
                (field("MESSAGE_ID") == line.message_id &&
                 field("KX_AUDIT") == "authentication"));
        EXPECT_TRUE(sent) << line.text << ": PRIORITY=" << field("PRIORITY")
                          << " KX_QMGR=" << field("KX_QMGR")
                          << " MESSAGE_ID=" << field("MESSAGE_ID");
        if (sent) break;
      }
      const bool streamed = stream.find("\n<" + line.priority + ">" +
                                        line.text) != std::string::npos;
      const bool filed = file.find(line.text) != std::string::npos;
      EXPECT_EQ(sent, setup == JournalSetup::native) << line.text;
      EXPECT_EQ(streamed, setup == JournalSetup::stream) << line.text << " in\n"
                                                         << stream;
      EXPECT_EQ(filed, setup == JournalSetup::elsewhere) << line.text << " in\n"
                                                         << file;
    }
  }
}

// Log rotation renames the file; the next line goes to a new file of the
// old name, whether or not the queue manager is told with SIGHUP (which it
// takes as that and nothing more), and no line is lost.
TEST(KxqmLog, ARotatedFileIsLetGoWithOrWithoutSighup) {
  QueueManagerFixture qm;
  const std::string log = qmgr_log_path(qm.home(), "QM1");
  for (bool hangup : {false, true}) {
    SCOPED_TRACE(hangup ? "renamed, then SIGHUP" : "renamed");
    const std::string rotated = log + (hangup ? ".2" : ".1");
    ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
    if (hangup) {
      ASSERT_EQ(::kill(qm.pid(), SIGHUP), 0);
      send_garbage(qm.port());  // a line after the signal was taken
      EXPECT_EQ(kxqm(qm, {"status", "QM1"}).status, 0);
    }
    ASSERT_TRUE(qm.stop());
    const std::string before = read_file(rotated);
    const std::string after = read_file(log);
    EXPECT_NE(before.find("queue manager QM1 started"), std::string::npos)
        << before;
    EXPECT_EQ(before.find("queue manager QM1 stopped"), std::string::npos)
        << before;
    EXPECT_NE(after.find("queue manager QM1 stopped"), std::string::npos)
        << after;
    if (hangup) {
      EXPECT_NE(after.find("connection "), std::string::npos) << after;
    }
    fs::remove(log);  // the next round begins with a file of its own
    ASSERT_TRUE(qm.start());
  }
}

// ------------------------------------------------------------ repair

// What a program with KXSET, or an older store, can do to the system
// queues; repair resets them with the queue manager stopped, and keeps
// their messages.
TEST(KxqmRepair, ResetsSystemQueuesWithoutTheCommandServer) {
  QueueManagerFixture qm;
  KXLONG h = 0, cmd = 0, dlq = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXOD od = make_od("SYSTEM.ADMIN.COMMAND.QUEUE");
  ASSERT_EQ(open(h, &od, KXOO_SET, &cmd), ok());
  ASSERT_EQ(set_int(h, cmd, KXIA_INHIBIT_PUT, KXQA_PUT_INHIBITED), ok());
  od = make_od("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(open(h, &od, KXOO_OUTPUT | KXOO_SET, &dlq), ok());
  KXMD md = make_md();
  md.Persistence = KXPER_PERSISTENT;
  ASSERT_EQ(put(h, dlq, "kept", &md), ok());
  ASSERT_EQ(set_int(h, dlq, KXIA_INHIBIT_GET, KXQA_GET_INHIBITED), ok());
  disc(&h);
  Result sc = run({KX_TEST_KXSC_PATH, "-w", "1", "QM1"},
                  {"KX_HOME=" + qm.home()}, "PING QMGR\n");
  EXPECT_NE(sc.status, 0) << "the command server cannot be reached";

  ASSERT_TRUE(qm.stop());
  {
    // An older store: the reply model cannot hold a reply.
    qmgr::Store store;
    const Status opened = store.open(qm.home() + "/qmgrs/QM1/qmgr.db");
    ASSERT_TRUE(opened.ok()) << opened.text();
    std::vector<admin::QueueDefinition> queues;
    ASSERT_TRUE(store.load_queues(&queues).ok());
    for (admin::QueueDefinition& d : queues) {
      if (d.name != "SYSTEM.KXSC.REPLY.QUEUE") continue;
      d.max_depth = 0;
      d.max_msg_length = 10;
      ASSERT_TRUE(store.save_queue(d).ok());
    }
  }
  Result r = kxqm(qm, {"repair", "QM1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line :
       {"  SYSTEM.ADMIN.COMMAND.QUEUE: PUT(DISABLED) -> PUT(ENABLED)\n",
        "  SYSTEM.KXSC.REPLY.QUEUE: MAXDEPTH(0) -> MAXDEPTH(999999999), "
        "MAXMSGL(10) -> MAXMSGL(4194304)\n",
        "  SYSTEM.DEAD.LETTER.QUEUE: GET(DISABLED) -> GET(ENABLED)\n",
        "Queue manager QM1 repaired: 3 system queues reset to the "
        "defaults.\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  r = kxqm(qm, {"repair", "QM1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Queue manager QM1: the system queues have their defaults; "
            "nothing to repair.\n");

  ASSERT_TRUE(qm.start());
  sc = run({KX_TEST_KXSC_PATH, "-w", "10", "QM1"}, {"KX_HOME=" + qm.home()},
           "PING QMGR\n");
  EXPECT_EQ(sc.status, 0) << sc.out << sc.err;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  od = make_od("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED, &dlq), ok());
  std::string data;
  EXPECT_EQ(get(h, dlq, &data), ok());
  EXPECT_EQ(data, "kept");
  disc(&h);
}

}  // namespace
}  // namespace kx::test
