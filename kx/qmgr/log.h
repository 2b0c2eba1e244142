// The queue manager's log: one line per event. It goes to the log file
// (KX_HOME/qmgrs/NAME/qmgr.log, local time to the millisecond and its
// offset from UTC before each line), or, when the queue manager runs as a
// systemd service whose standard error the journal takes, to the journal:
// through its native socket (sd_journal_send) with the line's priority,
// SYSLOG_IDENTIFIER kxqm, KX_QMGR (the queue manager's name) and, for an
// audit line, MESSAGE_ID and KX_AUDIT (AuditTag); when that cannot be sent
// (no native socket, or no libsystemd in the build), to standard error
// with the priority in front ("<3>", "<4>", "<6>", which the journal reads
// and strips; it stamps the time itself). Then no file is written.
//
// The file is kept open between lines. When it was renamed or removed, as
// log rotation does, the next line goes to a new file of that name: a
// watch on the file (rename_watch.h) says so without a system call per
// line, or, where it cannot, the name is looked up before each line. SIGHUP
// makes the queue manager reopen the file as well (reopen()). A line in flight
// while the file is renamed ends in the renamed file, so none is lost.
//
// Thread-safety: every method may be called from any thread.
#ifndef KX_QMGR_LOG_H
#define KX_QMGR_LOG_H

#include <sys/types.h>

#include <string>

#include "common/locks.h"
#include "rename_watch.h"

namespace kx::qmgr {

// How much a line matters, as the journal is told (LOG_ERR, LOG_WARNING,
// LOG_INFO); the log file does not show it.
enum class LogPriority {
  error,    // something failed: a store write, a thread, accept
  refusal,  // a peer or a request was turned away or cut off
  info,     // the rest: start, stop, quiescing, recovery
};

// What the journal is told of an audit line: its MESSAGE_ID (the same for
// every line of one kind, so that `journalctl MESSAGE_ID=...` finds them)
// and KX_AUDIT, the kind's name.
struct AuditTag {
  const char* message_id;  // 32 hexadecimal digits
  const char* kind;        // "command", "authentication"
};
extern const AuditTag kCommandAudit;         // a command run or refused
extern const AuditTag kAuthenticationAudit;  // a peer that failed to get in
extern const AuditTag kOpenAudit;            // an open refused to its user

// True when this process's standard error is the journal's stream: the one
// that JOURNAL_STREAM ("DEVICE:INODE") names. systemd sets the variable for
// a service whose output goes to the journal; a process that inherits it
// with its standard error sent elsewhere is not connected.
bool stderr_is_journal();

class Log {
 public:
  // Lines of queue manager `qmgr` to the file `path` (made with mode 0600
  // when it does not exist) until told otherwise.
  Log(std::string path, std::string qmgr);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // From now on, lines go to the journal when stderr_is_journal(); the
  // file is then not written, except for a line the journal does not take
  // (its stream closed), which goes to the file rather than be lost.
  // Returns whether the journal is used.
  bool to_journal_if_connected() EXCLUDES(mutex_);

  // One line; `audit` says which audit it belongs to, for the journal.
  void write(LogPriority priority, const std::string& line,
             const AuditTag* audit = nullptr) EXCLUDES(mutex_);

  // Closes the file; the next line opens it by name again.
  void reopen() EXCLUDES(mutex_);

 private:
  void write_file(const std::string& text) REQUIRES(mutex_);
  // The name no longer leads to the open file.
  bool name_left_file() REQUIRES(mutex_);
  // Through the journal's native socket; false when it could not be sent.
  bool send_to_journal(LogPriority priority, const std::string& line,
                       const AuditTag* audit) REQUIRES(mutex_);

  const std::string path_;
  const std::string qmgr_;
  Mutex mutex_;
  bool journal_ GUARDED_BY(mutex_) = false;
  bool native_ GUARDED_BY(mutex_) = false;  // its native socket is there
  int fd_ GUARDED_BY(mutex_) = -1;
  dev_t dev_ GUARDED_BY(mutex_) = 0;  // of the open file, to notice a rename
  ino_t ino_ GUARDED_BY(mutex_) = 0;
  RenameWatch watch_;  // used under mutex_ (but moved(), which is atomic)
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_LOG_H
