/*
 * Runs the `kxqm user` commands, which change or list the users of one queue manager directly in
 * its SQLite store, whether or not the queue manager is running. user_command hands the arguments
 * to a UserTool, whose verbs check them, call open() to check the directory and bring the store up
 * to date, and only then use users_. Once a new password, a removal or a new role is stored, a
 * running queue manager is signalled and given a limited time to answer. Helpers return an exit
 * status, 0 meaning go on, so the first failure decides the status of the command.
 */
#include "users_admin.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "common/names.h"
#include "common/paths.h"
#include "qmgr.h"
#include "security/password_input.h"
#include "security/user_name.h"
#include "security/users_table.h"
#include "store.h"
#include "users_store.h"

namespace kx::qmgr {
namespace {

// Whether process `pid` has the file at `path` open: the queue manager
// holds its lock file open for as long as it runs, so a pid file left by a
// run that ended, its number since given to another process, is not taken
// for the queue manager's.
bool has_open(pid_t pid, const std::string& path) {
  std::error_code ec;
  // The links in /proc/PID/fd hold resolved absolute paths, so a path that goes through a symbolic
  // link would never compare equal without this. A file that does not exist counts as not open.
  const std::filesystem::path wanted = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // When the directory cannot be read, for instance because the process has ended or belongs to
  // another account, the iterator starts at its end and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    // A descriptor may be closed between the listing and this read; the empty path then returned
    // never equals `wanted`, and the search goes on.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == wanted) {
      return true;
    }
  }
  return false;
}

// The real uid of process `pid`, from /proc/PID/status.
bool real_uid_of(pid_t pid, uid_t* uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // The line lists the real, effective, saved and file system uids in that order. From "Uid:
    // 1000 0 0 0", substr(4) drops the tag and the first number read is 1000, the real one.
    std::istringstream fields(line.substr(4));
    unsigned long value = 0;
    if (!(fields >> value)) return false;
    *uid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

// Exit statuses of the command. kOk must stay 0, because callers test a helper's result with `if
// (int rc = ...) return rc;`. kUnknown stands for a missing queue manager as well as a missing
// user.
enum Exit {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kBadName = 3,
  kUnknown = 4,
  kExists = 5,
  kDenied = 10,  // as kxqm's: permission denied
};

class UserTool {
 public:
  UserTool(int in_fd, std::ostream& out, std::ostream& err)
      : in_fd_(in_fd), out_(out), err_(err) {}

  int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& verb = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "add") return add(rest);
    if (verb == "passwd") return passwd(rest);
    if (verb == "remove") return remove(rest);
    if (verb == "role") return role(rest);
    if (verb == "list") return list(rest);
    return usage();
  }

 private:
  int usage() {
    err_ << "usage: kxqm user add QM USER --role admin|monitor|app\n"
            "       kxqm user passwd QM USER\n"
            "       kxqm user remove QM USER\n"
            "       kxqm user role QM USER admin|monitor|app\n"
            "       kxqm user list QM\n"
            "The password is read from standard input (asked twice, without "
            "echo, on a terminal).\n";
    return kUsage;
  }

  // Returns `code` unchanged, so that a caller can report and leave in one statement.
  int error(int code, const std::string& message) {
    err_ << "kxqm: " << message << "\n";
    return code;
  }

  // Checks the queue manager's name and that it exists, then opens its
  // users (bringing an older store to the current version first). 0 or
  // the exit status to give.
  int open(const std::string& qmgr) {
    // Checked first, since the name becomes part of the paths built below.
    if (!names::valid_name(qmgr)) {
      return error(kBadName, "invalid queue manager name '" + qmgr +
                                 "' (1-48 of A-Z a-z 0-9 . _ %)");
    }
    const std::string dir = paths::qmgr_dir(qmgr);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return error(kUnknown, "queue manager " + qmgr + " does not exist");
    }
    // Its store holds the users: not one that another account could swap.
    Status trusted = paths::check_home_dirs(qmgr, false);
    if (!trusted.ok()) return error(kDenied, trusted.text());
    const std::string db = dir + "/" + paths::kDatabaseFile;
    // Store::open creates a database that is missing, so without this test a command on a
    // directory with no store would leave a new, empty one behind.
    if (::stat(db.c_str(), &st) != 0) {
      return error(kFailed,
                   "queue manager " + qmgr + " has no store (" + db + ")");
    }
    {
      // This Store lives only for the block: its open() upgrades the schema to the version that
      // has the users table, and users_ then opens the file through a connection of its own. Even
      // `list` can therefore upgrade an older store.
      Store store;
      Status opened = store.open(db);
      if (!opened.ok()) {
        return error(kFailed, "cannot open the database: " + opened.text());
      }
    }
    Status opened = users_.open(db);
    if (!opened.ok()) {
      return error(kFailed, "cannot open the users: " + opened.text());
    }
    return kOk;
  }

  // Tells the queue manager `qmgr`, when it runs, that the rights of
  // `user` may have ended: it then ends the connections that hold them, at
  // once, and answers. A queue manager that does not run has none. When it
  // cannot be told, or does not answer, says so.
  void tell_queue_manager(const std::string& qmgr, const std::string& user) {
    const std::string dir = paths::qmgr_dir(qmgr);
    State state = State::stopped;
    pid_t pid = 0;
    if (!queue_manager_state(dir, &state, &pid).ok() ||
        state != State::running) {
      return;
    }
    std::string why = "its process cannot be found";
    // The signal goes only to a process that holds the lock file open; otherwise `why` keeps its
    // first text for the warning.
    const Told told = pid > 0 && has_open(pid, dir + "/" + paths::kLockFile)
                          ? signal_users_changed(pid, &why)
                          : Told::not_sent;
    // Only these two outcomes are reported, and as warnings: the change is already stored, so the
    // command still succeeds. With cannot_answer the signal was sent, but no reply can be
    // expected.
    if (told == Told::not_sent) {
      err_ << "kxqm: warning: queue manager " << qmgr
           << " was not told that user " << user << " changed (" << why
           << "); its connections as " << user
           << " keep their rights until they connect again\n";
    } else if (told == Told::no_answer) {
      err_ << "kxqm: warning: queue manager " << qmgr
           << " did not answer within " << kUsersChangedAnswerSeconds
           << " s that it has ended the connections of user " << user
           << " whose rights ended; they end once it does\n";
    }
  }

  enum class Told { answered, cannot_answer, no_answer, not_sent };

  // Sends users_changed_signal() to `pid` and waits for its answer; when
  // it could not be sent, *why says why.
  static Told signal_users_changed(pid_t pid, std::string* why) {
    const int signal = users_changed_signal();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Blocked before the signal is sent, because the answer is the same signal and its default
    // action ends the process. An answer that comes before sigtimedwait, or after the deadline,
    // stays pending instead.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The signal carries no data: it says that users changed, not which one.
    sigval value{};
    if (::sigqueue(pid, signal, value) != 0) {
      *why = "cannot signal process " + std::to_string(pid) + ": " +
             std::strerror(errno);
      return Told::not_sent;
    }
    // A process of another account may not signal this one.
    uid_t uid = 0;
    // A uid that cannot be read is treated like another account's, which avoids waiting out the
    // whole time for an answer that may never come.
    if (!real_uid_of(pid, &uid) || uid != ::getuid()) {
      return Told::cannot_answer;
    }
    // One fixed deadline for all turns of the loop, so interruptions and signals from other
    // processes do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(kUsersChangedAnswerSeconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Told::no_answer;
      // tv_nsec must stay below one second: 2500000000 ns left becomes 2 s and 500000000 ns.
      timespec wait{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
      siginfo_t info{};
      // The same signal from another process is consumed and ignored. A timeout or an interruption
      // returns -1, and the next turn works out afresh what time is left.
      if (::sigtimedwait(&set, &info, &wait) == signal && info.si_pid == pid) {
        return Told::answered;
      }
    }
  }

  // A user name argument: 0 when valid, else the usage exit status.
  int check_user(const std::string& user) {
    if (security::valid_user_name(user)) return kOk;
    // A bad user name gives kUsage; kBadName is for queue manager names.
    return error(kUsage, "invalid user name '" + user +
                             "' (1-64 of A-Z a-z 0-9 . _ - @)");
  }

  // The new password of `user`, as a verifier. 0 or the exit status.
  int new_verifier(const std::string& user, security::Role role,
                   security::UserRecord* out) {
    security::Secret password;
    const std::string prompt = "New password for " + user + ": ";
    Status st =
        security::read_password(in_fd_, prompt.c_str(), true, &password);
    if (!st.ok()) return error(kFailed, st.text());
    st = security::make_user(user, role, password,
                             security::scram::kDefaultIterations, out);
    if (!st.ok()) return error(kFailed, st.text());
    return kOk;
  }

  int add(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string role_text;
    bool have_role = false;
    for (size_t i = 0; i < args.size(); ++i) {
      // The role may stand anywhere: `QM1 --role app alice` leaves QM1 and alice as positional. A
      // second --role, or one with nothing after it, falls through to the '-' branch and gives the
      // usage text.
      if (args[i] == "--role" && i + 1 < args.size() && !have_role) {
        role_text = args[++i];
        have_role = true;
      } else if (args[i].rfind("--role=", 0) == 0 && !have_role) {
        // Skips the 7 characters of "--role=", so "--role=app" gives "app".
        role_text = args[i].substr(7);
        have_role = true;
      } else if (!args[i].empty() && args[i][0] == '-') {
        return usage();
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 2 || !have_role) return usage();
    security::Role role;
    if (!security::parse_role(role_text, &role)) {
      return error(kUsage,
                   "invalid role '" + role_text + "' (admin, monitor or app)");
    }
    const std::string& qmgr = positional[0];
    const std::string& user = positional[1];
    if (int rc = check_user(user)) return rc;
    if (int rc = open(qmgr)) return rc;
    // Refused before the password is asked for, so nobody types one in vain.
    security::UserRecord existing;
    bool found = false;
    Status st = users_.find(user, &existing, &found);
    // A failed lookup is not reported here; the add below then decides the outcome.
    if (st.ok() && found) return exists(qmgr, user);
    security::UserRecord record;
    if (int rc = new_verifier(user, role, &record)) return rc;
    bool added = false;
    st = users_.add(record, &added);
    if (!st.ok()) return error(kFailed, "cannot add the user: " + st.text());
    // Another command may have added the same user while the password was being typed.
    if (!added) return exists(qmgr, user);
    out_ << "User " << user << " (" << security::role_name(role)
         << ") added to queue manager " << qmgr << ".\n";
    // No signal is sent, unlike after the other changes: a new user has no earlier rights to end.
    return kOk;
  }

  int exists(const std::string& qmgr, const std::string& user) {
    return error(kExists, "user " + user + " of queue manager " + qmgr +
                              " already exists");
  }
  int no_user(const std::string& qmgr, const std::string& user) {
    return error(kUnknown, "queue manager " + qmgr + " has no user " + user);
  }

  int passwd(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage();
    const std::string& qmgr = args[0];
    const std::string& user = args[1];
    if (int rc = check_user(user)) return rc;
    if (int rc = open(qmgr)) return rc;
    security::UserRecord existing;
    bool found = false;
    Status st = users_.find(user, &existing, &found);
    if (!st.ok()) return error(kFailed, st.text());
    if (!found) return no_user(qmgr, user);
    security::UserRecord record;
    // The existing role only completes the record. Just the verifier is stored, so a role changed
    // while the password is typed is kept.
    if (int rc = new_verifier(user, existing.role, &record)) return rc;
    st = users_.set_verifier(user, record.verifier, &found);
    if (!st.ok()) {
      return error(kFailed, "cannot change the password: " + st.text());
    }
    // The user may have been removed since the lookup above.
    if (!found) return no_user(qmgr, user);
    out_ << "Password of user " << user << " of queue manager " << qmgr
         << " changed.\n";
    tell_queue_manager(qmgr, user);
    return kOk;
  }

  int remove(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage();
    const std::string& qmgr = args[0];
    const std::string& user = args[1];
    if (int rc = check_user(user)) return rc;
    if (int rc = open(qmgr)) return rc;
    bool found = false;
    // No lookup comes first: the removal itself reports through `found` whether there was such a
    // user.
    Status st = users_.remove(user, &found);
    if (!st.ok()) return error(kFailed, "cannot remove the user: " + st.text());
    if (!found) return no_user(qmgr, user);
    out_ << "User " << user << " removed from queue manager " << qmgr << ".\n";
    tell_queue_manager(qmgr, user);
    return kOk;
  }

  int role(const std::vector<std::string>& args) {
    if (args.size() != 3) return usage();
    const std::string& qmgr = args[0];
    const std::string& user = args[1];
    security::Role role;
    if (!security::parse_role(args[2], &role)) {
      return error(kUsage,
                   "invalid role '" + args[2] + "' (admin, monitor or app)");
    }
    if (int rc = check_user(user)) return rc;
    if (int rc = open(qmgr)) return rc;
    bool found = false;
    Status st = users_.set_role(user, role, &found);
    if (!st.ok()) return error(kFailed, "cannot change the role: " + st.text());
    if (!found) return no_user(qmgr, user);
    out_ << "Role of user " << user << " of queue manager " << qmgr
         << " set to " << security::role_name(role) << ".\n";
    // Sent for every role that is set, even a higher or an unchanged one; the roles are not
    // compared here.
    tell_queue_manager(qmgr, user);
    return kOk;
  }

  int list(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage();
    if (int rc = open(args[0])) return rc;
    std::vector<security::UserRecord> users;
    Status st = users_.list(&users);
    if (!st.ok()) return error(kFailed, st.text());
    for (const security::UserRecord& u : users) {
      out_ << u.name << " " << security::role_name(u.role) << "\n";
    }
    return kOk;
  }

  int in_fd_;
  std::ostream& out_;
  std::ostream& err_;
  // Usable only after open() has returned kOk.
  UsersStore users_;
};

}  // namespace

// A function rather than a constant, because the C library determines SIGRTMIN at run time. The
// tool sends this signal and awaits the same one as the answer.
int users_changed_signal() { return SIGRTMIN; }

int user_command(const std::vector<std::string>& args, int in_fd,
                 std::ostream& out, std::ostream& err) {
  UserTool tool(in_fd, out, err);
  return tool.run(args);
}

}  // namespace kx::qmgr
