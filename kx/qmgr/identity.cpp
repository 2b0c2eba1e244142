// Identifiers and context: message ids, the names of dynamic queues, the
// context fields of a put, and the time stamps of definitions.
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "core_internal.h"

namespace kx::qmgr {

const std::tm& time_of_second(std::time_t sec, bool utc) {
  struct Second {
    std::time_t sec = -1;
    std::tm tm{};
  };
  thread_local Second seconds[2];
  Second& s = seconds[utc ? 1 : 0];
  if (s.sec != sec) {
    if (utc) {
      gmtime_r(&sec, &s.tm);
    } else {
      localtime_r(&sec, &s.tm);
    }
    s.sec = sec;
  }
  return s.tm;
}

namespace {

// Writes `value` as `width` decimal digits, leading zeros included.
void put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Writes `value` as 8 upper-case hexadecimal digits.
void put_hex8(char* out, uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

}  // namespace

std::string timestamp_text(int64_t ms) {
  if (ms == 0) return "";
  const std::tm& tm =
      time_of_second(static_cast<std::time_t>(ms / 1000), false);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
  return buf;
}

std::string timestamp_text() {
  // Made once a second per thread: each temporary queue is stamped.
  struct Text {
    std::time_t sec = -1;
    std::string text;
  };
  thread_local Text made;
  const std::time_t now = std::time(nullptr);
  if (made.sec != now) {
    made.text = timestamp_text(static_cast<int64_t>(now) * 1000);
    made.sec = now;
  }
  return made.text;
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
  const std::tm& tm = time_of_second(tv.tv_sec, true);
  // "YYYYMMDD" and "HHMMSSTH" (hundredths), UTC.
  put_digits(md->PutDate, tm.tm_year + 1900, 4);
  put_digits(md->PutDate + 4, tm.tm_mon + 1, 2);
  put_digits(md->PutDate + 6, tm.tm_mday, 2);
  put_digits(md->PutTime, tm.tm_hour, 2);
  put_digits(md->PutTime + 2, tm.tm_min, 2);
  put_digits(md->PutTime + 4, tm.tm_sec, 2);
  put_digits(md->PutTime + 6, static_cast<int>(tv.tv_usec / 10000), 2);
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
    char suffix[16];
    uint64_t n = ++dynamic_counter_;
    uint32_t run;
    std::memcpy(&run, id_prefix_, 4);
    put_hex8(suffix, run);
    put_hex8(suffix + 8, static_cast<uint32_t>(n));
    std::string name = prefix;
    name.append(suffix, sizeof suffix);
    if (queues_.count(name) == 0) return name;
  }
}

}  // namespace kx::qmgr
