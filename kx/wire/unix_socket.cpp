/*
 * Builds the socket address for a file in a directory and connects a stream socket to it.
 * connect_unix keeps its UnixAddress alive through connect(), because the destructor closes the
 * descriptor that a /proc/self/fd path resolves through.
 */
#include "wire/unix_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace kx::wire {

UnixAddress::UnixAddress(const std::string& dir, const std::string& file) {
  std::string path = dir + "/" + file;
  // The >= leaves room for the NUL: with 108 bytes, a 107-character path is used directly, a
  // 108-character one goes through the descriptor.
  if (path.size() >= sizeof addr_.sun_path) {
    dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
      error_ = errno;
      return;
    }
    path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + file;
  }
  addr_.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr_.sun_path) {
    error_ = ENAMETOOLONG;  // a file name longer than sun_path itself
    return;
  }
  std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
}

UnixAddress::~UnixAddress() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int connect_unix(const std::string& dir, const std::string& file,
                 int64_t send_timeout_ms, int* err) {
  const UnixAddress address(dir, file);
  if (address.error() != 0) {
    *err = address.error();
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (send_timeout_ms > 0) {
    // 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(send_timeout_ms / 1000),
               static_cast<suseconds_t>((send_timeout_ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  // Only a signal's interruption is retried; an expired send timeout (EAGAIN) ends the loop as a
  // failure.
  do {
    rc = ::connect(fd, address.get(), address.size());
  } while (rc != 0 && errno == EINTR);
  // errno is saved before close(), which may overwrite it.
  if (rc != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  *err = 0;
  return fd;
}

}  // namespace kx::wire
