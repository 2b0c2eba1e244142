// Server bindings: the queue manager's Unix-domain socket in its directory
// under KX_HOME.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/names.h"
#include "common/paths.h"
#include "transport.h"
#include "wire/unix_socket.h"
#include "wire/wire.h"

namespace kx::lib {

Transport find_transport(const std::string& name) {
  Transport t;
  std::string qmgr = name;
  // No home, a bad name, or no default: no queue manager of that name.
  if ((qmgr.empty() && !paths::default_qmgr(&qmgr).ok()) ||
      !names::valid_qmgr_name(qmgr)) {
    t.rc = KXRC_Q_MGR_NAME_ERROR;
    return t;
  }
  std::string dir;
  if (!paths::qmgr_dir(qmgr, &dir).ok()) {
    t.rc = KXRC_Q_MGR_NAME_ERROR;
    return t;
  }
  t.timeouts = Timeouts::from_environment();
  t.qmgr = qmgr;
  t.dir = dir;
  // The queue manager knows a bindings peer by the credentials of the
  // process that made the socket: a process that changes its uid since is
  // another peer.
  t.key = dir + "\n" + std::to_string(::geteuid());
  t.keys = {t.key};
  return t;
}

namespace {

// Whether the queue manager's directory is there and its socket may be
// trusted; on failure t->rc says why. Asked before a socket is opened, not
// before a kept transport is used again: what it guards is what a new
// connect reaches, and a kept transport is connected already.
bool may_open(Transport* t) {
  struct stat st;
  if (::stat(t->dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A directory on the way that this user may not enter hides whether
    // the queue manager exists: that is a matter of rights, not of names.
    t->rc = errno == EACCES ? KXRC_NOT_AUTHORIZED : KXRC_Q_MGR_NAME_ERROR;
    return false;
  }
  // The bindings do not authenticate the queue manager: its socket is
  // trusted because nobody else can change the way to it. Where someone
  // can, nothing is sent there (kxsc says why, from the same check).
  if (!paths::check_home_dirs(t->qmgr, true).ok()) {
    t->rc = KXRC_Q_MGR_NOT_AVAILABLE;
    return false;
  }
  return true;
}

}  // namespace

void open_transport(Transport* t) {
  if (!may_open(t)) return;
  int err = 0;
  // A connect waits while the queue manager's backlog is full (it is
  // stopped, or swamped); the send timeout bounds that wait.
  t->fd = wire::connect_unix(t->dir, paths::kSocketFile, t->timeouts.connect_ms,
                             &err);
  if (t->fd < 0) {
    t->rc = err == EACCES ? KXRC_NOT_AUTHORIZED : KXRC_Q_MGR_NOT_AVAILABLE;
    return;
  }
  wire::prepare_socket(t->fd, false);
}

}  // namespace kx::lib
