#include "security/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "security/scram.h"

namespace kx::security {
namespace {

Status refused(const std::string& text) {
  return Status::error(KXRC_NOT_AUTHORIZED, text);
}

void write_text(int fd, const char* text) {
  size_t size = std::strlen(text);
  while (size > 0) {
    ssize_t n = write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// One line from `fd`, a byte at a time so that nothing after it is taken.
// Reads at most one byte more than a password may have, so that an
// overlong one is noticed without reading all of it.
Status read_line(int fd, std::string* line) {
  line->clear();
  line->reserve(scram::kMaxPasswordLength + 2);
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(std::string("password: ") + std::strerror(errno));
    if (n == 0 || c == '\n') break;
    if (line->size() > scram::kMaxPasswordLength) continue;  // drains the line
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return Status();
}

// Turns the terminal's echo off for the life of the object.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ = {};
  bool active_ = false;
};

Status check(std::string* line) {
  if (line->empty()) return refused("no password given");
  return scram::check_password(*line);
}

}  // namespace

Status read_password(int fd, const char* prompt, bool confirm, Secret* out) {
  out->clear();
  std::string first, second;
  Status st;
  if (isatty(fd)) {
    EchoOff quiet(fd);
    write_text(fd, prompt);
    st = read_line(fd, &first);
    if (st.ok()) st = check(&first);
    if (st.ok() && confirm) {
      write_text(fd, "Again: ");
      st = read_line(fd, &second);
      if (st.ok() &&
          (first.size() != second.size() ||
           std::memcmp(first.data(), second.data(), first.size()) != 0)) {
        st = refused("the two passwords differ");
      }
    }
  } else {
    st = read_line(fd, &first);
    if (st.ok()) st = check(&first);
  }
  if (st.ok()) *out = Secret::take(&first);
  wipe(&first);
  wipe(&second);
  return st;
}

}  // namespace kx::security
