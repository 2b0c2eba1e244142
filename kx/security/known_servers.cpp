/*
 * Lookup, comparison and append work on one text file, and nothing is cached between calls.
 * find_known_parameters reads the whole file into a KnownParameters, compare_with_known judges the
 * offered salt and count against that result without touching the file, and remember_parameters
 * appends a line in the form parse_line reads back. An empty path makes both the lookup and the
 * append succeed without doing anything.
 */
#include "security/known_servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/address.h"
#include "security/base64.h"
#include "security/private_file.h"
#include "security/scram.h"
#include "security/user_name.h"

namespace kx::security {
namespace {

constexpr const char* kLabel = "known-servers file";

Status refused(const std::string& text) {
  return Status::error(KXRC_NOT_AUTHORIZED, text);
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line, so no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parse_iterations(std::string_view text, int* out) {
  // At most nine digits keep n at 999,999,999 or less, which fits a 32-bit int, so the
  // multiplication below cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return n >= scram::kMinIterations && n <= scram::kMaxIterations;
}

// host and user are views into the parsed line and last only as long as its text; salt is a
// decoded copy.
struct Entry {
  std::string_view host, user;
  int port = 0, iterations = 0;
  std::string salt;
};

bool parse_line(std::string_view line, Entry* out) {
  std::vector<std::string_view> f = fields_of(line);
  // The field count is tested first because f[0] to f[3] are read after it. On false, *out may be
  // partly filled and must not be used.
  if (f.size() != 4 || !split_host_port(f[0], &out->host, &out->port) ||
      !valid_user_name(f[1]) || !parse_iterations(f[2], &out->iterations) ||
      !base64_decode(f[3], &out->salt)) {
    return false;
  }
  out->user = f[1];
  // The limits apply to the decoded bytes, not the base64 text: a 16-byte salt is 24 characters in
  // the file.
  return out->salt.size() >= scram::kMinSaltSize &&
         out->salt.size() <= scram::kMaxSaltSize;
}

// True when the file's last byte is not a newline (edited by hand): the
// next line must then start on a line of its own.
bool ends_inside_a_line(int fd) {
  struct stat st;
  char last = '\n';
  // The size test comes before pread so that an empty file never gives the offset -1. If either
  // call fails the answer is false, and no newline is added.
  return fstat(fd, &st) == 0 && st.st_size > 0 &&
         pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

std::string address_text(std::string_view host, int port) {
  return address::display(std::string(host), std::to_string(port));
}

// Opens the file for appending, making it (mode 0600) when missing, and
// the default ~/.kx with it.
int open_for_append(const std::string& path, Status* status) {
  // Reading is allowed as well as writing because ends_inside_a_line reads the last byte through
  // this descriptor. O_APPEND puts each write at the current end, even after another process has
  // added a line.
  const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                    O_NONBLOCK | O_NOCTTY;
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {
    size_t slash = path.rfind('/');
    // For "/home/ann/.kx/known_servers" slash is 13 and the four characters from 9 are "/.kx".
    // Other missing directories are not made. The test for 4 keeps the subtraction from wrapping
    // below zero.
    if (slash != std::string::npos && slash >= 4 &&
        path.compare(slash - 4, 4, "/.kx") == 0) {
      // The result is not needed: if another process made the directory first, the second open
      // still works, and if mkdir failed, that open reports the error.
      mkdir(path.substr(0, slash).c_str(), 0700);
      fd = open(path.c_str(), flags, 0600);
    }
  }
  if (fd < 0) {
    *status = Status::error(KXRC_UNEXPECTED_ERROR,
                            std::string(kLabel) + " " + path +
                                " cannot be made: " + std::strerror(errno));
    return -1;
  }
  *status = check_private_file(kLabel, path, fd);
  if (!status->ok()) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string known_servers_file(const char* file, const char* home) {
  if (file != nullptr && file[0] != '\0') return file;
  return file_in_user_kx_dir(home, "known_servers");
}

Status find_known_parameters(const std::string& path, std::string_view host,
                             int port, std::string_view user,
                             KnownParameters* out) {
  *out = KnownParameters();
  if (path.empty()) return Status();
  std::string text;
  bool missing = false;
  Status status = read_private_file(kLabel, path, kMaxKnownServersFileSize,
                                    &text, &missing);
  // A missing file means nothing is remembered yet; other read failures are passed on, so they are
  // not mistaken for a first login.
  if (!status.ok()) return missing ? Status() : status;
  std::string_view rest = text;
  // Blank lines are counted too, so the number matches what an editor shows.
  for (int number = 1; !rest.empty(); ++number) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view()
                                             : rest.substr(newline + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    Entry entry;
    // One malformed line refuses the whole file, even after a match, since that line might have
    // been the newer entry for the same user.
    if (!parse_line(line, &entry)) {
      *out = KnownParameters();
      return refused(std::string(kLabel) + " " + path + " line " +
                     std::to_string(number) +
                     " is not \"host:port user iterations salt\"");
    }
    if (entry.port == port && same_host(entry.host, host) &&
        entry.user == user) {
      out->known = true;
      out->iterations = entry.iterations;
      out->salt = entry.salt;
      out->where = path + " line " + std::to_string(number);
    }
  }
  return Status();
}

Status compare_with_known(const KnownParameters& known, std::string_view host,
                          int port, std::string_view user,
                          std::string_view salt, int iterations) {
  if (!known.known || (known.salt == salt && known.iterations == iterations)) {
    return Status();
  }
  // When both differ only the salt is named here, but the text below gives both counts.
  const std::string what = known.salt != salt ? "a salt" : "an iteration count";
  return refused(
      "the queue manager at " + address_text(host, port) + " gives user " +
      std::string(user) + " " + what + " other than the one it gave before (" +
      known.where + ", " + std::to_string(known.iterations) +
      " iterations; now " + std::to_string(iterations) +
      "): no proof was sent, since a program on its port may be collecting "
      "proofs to guess the password; if the password was changed or the "
      "queue manager made anew, connect once with KX_SCRAM_SALT_CHANGE=accept "
      "(or salt-change=accept on the credentials line)");
}

// No earlier line is looked for, so a repeated call adds a duplicate. The values are not checked
// here: they must be ones parse_line accepts, or later lookups refuse the file.
Status remember_parameters(const std::string& path, std::string_view host,
                           int port, std::string_view user,
                           std::string_view salt, int iterations) {
  if (path.empty()) return Status();
  std::string host_text(host);
  // Brackets keep the address's colons apart from the one before the port: "::1" with port 1414
  // becomes "[::1]:1414".
  if (host_text.find(':') != std::string::npos) {
    host_text = "[" + host_text + "]";
  }
  std::string line = host_text + ":" + std::to_string(port) + " " +
                     std::string(user) + " " + std::to_string(iterations) +
                     " " + base64_encode(salt) + "\n";
  Status status;
  int fd = open_for_append(path, &status);
  if (fd < 0) return status;
  // The newline goes into the same buffer, so ending the unfinished line and adding the new one
  // remain a single write.
  if (ends_inside_a_line(fd)) line.insert(0, "\n");
  // One write of one short line: appends of two processes do not mix.
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    status = Status::error(KXRC_UNEXPECTED_ERROR,
                           std::string(kLabel) + " " + path +
                               " cannot be written: " + std::strerror(errno));
  }
  close(fd);
  return status;
}

}  // namespace kx::security
