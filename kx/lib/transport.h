// How a connection library reaches a queue manager. The verbs (verbs.cpp)
// are shared by both libraries; each library provides open_transport once:
// bind_transport.cpp (Unix-domain socket, libkxbind) or client_transport.cpp
// (TCP, libkxclient).
#ifndef KX_LIB_TRANSPORT_H
#define KX_LIB_TRANSPORT_H

#include <string>

#include "kx/kx.h"

namespace kx::lib {

struct Transport {
  int fd = -1;       // a connected stream socket, or -1 on failure
  KXLONG rc = 0;     // the reason code when fd is -1
  std::string qmgr;  // the name to send in the connect request ("" = any)
  std::string user;  // the user name the client claims ("" on bindings)
};

// Opens a socket to the queue manager `name` (trimmed; "" means the
// default). On failure fd is -1 and rc is KXRC_Q_MGR_NAME_ERROR (bad or
// unknown name, no default, no usable home), KXRC_NOT_AUTHORIZED (this
// user may not reach the queue manager's directory or socket: bindings),
// KXRC_Q_MGR_NOT_AVAILABLE (nothing listening there) or
// KXRC_UNEXPECTED_ERROR. The caller owns the returned descriptor.
Transport open_transport(const std::string& name);

}  // namespace kx::lib

#endif  // KX_LIB_TRANSPORT_H
