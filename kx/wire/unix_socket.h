// The Unix-domain socket in a queue manager's directory, reached however
// long the directory's path is: the queue manager binds it, the bindings
// library, kxqm and kxsc connect to it. A path too long for sun_path (108
// bytes) is reached through the directory's descriptor under /proc/self/fd,
// held open for as long as the address is used.
//
// Thread-safety: reentrant; a UnixAddress belongs to one thread.
#ifndef KX_WIRE_UNIX_SOCKET_H
#define KX_WIRE_UNIX_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace kx::wire {

class UnixAddress {
 public:
  // The address of `file` in the directory `dir`. When the directory of a
  // long path cannot be opened, error() gives the errno.
  UnixAddress(const std::string& dir, const std::string& file);
  ~UnixAddress();
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;

  int error() const { return error_; }
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&addr_);
  }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int dir_fd_ = -1;
  int error_ = 0;
};

// A stream socket (close-on-exec) connected to `file` in `dir`. A connect
// waits while the listener's backlog is full; `send_timeout_ms` (0: none)
// bounds that wait and stays the socket's send timeout. Returns the
// descriptor, or -1 with *err set to the errno of what failed (opening the
// directory, socket() or connect()).
int connect_unix(const std::string& dir, const std::string& file,
                 int64_t send_timeout_ms, int* err);

}  // namespace kx::wire

#endif  // KX_WIRE_UNIX_SOCKET_H
