// Roles over the bindings of a real queue manager, as other local accounts
// see them: accounts and a group made by the test (it runs as root), users
// given their roles with `kxqm user add`, connect through roles_client
// (libkxbind) and send commands through the package (real regina,
// samples/kxcmd.rexx, ZEPHSVC). Nobody but the owner gets in until
// the settings name a bindings group; then an account gets in only while it
// is in the group and its user name is granted a role, and each open and
// each command is what that role allows. Every command run or refused, and
// every refused peer and open, leaves an audit line in the queue manager's
// log. Over TCP the same table holds for the user each connection
// authenticated as, and a second account gets in only with its own user's
// right password.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "qmgr_log.h"
#include "reachable.h"

namespace {

namespace fs = std::filesystem;
using kx::test::qmgr_log_path;
using kx::test::read_file;

constexpr char kQm[] = "QM1";
constexpr auto kRunLimit = std::chrono::seconds(60);

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Result {
  int status = -1;
  std::string output;  // standard output and error
};

bool shell(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// Reads `fd` to its end, for at most kRunLimit; false when that passed.
bool read_to_end(int fd, std::string* out) {
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Starts `argv` with exactly `env` and `input` on its standard input, as
// `account` (with the groups the group file gives it, as a login would) or,
// when null, as this process. Its standard output and error go to the
// returned descriptor.
pid_t spawn(const Account* account, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const std::string& input,
            int* out_fd) {
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (std::string& s : a) av.push_back(s.data());
  for (std::string& s : e) ev.push_back(s.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  int pipe_fds[2], in_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  if (::pipe2(in_fds, O_CLOEXEC) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(in_fds[0], 0) < 0 || ::dup2(pipe_fds[1], 1) < 0 ||
        ::dup2(pipe_fds[1], 2) < 0) {
      ::_exit(127);
    }
    if (account != nullptr &&
        (::initgroups(account->name.c_str(), account->gid) != 0 ||
         ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)) {
      ::_exit(126);
    }
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(in_fds[0]);
  // A line or two: the pipe holds it all, so this never waits for the
  // program to read.
  const bool written = ::write(in_fds[1], input.data(), input.size()) ==
                       static_cast<ssize_t>(input.size());
  ::close(in_fds[1]);
  if (pid < 0 || !written) {
    ::close(pipe_fds[0]);
    return -1;
  }
  *out_fd = pipe_fds[0];
  return pid;
}

// Reads `fd` up to its next newline, for at most kRunLimit; false when the
// line did not come.
bool read_line(int fd, std::string* line) {
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

Result run_as(const Account* account, const std::vector<std::string>& argv,
              const std::vector<std::string>& env,
              const std::string& input = "") {
  Result r;
  int fd = -1;
  const pid_t pid = spawn(account, argv, env, input, &fd);
  if (pid < 0) return r;
  if (!read_to_end(fd, &r.output)) ::kill(pid, SIGKILL);
  ::close(fd);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return r;
}

std::string options_text(int32_t options) { return std::to_string(options); }

// Where the programs the tests run are: the build's and the source tree's
// own paths for this process (root), copies in a place the test's accounts
// can reach for them (the checkout may sit where only root may enter).
struct Programs {
  std::string roles_client = ROLES_CLIENT_PATH;
  std::string regina = ZEPH_REGINA_PATH;
  std::string kxcmd = ZEPH_SAMPLES_DIR "/kxcmd.rexx";
  std::string addons = ZEPH_ADDON_DIR;
  std::string library_path;  // "LD_LIBRARY_PATH=..." when copies need it
};

Programs reachable_programs(kx::test::ReachableCopies* reach) {
  Programs p;
  p.roles_client = reach->program(p.roles_client);
  p.regina = reach->program(p.regina);
  p.kxcmd = reach->file(p.kxcmd);
  p.addons = reach->directory(p.addons);
  p.library_path = reach->library_path();
  return p;
}

// The environment of regina running kxcmd.rexx from `programs`, with
// `more` settings.
std::vector<std::string> package_environment(const Programs& programs,
                                             std::vector<std::string> more) {
  more.push_back("PATH=/usr/bin:/bin");
  more.push_back("REGINA_ADDON_DIR=" + programs.addons);
  if (!programs.library_path.empty()) more.push_back(programs.library_path);
  if (std::strlen(ZEPH_REXX_PRELOAD) > 0) more.push_back(ZEPH_REXX_PRELOAD);
  return more;
}

// What kxcmd.rexx prints for `args` (its options and the command): the
// result string, then the response's lines when there are any.
std::string kxcmd(const Account* account, const Programs& programs,
                  const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  std::vector<std::string> argv = {programs.regina, programs.kxcmd};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string answer = run_as(account, argv, env).output;
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

struct CommandRow {
  std::string kind;  // "admin", "monitor" or "app"
  std::string text;
  std::string answer;  // the whole answer: a refusal is one line
  bool more = false;   // a display: its attributes follow the answer
};

// Each role against each verb, as the package's command function `package`
// ("ZEPHSVC", "ZEPHCLC") answers them, `users` naming the user of each
// role. The queue ROLES.APP exists; refusals change nothing.
std::vector<CommandRow> role_commands(
    const std::string& package,
    const std::map<std::string, std::string>& users) {
  const std::string ok = "0 0 0 " + package + " OK\n";
  const std::string app_refused =
      "2035 2 2 " + package +
      " KXOPEN for Command Queue SYSTEM.ADMIN.COMMAND.QUEUE FAILED";
  const std::string monitor = users.at("monitor");
  auto refused = [&](const char* verb) {
    return ok + "KX0213E " + verb + " is not allowed to user " + monitor +
           " (role monitor): nothing was changed.";
  };
  const std::string running =
      ok + "KX0001I Queue manager " + std::string(kQm) + " is running.";
  return {
      {"admin", "PING QMGR", running},
      {"monitor", "PING QMGR", running},
      {"app", "PING QMGR", app_refused},
      {"monitor", "DISPLAY QLOCAL(ROLES.APP)",
       ok + "KX0020I Display of QLOCAL(ROLES.APP): 1 object.\n", true},
      {"app", "DISPLAY QLOCAL(ROLES.APP)", app_refused},
      {"monitor", "DEFINE QLOCAL(ROLES.MONITOR)", refused("DEFINE")},
      {"monitor", "ALTER QLOCAL(ROLES.APP) DESCR('changed')", refused("ALTER")},
      {"monitor", "CLEAR QLOCAL(ROLES.APP)", refused("CLEAR")},
      {"monitor", "DELETE QLOCAL(ROLES.APP)", refused("DELETE")},
      // A monitor sees who is connected and what went through a queue,
      // and may not set the counts back.
      {"monitor", "DISPLAY CONN(*)", ok + "KX0024I Display of CONN(*): ", true},
      {"monitor", "DISPLAY QSTATS(ROLES.APP)",
       ok + "KX0023I Display of QSTATS(ROLES.APP): 1 object.\n", true},
      {"monitor", "RESET QSTATS(ROLES.APP)", refused("RESET")},
      {"app", "DISPLAY CONN(*)", app_refused},
      {"admin", "RESET QSTATS(ROLES.APP)",
       ok + "KX0016I QSTATS(ROLES.APP) reset: 1 object.\n", true},
      {"app", "DELETE QLOCAL(ROLES.APP)", app_refused},
      {"admin", "ALTER QLOCAL(ROLES.APP) DESCR('kept')",
       ok + "KX0012I QLOCAL(ROLES.APP) altered."},
      // What was refused changed nothing.
      {"admin", "DISPLAY QLOCAL(ROLES.MONITOR)",
       ok + "KX0201E QLOCAL(ROLES.MONITOR) not found."},
  };
}

class RolesOverBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the test makes local accounts and a group "
                      "of its own, and runs programs as them";
    }
    if (!shell("command -v useradd && command -v groupadd")) {
      GTEST_SKIP() << "needs useradd and groupadd to make local accounts";
    }
    const std::string tag = std::to_string(::getpid() % 100000);
    group_ = "kxrg" + tag;
    ASSERT_TRUE(shell("groupadd " + group_)) << "groupadd " << group_;
    made_group_ = true;
    // One account per role, one in the group without a role, and one with
    // a role that is not in the group.
    const std::map<std::string, char> letters = {{"admin", 'a'},
                                                 {"monitor", 'm'},
                                                 {"app", 'p'},
                                                 {"none", 'n'},
                                                 {"outside", 'o'}};
    for (const auto& [kind, letter] : letters) {
      const std::string name = std::string("kxr") + letter + tag;
      const bool member = kind != "outside";
      ASSERT_TRUE(shell("useradd -M -N -s /usr/sbin/nologin " +
                        std::string(member ? "-G " + group_ + " " : "") + name))
          << "useradd " << name;
      made_.push_back(name);
      struct passwd* pw = ::getpwnam(name.c_str());
      ASSERT_NE(pw, nullptr) << name;
      accounts_[kind] = Account{name, pw->pw_uid, pw->pw_gid};
    }
    programs_ = reachable_programs(&reach_);
    char pattern[] = "/tmp/kxroles.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    Result created = kxqm({"create", kQm, "--port=0"});
    ASSERT_EQ(created.status, 0) << created.output;
    // The way to the queue manager's directory, which then decides.
    ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((home_ + "/qmgrs").c_str(), 0711), 0);
  }

  void TearDown() override {
    stop_queue_manager();
    if (!home_.empty()) fs::remove_all(home_);
    for (const std::string& name : made_) {
      EXPECT_TRUE(shell("userdel " + name)) << "cannot remove user " << name;
    }
    if (made_group_) {
      EXPECT_TRUE(shell("groupdel " + group_)) << "cannot remove " << group_;
    }
  }

  // `kxqm ARGS...` as this process (the owner), `input` on its standard
  // input.
  Result kxqm(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kx::test::kxqm_path());
    return run_as(nullptr, args, {"KX_HOME=" + home_, "KX_QUIESCE_GRACE_MS=0"},
                  input);
  }

  // Gives the users table a user for each account kind -> role in
  // `grants`, then starts the queue manager.
  void start_queue_manager(const std::map<std::string, std::string>& grants) {
    for (const auto& [kind, role] : grants) {
      // Its password is of no use on the bindings, but a user has one.
      Result added =
          kxqm({"user", "add", kQm, accounts_.at(kind).name, "--role", role},
               "not-used-on-the-bindings\n");
      ASSERT_EQ(added.status, 0) << added.output;
    }
    Result started = kxqm({"start", kQm});
    ASSERT_EQ(started.status, 0) << started.output;
    started_ = true;
  }

  void stop_queue_manager() {
    if (!started_) return;
    Result stopped = kxqm({"stop", kQm, "--immediate"});
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    started_ = false;
  }

  // The environment of a program run as one of the accounts.
  std::vector<std::string> environment() const {
    return package_environment(programs_, {"KX_HOME=" + home_});
  }

  // roles_client's lines for `kind` (nullptr: this process, the owner).
  std::string opens(const char* kind, const std::vector<std::string>& ops) {
    std::vector<std::string> argv = {
        kind ? programs_.roles_client : Programs().roles_client, kQm};
    argv.insert(argv.end(), ops.begin(), ops.end());
    Result r =
        run_as(kind ? &accounts_.at(kind) : nullptr, argv, environment());
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // What the package answers `kind` for `text` over the bindings.
  std::string command(const char* kind, const std::string& text) {
    return kxcmd(&accounts_.at(kind), programs_, {"-m", kQm, text},
                 environment());
  }

  std::string log() const { return read_file(qmgr_log_path(home_, kQm)); }

  std::string group_;
  bool made_group_ = false;
  std::vector<std::string> made_;
  std::map<std::string, Account> accounts_;
  kx::test::ReachableCopies reach_;
  Programs programs_;
  std::string home_;
  bool started_ = false;
};

TEST_F(RolesOverBindings, WithoutAGroupOnlyTheOwnerGetsIn) {
  start_queue_manager({{"admin", "admin"}});
  EXPECT_EQ(opens(nullptr, {}), "CONN 0 0\n");
  EXPECT_EQ(opens("admin", {}), "CONN 2 2035\n");
  const std::string dir = home_ + "/qmgrs/" + kQm;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RolesOverBindings, TheGroupLetsInGrantedAccountsWithTheirRoles) {
  Result set = kxqm({"set", kQm, "--bindings-group=" + group_});
  ASSERT_EQ(set.status, 0) << set.output;
  start_queue_manager({{"admin", "admin"},
                       {"monitor", "monitor"},
                       {"app", "app"},
                       {"outside", "admin"}});
  const std::string dir = home_ + "/qmgrs/" + kQm;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  struct group* g = ::getgrnam(group_.c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(st.st_gid, g->gr_gid);

  // The owner defines what the others try; then each open, by role.
  EXPECT_EQ(command("admin", "DEFINE QLOCAL(ROLES.APP)"),
            "0 0 0 ZEPHSVC OK\nKX0010I QLOCAL(ROLES.APP) created.");
  const std::string in = options_text(KXOO_INPUT_SHARED);
  const std::string browse = options_text(KXOO_BROWSE);
  const std::string out = options_text(KXOO_OUTPUT);
  const std::string inquire = options_text(KXOO_INQUIRE);
  const std::vector<std::string> ops = {
      "ROLES.APP:" + in,
      "ROLES.APP:" + browse,
      "ROLES.APP:" + out,
      "ROLES.APP:" + inquire,
      "SYSTEM.DEFAULT.LOCAL.QUEUE:" + out,
      "SYSTEM.DEFAULT.LOCAL.QUEUE:" + inquire,
      "SYSTEM.ADMIN.COMMAND.QUEUE:" + out,
      "SYSTEM.DEFAULT.MODEL.QUEUE:" + in,
      "NO.SUCH.QUEUE:" + out,
      // A dynamic queue's whole name, and one of the queue manager's own,
      // are an administrator's to give.
      "SYSTEM.DEFAULT.MODEL.QUEUE:" + in + ":ORDERS.IN",
      "SYSTEM.DEFAULT.MODEL.QUEUE:" + in + ":SYSTEM.*",
  };
  // Each row: who, then the codes of each open in `ops`.
  struct Row {
    const char* kind;
    std::vector<const char*> codes;
  };
  const std::vector<Row> rows = {
      {"admin",
       {"0 0", "0 0", "0 0", "0 0", "0 0", "0 0", "0 0", "0 0", "2 2085", "0 0",
        "0 0"}},
      {"monitor",
       {"2 2035", "2 2035", "2 2035", "0 0", "2 2035", "0 0", "0 0", "0 0",
        "2 2035", "2 2011", "2 2011"}},
      // An app may open any queue that is not SYSTEM.*, so a name that
      // does not exist is named as such.
      {"app",
       {"0 0", "0 0", "0 0", "0 0", "2 2035", "2 2035", "2 2035", "2 2035",
        "2 2085", "2 2035", "2 2035"}},
  };
  for (const Row& row : rows) {
    std::string expected = "CONN 0 0\n";
    for (size_t i = 0; i < ops.size(); ++i) {
      const size_t colon = ops[i].find(':');
      const size_t second = ops[i].find(':', colon + 1);
      expected += "OPEN " + ops[i].substr(0, colon) + " " +
                  ops[i].substr(colon + 1, second - colon - 1) + " " +
                  row.codes[i] + "\n";
    }
    EXPECT_EQ(opens(row.kind, ops), expected) << row.kind;
  }
  // In the group without a role, or granted a role outside the group: no
  // way in.
  EXPECT_EQ(opens("none", {}), "CONN 2 2035\n");
  EXPECT_EQ(opens("outside", {}), "CONN 2 2035\n");
  EXPECT_EQ(opens(nullptr, {"SYSTEM.ADMIN.COMMAND.QUEUE:" + out}),
            "CONN 0 0\nOPEN SYSTEM.ADMIN.COMMAND.QUEUE " + out + " 0 0\n");

  // Each role against each verb, through the package.
  std::map<std::string, std::string> users;
  for (const auto& [kind, account] : accounts_) users[kind] = account.name;
  for (const CommandRow& row : role_commands("ZEPHSVC", users)) {
    std::string answer = command(row.kind.c_str(), row.text);
    if (row.more) answer = answer.substr(0, row.answer.size());
    EXPECT_EQ(answer, row.answer) << row.kind << ": " << row.text;
  }
  EXPECT_EQ(command("admin", "DELETE QLOCAL(ROLES.APP)"),
            "0 0 0 ZEPHSVC OK\nKX0013I QLOCAL(ROLES.APP) deleted.");

  // The users table is read at each KXCONN: a user removed, or given
  // another role, has that from its next one, with no restart.
  Result removed = kxqm({"user", "remove", kQm, accounts_.at("app").name});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(opens("app", {}), "CONN 2 2035\n");
  Result again =
      kxqm({"user", "add", kQm, accounts_.at("app").name, "--role", "monitor"},
           "not-used-on-the-bindings\n");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(opens("app", {"SYSTEM.ADMIN.COMMAND.QUEUE:" + out}),
            "CONN 0 0\nOPEN SYSTEM.ADMIN.COMMAND.QUEUE " + out + " 0 0\n");

  // The audit trail: who ran or was refused what, from where, with the
  // first message id of its response; and the peers refused at KXCONN.
  const std::string trail = log();
  const Account& monitor = accounts_.at("monitor");
  const Account& admin = accounts_.at("admin");
  const std::vector<std::string> lines = {
      "Audit: command refused: user " + monitor.name +
          " (role monitor), peer local pid ",
      " uid " + std::to_string(monitor.uid) +
          ": \"DEFINE QLOCAL(ROLES.MONITOR)\": KX0213E\n",
      "Audit: command run: user " + admin.name +
          " (role admin), peer local pid ",
      " uid " + std::to_string(admin.uid) +
          ": \"DEFINE QLOCAL(ROLES.APP)\": KX0010I\n",
      "Audit: authentication failed: user " + accounts_.at("none").name +
          ", peer local pid ",
      " uid " + std::to_string(accounts_.at("none").uid) + ": ",
      // The first open each account was refused (the others of the minute
      // are counted into its next such line).
      "Audit: open refused: user " + monitor.name +
          " (role monitor), peer local pid ",
      " uid " + std::to_string(monitor.uid) +
          ": ROLES.APP for shared input (reason 2035)\n",
      "Audit: open refused: user " + accounts_.at("app").name +
          " (role app), peer local pid ",
      " uid " + std::to_string(accounts_.at("app").uid) +
          ": SYSTEM.DEFAULT.LOCAL.QUEUE for output (reason 2035)\n",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(trail.find(line), std::string::npos) << line << "\n" << trail;
  }
}

// A temporary queue is its maker's over the bindings too: while one
// account's process holds the reply queue it made, an app account's opens
// of it are refused whatever the option, another process of the same
// account opens it, and so does an administrator's account.
TEST_F(RolesOverBindings, ATemporaryQueueIsOpenedOnlyByItsMaker) {
  Result set = kxqm({"set", kQm, "--bindings-group=" + group_});
  ASSERT_EQ(set.status, 0) << set.output;
  start_queue_manager(
      {{"admin", "admin"}, {"monitor", "monitor"}, {"app", "app"}});
  const std::string release = home_ + "/release";
  int fd = -1;
  const pid_t holder =
      spawn(&accounts_.at("monitor"),
            {programs_.roles_client, kQm,
             "--hold=SYSTEM.DEFAULT.MODEL.QUEUE:ZEPHSV.*:" + release},
            environment(), "", &fd);
  ASSERT_GT(holder, 0);
  // However the test ends, the holder is let go and collected before its
  // account is removed.
  struct Released {
    std::string file;
    int fd;
    pid_t pid;
    ~Released() {
      std::ofstream(file).put('\n');
      std::string rest;
      read_to_end(fd, &rest);
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } released{release, fd, holder};
  std::string connected, held;
  ASSERT_TRUE(read_line(fd, &connected) && read_line(fd, &held));
  ASSERT_EQ(connected, "CONN 0 0");
  ASSERT_EQ(held.rfind("HOLD ZEPHSV.", 0), 0u) << held;
  ASSERT_EQ(held.substr(held.size() - 4), " 0 0") << held;
  const std::string name = held.substr(5, held.find(' ', 5) - 5);
  auto op = [&](int32_t options) { return name + ":" + options_text(options); };
  auto line = [&](int32_t options, const char* codes) {
    return "OPEN " + name + " " + options_text(options) + " " + codes + "\n";
  };
  EXPECT_EQ(opens("app", {op(KXOO_INPUT_SHARED), op(KXOO_BROWSE),
                          op(KXOO_OUTPUT), op(KXOO_INQUIRE)}),
            "CONN 0 0\n" + line(KXOO_INPUT_SHARED, "2 2035") +
                line(KXOO_BROWSE, "2 2035") + line(KXOO_OUTPUT, "2 2035") +
                line(KXOO_INQUIRE, "2 2035"));
  EXPECT_EQ(opens("monitor", {op(KXOO_INQUIRE)}),
            "CONN 0 0\n" + line(KXOO_INQUIRE, "0 0"));
  EXPECT_EQ(opens("admin", {op(KXOO_BROWSE), op(KXOO_OUTPUT)}),
            "CONN 0 0\n" + line(KXOO_BROWSE, "0 0") + line(KXOO_OUTPUT, "0 0"));
  const Account& app = accounts_.at("app");
  const std::string trail = log();
  EXPECT_NE(trail.find("Audit: open refused: user " + app.name +
                       " (role app), peer local pid "),
            std::string::npos)
      << trail;
  EXPECT_NE(trail.find(" uid " + std::to_string(app.uid) + ": " + name +
                       " for shared input (reason 2035)\n"),
            std::string::npos)
      << trail;
}

// A group account's session over the bindings holds the role its user had
// when it connected only while the user has it: `kxqm user role` ends the
// session at once (its next open finds the connection broken), with an
// audit line.
TEST_F(RolesOverBindings, ASessionEndsWhenItsUsersRoleChanges) {
  Result set = kxqm({"set", kQm, "--bindings-group=" + group_});
  ASSERT_EQ(set.status, 0) << set.output;
  start_queue_manager({{"monitor", "monitor"}});
  const Account& monitor = accounts_.at("monitor");
  const std::string go = home_ + "/go";
  const std::string inquire =
      "SYSTEM.DEFAULT.LOCAL.QUEUE:" + options_text(KXOO_INQUIRE);
  int fd = -1;
  const pid_t pid = spawn(
      &monitor, {programs_.roles_client, kQm, inquire, "WAIT:" + go, inquire},
      environment(), "", &fd);
  ASSERT_GT(pid, 0);
  // Connected and past its first open once it says it waits.
  std::string output;
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  char buffer[256];
  while (output.find("WAIT\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  Result changed = kxqm({"user", "role", kQm, monitor.name, "app"});
  EXPECT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(changed.output.find("warning"), std::string::npos)
      << changed.output;
  const std::string line = "Audit: sessions ended: user " + monitor.name +
                           ": its role changed from monitor to app; 1 "
                           "session ended\n";
  while (log().find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    ::usleep(20000);
  }
  EXPECT_NE(log().find(line), std::string::npos) << log();
  std::ofstream(go.c_str()) << "go\n";
  EXPECT_TRUE(read_to_end(fd, &output));
  ::close(fd);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string open_inquire =
      "OPEN SYSTEM.DEFAULT.LOCAL.QUEUE " + options_text(KXOO_INQUIRE);
  EXPECT_EQ(output, "CONN 0 0\n" + open_inquire + " 0 0\nWAIT\n" +
                        open_inquire + " 2 2009\n");
}

// Over TCP the role is the one of the user the connection authenticated
// as: the same table through ZEPHCLC, each user with its password in
// KXUSER and KXPASSWORD. Needs no second account.
TEST(RolesOverTcp, EachAuthenticatedUserHoldsItsRole) {
  kx::test::QueueManagerFixture::Options options;
  options.name = kQm;
  options.set_environment = false;  // each call says who it is
  kx::test::QueueManagerFixture qm(options);
  const std::map<std::string, std::string> users = {
      {"admin", "tcpadmin"}, {"monitor", "tcpmonitor"}, {"app", "tcpapp"}};
  for (const auto& [role, user] : users) {
    const std::string password = "the password of " + user + "\n";
    std::string out;
    ASSERT_EQ(
        qm.kxqm({"user", "add", kQm, user, "--role", role}, &out, &password), 0)
        << out;
  }
  auto answer = [&](const std::string& role, const std::string& text) {
    const std::string& user = users.at(role);
    return kxcmd(nullptr, Programs(), {"-c", "-m", kQm, text},
                 package_environment(
                     Programs(), {"KXSERVER=" + qm.server(), "KXUSER=" + user,
                                  "KXPASSWORD=the password of " + user,
                                  "HOME=" + qm.home()}));
  };
  ASSERT_EQ(answer("admin", "DEFINE QLOCAL(ROLES.APP)"),
            "0 0 0 ZEPHCLC OK\nKX0010I QLOCAL(ROLES.APP) created.");
  for (const CommandRow& row : role_commands("ZEPHCLC", users)) {
    std::string got = answer(row.kind, row.text);
    if (row.more) got = got.substr(0, row.answer.size());
    EXPECT_EQ(got, row.answer) << row.kind << ": " << row.text;
  }
  const std::string trail = read_file(qmgr_log_path(qm.home(), kQm));
  for (const std::string& line :
       {std::string("Audit: command refused: user tcpmonitor (role monitor), "
                    "peer tcp 127.0.0.1 port "),
        std::string(": \"DEFINE QLOCAL(ROLES.MONITOR)\": KX0213E\n"),
        std::string("Audit: command run: user tcpadmin (role admin), peer "
                    "tcp 127.0.0.1 port ")}) {
    EXPECT_NE(trail.find(line), std::string::npos) << line << "\n" << trail;
  }
}

// A second local account reaches the queue manager over loopback TCP like
// anyone on the network: the port is open to it, its uid is nothing, and
// only the credentials of a user of the queue manager let it in. Without
// any, or with a wrong password, KXCONN is refused with 2035; with its own
// user's right password it runs a command.
TEST(TcpFromAnotherAccount, GetsInOnlyWithItsOwnRightCredentials) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the test makes a local account of its own "
                    "and runs the package as it";
  }
  if (!shell("command -v useradd")) {
    GTEST_SKIP() << "needs useradd to make a local account";
  }
  const std::string name = "kxrt" + std::to_string(::getpid() % 100000);
  ASSERT_TRUE(shell("useradd -M -N -s /usr/sbin/nologin " + name))
      << "useradd " << name;
  struct Removed {
    std::string name;
    ~Removed() { EXPECT_TRUE(shell("userdel " + name)) << "userdel " << name; }
  } removed{name};
  struct passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr) << name;
  const Account account{name, pw->pw_uid, pw->pw_gid};
  kx::test::ReachableCopies reach;
  const Programs programs = reachable_programs(&reach);

  kx::test::QueueManagerFixture::Options options;
  options.name = kQm;
  options.set_environment = false;  // each call says who it is
  kx::test::QueueManagerFixture qm(options);
  const std::string password = "the pass phrase of " + name;
  std::string out;
  const std::string input = password + "\n";
  ASSERT_EQ(
      qm.kxqm({"user", "add", kQm, name, "--role", "admin"}, &out, &input), 0)
      << out;

  // PING QMGR through ZEPHCLC as the account; HOME has no credentials file.
  auto ping = [&](const std::vector<std::string>& credentials) {
    std::vector<std::string> env = credentials;
    env.push_back("KXSERVER=" + qm.server());
    env.push_back("HOME=/nonexistent");
    return kxcmd(&account, programs, {"-c", "-m", kQm, "PING QMGR"},
                 package_environment(programs, env));
  };
  const std::string refused =
      "2035 2 2 ZEPHCLC KXCONN to QM " + std::string(kQm) + " FAILED";
  const std::string running = "0 0 0 ZEPHCLC OK\nKX0001I Queue manager " +
                              std::string(kQm) + " is running.";
  const std::vector<std::string> right = {"KXUSER=" + name,
                                          "KXPASSWORD=" + password};
  struct Case {
    const char* what;
    std::vector<std::string> credentials;
  };
  const std::vector<Case> refusals = {
      {"no credentials", {}},
      {"a wrong password", {"KXUSER=" + name, "KXPASSWORD=not " + password}},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(ping(c.credentials), refused) << c.what;
    // A success forgets the peer's failures, which would otherwise hold
    // its next connections longer and longer.
    EXPECT_EQ(ping(right), running) << "right credentials after " << c.what;
  }
  const std::string trail = read_file(qmgr_log_path(qm.home(), kQm));
  for (const std::string& line :
       {std::string("Audit: authentication failed: user (none), peer tcp "
                    "127.0.0.1 port "),
        "Audit: authentication failed: user " + name +
            ", peer tcp 127.0.0.1 port "}) {
    EXPECT_NE(trail.find(line), std::string::npos) << line << "\n" << trail;
  }
  EXPECT_EQ(trail.find(password), std::string::npos);
}

}  // namespace
