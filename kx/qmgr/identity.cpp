// Identifiers and context: message ids, the names of dynamic queues, the
// context fields of a put, and the time stamps of definitions.
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "core_internal.h"

namespace kx::qmgr {

std::string timestamp_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
  return buf;
}

std::string timestamp_text(int64_t ms) {
  if (ms == 0) return "";
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
  return buf;
}

void Core::new_msg_id(KXBYTE* out) {
  // 8 random bytes per run, 8 bytes of start-relative time, 8 of a counter.
  std::memcpy(out, id_prefix_, 8);
  int64_t t = now_ms();
  std::memcpy(out + 8, &t, 8);
  uint64_t n = ++msg_counter_;
  std::memcpy(out + 16, &n, 8);
}

void Core::fill_context(const Session& s, KXMD* md) {
  names::to_field(s.user, md->UserIdentifier, KX_USER_ID_LENGTH, ' ');
  md->PutApplType = KXAT_UNIX;
  names::to_field(s.program, md->PutApplName, KX_PUT_APPL_NAME_LENGTH, ' ');
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  gmtime_r(&tv.tv_sec, &tm);
  char date[64];
  char time[64];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d%02d", tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<int>(tv.tv_usec / 10000));
  std::memcpy(md->PutDate, date, KX_DATE_LENGTH);
  std::memcpy(md->PutTime, time, KX_TIME_LENGTH);
}

std::string Core::dynamic_name(const std::string& pattern, KXLONG* rc) {
  *rc = 0;
  if (pattern.empty()) {
    *rc = KXRC_DYNAMIC_Q_NAME_ERROR;
    return "";
  }
  if (pattern.back() != '*') {
    // A whole name: the queue gets exactly that name.
    if (!names::valid_name(pattern)) {
      *rc = KXRC_DYNAMIC_Q_NAME_ERROR;
    } else if (queues_.count(pattern) != 0) {
      *rc = KXRC_OBJECT_ALREADY_EXISTS;
    }
    return pattern;
  }
  std::string prefix = pattern.substr(0, pattern.size() - 1);
  if (prefix.size() > 32) prefix.resize(32);  // 32 + 16 = 48
  if (!prefix.empty() && !names::valid_name(prefix)) {
    *rc = KXRC_DYNAMIC_Q_NAME_ERROR;
    return "";
  }
  for (;;) {
    char suffix[17];
    uint64_t n = ++dynamic_counter_;
    uint32_t run;
    std::memcpy(&run, id_prefix_, 4);
    std::snprintf(suffix, sizeof suffix, "%08X%08X", run,
                  static_cast<uint32_t>(n));
    std::string name = prefix + suffix;
    if (queues_.count(name) == 0) return name;
  }
}

}  // namespace kx::qmgr
