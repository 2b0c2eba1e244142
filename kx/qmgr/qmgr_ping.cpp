// Asking a queue manager whether it answers: a connect over its socket and
// a disconnect, each answer awaited for a bounded time (kxqm status asks
// it).
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "common/names.h"
#include "common/paths.h"
#include "qmgr.h"
#include "wire/unix_socket.h"
#include "wire/wire.h"

namespace kx::qmgr {
namespace {

// Connects a socket, whose reads and writes wait at most `timeout_ms`, to
// the queue manager's socket in `dir` into *fd. Fails with
// KXRC_NOT_AUTHORIZED when this user may not connect, and with
// KXRC_Q_MGR_NOT_AVAILABLE when nothing listens there.
Status connect_socket(const std::string& dir, int timeout_ms, int* fd) {
  const std::string path = dir + "/" + paths::kSocketFile;
  const wire::UnixAddress address(dir, paths::kSocketFile);
  if (address.error() != 0) {
    return paths::file_error("cannot open", dir, address.error());
  }
  *fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) {
    return Status::error(KXRC_UNEXPECTED_ERROR,
                         std::string("socket: ") + std::strerror(errno));
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  wire::prepare_socket(*fd, false);
  int rc;
  do {
    rc = ::connect(*fd, address.get(), address.size());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Status();
  const int err = errno;
  ::close(*fd);
  *fd = -1;
  if (err == EACCES) return paths::file_error("cannot connect to", path, err);
  return Status::error(
      KXRC_Q_MGR_NOT_AVAILABLE,
      "nothing listening at " + path + " (" + std::strerror(err) + ")");
}

// Sends a connect to queue manager `name` on `fd` and reads its answer: ok
// when it is accepted; the reason it was refused with; or
// KXRC_Q_MGR_NOT_AVAILABLE when no answer comes in time.
Status ask_to_connect(int fd, wire::FrameReader* reader,
                      const std::string& name, int timeout_ms) {
  wire::ConnRequest request;
  names::to_field(name, request.qmgr_name, sizeof request.qmgr_name, ' ');
  request.program = "kxqm";
  request.pid = static_cast<int32_t>(::getpid());
  wire::Header header;
  std::string payload;
  wire::ConnReply reply;
  const bool answered =
      wire::send_frame(fd, wire::encode(1, request)).ok() &&
      reader->read(&header, &payload).frame() &&
      header.opcode ==
          (static_cast<uint16_t>(wire::Opcode::conn) | wire::kReplyBit);
  reply.version = header.version;
  if (!answered || !wire::decode(payload, &reply).ok()) {
    return Status::error(
        KXRC_Q_MGR_NOT_AVAILABLE,
        "no answer to a connect within " + std::to_string(timeout_ms) + " ms");
  }
  if (reply.cc == KXCC_OK) return Status();
  return Status::error(
      reply.rc, "a connect is refused with reason " + std::to_string(reply.rc));
}

// Disconnects as any application would, so nothing is logged as a peer
// that went away.
void disconnect(int fd, wire::FrameReader* reader) {
  wire::Header header;
  std::string payload;
  if (wire::send_frame(fd, wire::encode_empty(wire::Opcode::disc, 2)).ok()) {
    (void)reader->read(&header, &payload);
  }
}

}  // namespace

Status ping_queue_manager(const std::string& dir, const std::string& name,
                          int timeout_ms) {
  int fd = -1;
  const Status connected = connect_socket(dir, timeout_ms, &fd);
  if (!connected.ok()) return connected;
  wire::FrameReader reader(fd);
  const Status result = ask_to_connect(fd, &reader, name, timeout_ms);
  if (result.ok()) disconnect(fd, &reader);
  ::close(fd);
  return result;
}

}  // namespace kx::qmgr
