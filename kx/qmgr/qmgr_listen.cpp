// The queue manager's listeners: its socket and TCP listener made, and
// when the TCP port is taken, a failure that says who holds it and how to
// give another (port_in_use answers kxqm the same question).
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "common/names.h"
#include "common/paths.h"
#include "qmgr.h"
#include "qmgr_internal.h"

namespace kx::qmgr {
namespace {

std::string host_port(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The running queue manager of this KX_HOME, other than `self`, that
// listens on `port`; "" when none does.
std::string queue_manager_on(int port, const std::string& self) {
  std::string qmgrs;
  if (!paths::qmgrs_dir(&qmgrs).ok()) return "";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(qmgrs, ec)) {
    std::string name = entry.path().filename().string();
    State state = State::stopped;
    pid_t pid = 0;
    if (name == self || !names::valid_qmgr_name(name) ||
        !queue_manager_state(entry.path().string(), &state, &pid).ok() ||
        state != State::running) {
      continue;
    }
    std::string recorded =
        first_line(entry.path().string() + "/" + paths::kPortFile);
    if (recorded == std::to_string(port)) return name;
  }
  return "";
}

// Why the TCP listener could not be made, in an administrator's words.
std::string listen_failure(const RunOptions& o, const std::string& error) {
  if (o.port == 0 || !port_in_use(o.host, o.port)) return error;
  std::string owner = queue_manager_on(o.port, o.name);
  return "cannot listen on " + host_port(o.host, o.port) + ": port " +
         std::to_string(o.port) + " is in use" +
         (owner.empty() ? "" : " (queue manager " + owner + " listens there)") +
         "; give " + o.name + " a port of its own with kxqm set " + o.name +
         " --port N";
}

}  // namespace

bool port_in_use(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints,
                    &list) != 0) {
    return false;
  }
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, 0);
  bool in_use = false;
  if (fd >= 0) {
    // As the listener binds, so that a port left in TIME_WAIT is free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    in_use =
        ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 && errno == EADDRINUSE;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return in_use;
}

Status listen_all(Server* server, Authenticator* authenticator,
                  const std::string& dir, const RunOptions& options,
                  int* port) {
  Status listening = server->listen_unix(dir + "/" + paths::kSocketFile);
  if (!listening.ok()) return listening;
  *port = 0;
  if (!options.tcp) return Status();
  // TCP clients authenticate as users of the store (authenticator.h).
  server->require_authentication(authenticator);
  listening = server->listen_tcp(options.host, options.port, port);
  if (!listening.ok()) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         listen_failure(options, listening.text()));
  }
  return Status();
}

}  // namespace kx::qmgr
