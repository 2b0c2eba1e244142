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

#include "core_internal.h"
#include "security/audit.h"

namespace kx::qmgr {
namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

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

// The line as the file has it: "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ LINE\n",
// local time with its offset from UTC, so that lines read elsewhere (or
// across a change of daylight saving time) say when they were written.
std::string file_line(const std::string& line) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  return std::string(buf) + ms + " " + zone + " " + line + "\n";
}

}  // namespace

LogPriority classify_log_line(const std::string& line) {
  if (starts_with(line, "cannot ") || starts_with(line, "could not ") ||
      starts_with(line, "accept: ") ||
      starts_with(line, "Command server: request dropped")) {
    return LogPriority::error;
  }
  if (starts_with(line, "connection ") ||
      starts_with(line, "Command server: request ") ||
      starts_with(line, "Audit: command refused") ||
      starts_with(line, "Audit: command failed to parse") ||
      starts_with(line, "Audit: request dead-lettered") ||
      starts_with(line, "Audit: sessions ended") ||
      starts_with(line, "Audit: authentication failed")) {
    return LogPriority::refusal;
  }
  return LogPriority::info;
}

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

Log::Log(std::string path) : path_(std::move(path)) {}

Log::~Log() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

bool Log::to_journal_if_connected() {
  MutexLock lock(mutex_);
  journal_ = stderr_is_journal();
  if (journal_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return journal_;
}

void Log::write(LogPriority priority, const std::string& line) {
  MutexLock lock(mutex_);
  if (journal_ && write_whole(STDERR_FILENO, journal_line(priority, line))) {
    return;
  }
  write_file(file_line(line));
}

void Log::reopen() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Log::write_file(const std::string& text) {
  // The open file is let go once the name no longer leads to it.
  struct stat st;
  if (fd_ >= 0 && (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ ||
                   st.st_ino != ino_)) {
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
             security::audit_failed_authentication(user, peer, why));
}

void Core::log(const std::string& line) {
  log_.write(classify_log_line(line), line);
}

bool Core::log_to_journal_if_connected() {
  return log_.to_journal_if_connected();
}

void Core::reopen_log() { log_.reopen(); }

}  // namespace kx::qmgr
