// The sockets a process holds, seen from outside it (/proc/PID/fd), for
// tests that tell which connections a queue manager has open.
#ifndef TESTS_HARNESS_PROCESS_SOCKETS_H
#define TESTS_HARNESS_PROCESS_SOCKETS_H

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace kx::test {

// The sockets process `pid` holds, each as "socket:[inode]"; empty when its
// descriptors cannot be read (it is gone, or not ours to look at).
inline std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> found;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    std::string target =
        std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:", 0) == 0) found.insert(target);
  }
  return found;
}

}  // namespace kx::test

#endif  // TESTS_HARNESS_PROCESS_SOCKETS_H
