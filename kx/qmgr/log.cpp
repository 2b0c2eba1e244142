// The queue manager's log (log.h): the file, with local time to the
// millisecond before each line, or the journal's stream on standard error.
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#ifdef KX_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

#include "core_internal.h"
#include "security/audit.h"

namespace kx::qmgr {

const AuditTag kCommandAudit = {"83f41b419ff645c7a99d5074537df694", "command"};
const AuditTag kAuthenticationAudit = {"58d1d9d6367f4a848b6f861bf11b113a",
                                       "authentication"};
const AuditTag kOpenAudit = {"8a4455256b014b699243af1c63036d93", "open"};

namespace {

int syslog_priority(LogPriority p) {
  switch (p) {
    case LogPriority::error:
      return LOG_ERR;
    case LogPriority::refusal:
      return LOG_WARNING;
    case LogPriority::info:
      break;
  }
  return LOG_INFO;
}

// One write of `text` to `fd`, which is opened with O_APPEND or is a
// stream: a line is never split or interleaved with another writer's.
// Returns whether all of it went.
bool write_whole(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The line as the journal's stream reads it: "<PRIORITY>LINE\n".
std::string journal_line(LogPriority priority, const std::string& line) {
  return "<" + std::to_string(syslog_priority(priority)) + ">" + line + "\n";
}

// The local date, time and offset from UTC of second `sec`, as the file
// writes them, worked out once a second per thread: the lines of a busy
// queue manager mostly fall in the second of the line before.
struct SecondStamp {
  time_t sec = -1;
  char date_time[40] = "";  // "YYYY-MM-DD HH:MM:SS"
  char zone[8] = "";        // "+ZZZZ"
};

const SecondStamp& stamp_of(time_t sec) {
  thread_local SecondStamp stamp;
  if (stamp.sec != sec) {
    const std::tm& tm = time_of_second(sec, false);
    std::strftime(stamp.date_time, sizeof stamp.date_time, "%Y-%m-%d %H:%M:%S",
                  &tm);
    std::strftime(stamp.zone, sizeof stamp.zone, "%z", &tm);
    stamp.sec = sec;
  }
  return stamp;
}

// The line as the file has it: "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ LINE\n",
// local time with its offset from UTC, so that lines read elsewhere (or
// across a change of daylight saving time) say when they were written.
std::string file_line(const std::string& line) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const SecondStamp& stamp = stamp_of(tv.tv_sec);
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  const char millis[] = {'.', static_cast<char>('0' + ms / 100),
                         static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10)};
  std::string out;
  out.reserve(40 + line.size());
  out.append(stamp.date_time).append(millis, sizeof millis);
  out.append(" ").append(stamp.zone).append(" ").append(line).append("\n");
  return out;
}

}  // namespace

bool stderr_is_journal() {
  const char* stream = ::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (stream == nullptr ||
      std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) {
    return false;
  }
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

Log::Log(std::string path, std::string qmgr)
    : path_(std::move(path)), qmgr_(std::move(qmgr)) {}

Log::~Log() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The journal's native socket, where sd_journal_send sends (which, when
// the socket is missing, drops a line and says nothing).
bool native_journal_available() {
  struct stat st;
  return ::stat("/run/systemd/journal/socket", &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

}  // namespace

bool Log::to_journal_if_connected() {
  MutexLock lock(mutex_);
  journal_ = stderr_is_journal();
  native_ = journal_ && native_journal_available();
  if (journal_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return journal_;
}

void Log::write(LogPriority priority, const std::string& line,
                const AuditTag* audit) {
  MutexLock lock(mutex_);
  if (journal_ && ((native_ && send_to_journal(priority, line, audit)) ||
                   write_whole(STDERR_FILENO, journal_line(priority, line)))) {
    return;
  }
  write_file(file_line(line));
}

bool Log::send_to_journal(LogPriority priority, const std::string& line,
                          const AuditTag* audit) {
#ifdef KX_HAVE_SYSTEMD
  const int p = syslog_priority(priority);
  const int rc =
      audit != nullptr
          ? sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", p,
                            "SYSLOG_IDENTIFIER=kxqm", "KX_QMGR=%s",
                            qmgr_.c_str(), "MESSAGE_ID=%s", audit->message_id,
                            "KX_AUDIT=%s", audit->kind, nullptr)
          : sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", p,
                            "SYSLOG_IDENTIFIER=kxqm", "KX_QMGR=%s",
                            qmgr_.c_str(), nullptr);
  return rc >= 0;
#else
  (void)priority;
  (void)line;
  (void)audit;
  return false;
#endif
}

void Log::reopen() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Log::name_left_file() {
  if (watch_.watching()) return watch_.moved();
  struct stat st;
  return ::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ ||
         st.st_ino != ino_;
}

void Log::write_file(const std::string& text) {
  // The open file is let go once the name no longer leads to it.
  struct stat st;
  if (fd_ >= 0 && name_left_file()) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    fd_ =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;  // as ever: a log that cannot be written is skipped
    if (::fstat(fd_, &st) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    (void)watch_.watch(path_);  // when it cannot, the name is looked up
  }
  write_whole(fd_, text);  // as ever: a line that cannot be written is lost
}

// ------------------------------------------------------------ Core

void Core::log_failure(const std::string& what, const Status& status) {
  log_.write(LogPriority::error, what + ": " + status.text());
}

void Core::audit_failed_authentication(const std::string& user,
                                       const std::string& peer,
                                       const std::string& why) {
  log_.write(LogPriority::refusal,
             security::audit_failed_authentication(user, peer, why),
             &kAuthenticationAudit);
}

void Core::audit_refused(const std::string& line, const AuditTag& tag) {
  log_.write(LogPriority::refusal, line, &tag);
}

void Core::audit(const std::string& line, bool refused) {
  log_.write(refused ? LogPriority::refusal : LogPriority::info, line,
             &kCommandAudit);
}

void Core::log(admin::LogLevel level, const std::string& line) {
  switch (level) {
    case admin::LogLevel::error:
      log_.write(LogPriority::error, line);
      return;
    case admin::LogLevel::refusal:
      log_.write(LogPriority::refusal, line);
      return;
    case admin::LogLevel::info:
      break;
  }
  log_.write(LogPriority::info, line);
}

bool Core::log_to_journal_if_connected() {
  return log_.to_journal_if_connected();
}

void Core::reopen_log() { log_.reopen(); }

}  // namespace kx::qmgr
