/*
 * Reads small private files in one pass and parses the host and path strings that go with them.
 * read_private_file opens the path once, and every later step works on that descriptor:
 * check_private_file judges type, owner and mode, the size is compared with the limit, and
 * read_all fetches the content. Each failure becomes a KXRC_NOT_AUTHORIZED status through
 * refused(). The remaining functions are plain string helpers that share no state with the reading
 * path.
 */
#include "security/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/users.h"
#include "security/secret.h"

namespace kx::security {
namespace {

Status refused(const std::string& text) {
  return Status::error(KXRC_NOT_AUTHORIZED, text);
}

// The mask drops the file type bits, so st_mode 0100644 prints as "0644"; at most four octal
// digits and the terminator fit the buffer.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string home_of_user() { return users::home_of(geteuid()); }

// Reads the rest of `fd` into *out: at most max_size + 1 bytes, so that a
// file that grew past the limit since it was examined is noticed.
Status read_all(const std::string& label, const std::string& path, int fd,
                size_t size_hint, size_t max_size, std::string* out) {
  out->assign(size_hint + 1, '\0');
  size_t used = 0;
  while (used < out->size()) {
    ssize_t n = read(fd, out->data() + used, out->size() - used);
    // A signal that interrupts read() before any data arrives is not a failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return refused(label + " " + path +
                     " cannot be read: " + std::strerror(errno));
    }
    // End of file, possibly before the buffer is full if the file shrank.
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that the reads did not fill.
  out->resize(used);
  // With a limit of 100 and a file examined at 100 bytes, the buffer has 101; filling the last one
  // shows that the file grew.
  if (used > max_size) {
    return refused(label + " " + path + " is longer than " +
                   std::to_string(max_size) + " bytes");
  }
  return Status();
}

}  // namespace

Status check_private_file(const std::string& label, const std::string& path,
                          int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return refused(label + " " + path +
                   " cannot be examined: " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return refused(label + " " + path + " is not a regular file");
  }
  if (st.st_uid != geteuid()) {
    return refused(label + " " + path + " belongs to uid " +
                   std::to_string(st.st_uid) + ", not to this user (uid " +
                   std::to_string(geteuid()) + ")");
  }
  // Tests the group and other bits only: 0640 & 077 is 040 and is refused, while 0600 and 0400
  // give 0.
  if ((st.st_mode & 077) != 0) {
    return refused(label + " " + path + " has mode " + mode_text(st.st_mode) +
                   ": group or others may use it; make it 0600 (chmod 600 " +
                   path + ")");
  }
  return Status();
}

Status read_private_file(const std::string& label, const std::string& path,
                         size_t max_size, std::string* out, bool* missing) {
  *missing = false;
  // O_NONBLOCK: a FIFO put in the file's place must not hang the client;
  // it is refused as not a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because building the message may itself change errno.
    int error = errno;
    *missing = error == ENOENT;
    return refused(label + " " + path +
                   " cannot be opened: " + std::strerror(error));
  }
  Status status = check_private_file(label, path, fd);
  struct stat st;
  if (status.ok() && fstat(fd, &st) == 0 &&
      st.st_size > static_cast<off_t>(max_size)) {
    status = refused(label + " " + path + " is longer than " +
                     std::to_string(max_size) + " bytes");
  }
  if (status.ok()) {
    status = read_all(label, path, fd, static_cast<size_t>(st.st_size),
                      max_size, out);
  }
  close(fd);
  // A failed read may have left part of the content in the buffer.
  if (!status.ok()) wipe(out);
  return status;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool split_host_port(std::string_view text, std::string_view* host, int* port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:1414"
  // gives "::1" and 1414. *host may already be set when a later check fails, so use it only on
  // true.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  *host = text.substr(0, colon);
  if (host->front() == '[') {
    if (host->size() < 3 || host->back() != ']') return false;
    *host = host->substr(1, host->size() - 2);
  }
  std::string_view digits = text.substr(colon + 1);
  // Five digits at most keep n at 99999 or less, so it cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5) return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  *port = n;
  return true;
}

std::string file_in_user_kx_dir(const char* home, std::string_view name) {
  std::string dir =
      home != nullptr && home[0] != '\0' ? std::string(home) : home_of_user();
  // Without this an unknown home would give a path under the root directory.
  if (dir.empty()) return std::string();
  return dir + "/.kx/" + std::string(name);
}

}  // namespace kx::security
