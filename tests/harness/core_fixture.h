// A real queue manager's core in this process, for the command server's
// tests: kx::test::CoreFixture.
//
// The constructor makes a fresh temporary directory (on /dev/shm where it
// can), opens a store in it and loads a queue-manager core on that store
// with its system queues, as `kxqm start` does; the destructor closes them
// and removes the directory.
// It reads and sets no KX_HOME and listens on nothing, so fixtures run in
// parallel and a process may hold several. Tests run commands through the
// command server's port, qm(), and look at the outcome through response
// lines; the few things they need beyond the port (putting and taking
// messages, holding a queue open, the log) are here, so that only this
// helper knows how the core is made and how its calls answer.
//
//   kx::test::CoreFixture core;                 // throws on failure
//   execute("DEFINE QLOCAL(A)", core.qm());
//
// Two things differ from a running queue manager, because a test cannot
// make them happen otherwise:
// - take_next and wait_unclaimed never wait: on an empty queue they answer
//   false, as they do once the queue manager stops. So command::serve(qm())
//   serves what is on the command queue and returns, on the caller's
//   thread. (Nothing the fixture puts is claimed: it is put as by the
//   command server's port, not by a connection.)
// - throw_on_next() makes the next call of find_queue, list_queues or
//   put_messages throw, as the real core would only if memory ran out.
//
// Thread-safety: one thread at a time.
#ifndef TESTS_HARNESS_CORE_FIXTURE_H
#define TESTS_HARNESS_CORE_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/admin.h"
#include "kx/kx.h"

namespace kx::test {

class CoreFixture {
 public:
  // Makes the core of queue manager `name`; throws std::runtime_error
  // when the directory or the store cannot be made.
  explicit CoreFixture(const std::string& name = "QM1");
  ~CoreFixture();
  CoreFixture(const CoreFixture&) = delete;
  CoreFixture& operator=(const CoreFixture&) = delete;

  // The command server's port onto the core.
  admin::QueueManager& qm();
  // The temporary directory that holds the store and the log.
  const std::string& directory() const;

  // Puts a message as an application would (a valid descriptor, not
  // persistent unless `descriptor` says so); returns the put's reason code.
  KXLONG put(const std::string& queue, const std::string& data);
  KXLONG put(const std::string& queue, const admin::Message& message);
  // Takes every message that is on `queue` now, in the order a get would.
  std::vector<admin::Message> take_all(const std::string& queue);

  // Opens `queue` with KXOO_* `options` on a connection of its own and
  // keeps it open until close_all() or the end; for a model queue with
  // `dynamic_name` as the new queue's name or pattern. The connection is
  // `who`'s, or by default the queue manager's owner's. Returns the name of
  // the queue opened, empty when the open failed.
  std::string hold_open(const std::string& queue, int32_t options,
                        const std::string& dynamic_name = "",
                        security::PrincipalRef who = nullptr);
  void close_all();
  // Puts a message in a unit of work on a connection of its own (kept as
  // hold_open keeps its), left uncommitted: close_all() backs it out,
  // commit_all() commits it. Returns the put's reason code.
  KXLONG put_uncommitted(const std::string& queue, const std::string& data);
  void commit_all();

  // The TCP port that DISPLAY QMGR shows.
  void set_port(int32_t port);

  // The queue manager's log since it was made (or since restore()), one
  // entry per line, without the time stamp; the audit trail's lines
  // ("Audit: ...") apart.
  std::vector<std::string> log_lines() const;
  std::vector<std::string> audit_lines() const;

  // How many times list_queues has been called.
  int list_calls() const;
  enum class Call { find_queue, list_queues, put_messages };
  // The next call of `call` throws std::runtime_error(what).
  void throw_on_next(Call call, const std::string& what);

  // Remembers the queues and the queue manager's description as they are
  // now; restore() goes back to them: queues defined since are deleted,
  // deleted ones defined again, changed ones changed back, every message
  // removed and the log emptied. It keeps the store's size bounded over any
  // number of rounds. Where the core refuses to undo a change (a SYSTEM.*
  // queue defined since cannot be deleted), restore() starts again from a
  // fresh core in a fresh directory brought to the checkpoint; what qm()
  // and directory() returned before is then gone. False when even that
  // fails.
  void checkpoint();
  bool restore();

 private:
  bool restore_in_place();

  struct Parts;  // the store, the core and the connections
  std::unique_ptr<Parts> parts_;
};

}  // namespace kx::test

#endif  // TESTS_HARNESS_CORE_FIXTURE_H
