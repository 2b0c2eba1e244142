// The queue manager's log: one line per event, with local time to the
// millisecond.
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "core_internal.h"
#include "security/audit.h"

namespace kx::qmgr {

void Core::log_failure(const std::string& what, const Status& status) {
  log(what + ": " + status.text());
}

void Core::audit_failed_authentication(const std::string& user,
                                       const std::string& peer,
                                       const std::string& why) {
  audit(security::audit_failed_authentication(user, peer, why));
}

void Core::log(const std::string& line) {
  MutexLock lock(log_mutex_);
  std::ofstream out(log_path_, std::ios::app);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  out << buf << ms << " " << line << "\n";
}

}  // namespace kx::qmgr
