// A real queue manager for one test: kx::test::QueueManagerFixture.
//
// The constructor makes a fresh temporary KX_HOME, runs the real `kxqm`
// binary to create the queue manager, give it a user (kTestUser, role
// admin, a fresh random password) and start it on a free TCP port, and
// (unless told otherwise) sets KX_HOME, KXSERVER, KXUSER and KXPASSWORD in
// this process so that both libkxbind (by name) and libkxclient (through
// KXSERVER, authenticated as that user) reach it, and KX_KNOWN_SERVERS to a
// file in that KX_HOME (the salts the client remembers,
// security/known_servers.h, go with the queue manager). The destructor stops it
// (`kxqm stop --immediate`), kills its process if that fails, deletes it,
// removes the temporary directory and restores the environment variables. This
// process becomes a child subreaper (prctl PR_SET_CHILD_SUBREAPER), so that
// queue managers started through kxqm are its children and the destructor can
// collect them (it collects every child process that has ended by then).
//
//   kx::test::QueueManagerFixture qm;           // throws on failure
//   KXCONN(qm.name_field(), &hconn, &cc, &rc);  // either library
//
// Shell tests use kxqm directly (its path is kx::test::kxqm_path(), or the
// CMake target `kxqm`, built as build/bin/kxqm):
//
//   export KX_HOME=$(mktemp -d)
//   kxqm create QM1 && kxqm start QM1 --port 0
//   echo "$KXPASSWORD" | kxqm user add QM1 "$KXUSER" --role admin
//   export KXSERVER=127.0.0.1:$(cat "$KX_HOME/qmgrs/QM1/port")
//   ...
//   kxqm stop QM1 --immediate; rm -rf "$KX_HOME"
//
// Thread-safety: construct and destroy on the test's main thread before and
// after any other threads run (it changes the environment); the accessors
// may be used from any thread.
#ifndef TESTS_HARNESS_KX_FIXTURE_H
#define TESTS_HARNESS_KX_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kx::test {

// Absolute path of the kxqm binary this build made.
std::string kxqm_path();

// The user every fixture's queue manager has.
constexpr const char* kTestUser = "kxtest";

class QueueManagerFixture {
 public:
  struct Options {
    std::string name = "QM1";
    bool set_environment = true;  // set KX_HOME, KXSERVER, KXUSER, KXPASSWORD
                                  // and KX_KNOWN_SERVERS
    int grace_ms = 10000;         // KX_QUIESCE_GRACE_MS for the qmgr
  };

  // Creates and starts the queue manager; throws std::runtime_error (with
  // kxqm's output) when it cannot.
  QueueManagerFixture();
  explicit QueueManagerFixture(Options options);
  ~QueueManagerFixture();
  QueueManagerFixture(const QueueManagerFixture&) = delete;
  QueueManagerFixture& operator=(const QueueManagerFixture&) = delete;

  const std::string& name() const { return options_.name; }
  // The name as a 48-character blank-padded field, for KXCONN.
  const char* name_field() const { return name_field_.c_str(); }
  const std::string& home() const { return home_; }  // KX_HOME
  int port() const { return port_; }
  std::string server() const;  // KXSERVER value, "127.0.0.1:PORT"
  // The password of kTestUser (the KXPASSWORD value).
  const std::string& password() const { return password_; }
  pid_t pid() const;  // the queue manager's process, 0 if none
  // A socket connected to the bindings (the queue manager's Unix socket),
  // for tests that speak frames themselves; -1 when it cannot connect.
  int connect_bindings() const;

  // Runs `kxqm ARGS...` with this KX_HOME; returns its exit status and, if
  // `output` is given, its standard output and error.
  // With `input`, kxqm reads it from its standard input (a password).
  int kxqm(const std::vector<std::string>& args, std::string* output = nullptr,
           const std::string* input = nullptr) const;

  // Starts the queue manager again (after stop or kill) on a new free port
  // and updates KXSERVER. False (with kxqm's output in *output) on failure.
  bool start(std::string* output = nullptr);
  // `kxqm stop NAME [--immediate]`; true when it stopped.
  bool stop(bool immediate = true);
  // SIGKILL to the queue manager; returns once its process is gone.
  void kill_hard();
  // True while the queue manager's process runs.
  bool running() const;

 private:
  void set_environment();
  void cleanup() noexcept;

  Options options_;
  std::string name_field_;
  std::string home_;
  int port_ = 0;
  std::string password_;
  bool saved_environment_ = false;
  // The variables set_environment sets, and what they held before.
  struct Saved {
    const char* name;
    bool had = false;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace kx::test

#endif  // TESTS_HARNESS_KX_FIXTURE_H
