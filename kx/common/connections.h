// The connection table: where a client finds a queue manager by its name.
// One line per queue manager,
//
//   NAME ADDRESS[,ADDRESS...] [tls-ca=FILE]
//
// an address being "host:port" ("[IPv6 address]:port"), tried in the order
// written. '#' at the start of a line or after a blank starts a comment;
// blank lines are skipped. Fields are separated by blanks (spaces or tabs).
// After the addresses come key=value settings; tls-ca names the file of CA
// certificates (PEM) that the queue manager's certificate must chain to, a
// relative name being taken from the table's directory. A line that cannot
// be read (an invalid name, an address of neither form, an unknown or
// repeated key, a name given twice) is an error naming the file and the
// line, never skipped. The table holds no password (credentials.h).
//
// The table is the file KX_CONNECTIONS names; otherwise ~/.kx/connections;
// otherwise /etc/kx/connections. A named file must exist; the other two
// may be absent (no table). Since an entry decides whom a client trusts
// (its addresses and its CA), a table that another user could write is
// refused: it must belong to this user or to root and be writable by
// neither group nor others.
//
// Which address a KXCONN for `name` goes to (route below):
//   KXSERVER set                   it, for every name (as ever);
//   blank name                     loopback and the default port;
//   the table has an entry         its addresses, in order;
//   a queue manager of this        loopback and the port it listens on;
//   machine (KX_HOME) is running
//   otherwise                      loopback and the default port.
//
// Thread-safety: all functions are reentrant; route and read_table read
// the environment.
#ifndef KX_COMMON_CONNECTIONS_H
#define KX_COMMON_CONNECTIONS_H

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kx::connections {

// The longest table read; a longer one is refused.
constexpr size_t kMaxTableSize = 1024 * 1024;
// The system-wide table, read when no other is found.
constexpr const char* kSystemTable = "/etc/kx/connections";

struct Address {
  std::string host;  // brackets removed from an IPv6 address
  std::string port;
};

struct Entry {
  std::string name;
  std::vector<Address> addresses;  // at least one
  std::string tls_ca;              // absolute path, "" for none
  int line = 0;                    // where it is written
};

struct Table {
  std::string path;  // "" when there is no table
  std::vector<Entry> entries;
};

// Reads `text`, the content of the table at `path`, into *out. Fails with
// KXRC_Q_MGR_NOT_AVAILABLE and "connection table PATH line N: why" at the
// first line that cannot be read; *out is then empty.
Status parse_table(std::string_view text, const std::string& path, Table* out);

// Finds and reads the table (see above). Ok with out->path "" when there
// is none; fails (KXRC_Q_MGR_NOT_AVAILABLE, the text naming the file) when
// the table named or found cannot be opened, is refused, or has a line
// that cannot be read.
Status read_table(Table* out);

// The entry for `name`, or null.
const Entry* find(const Table& table, std::string_view name);

// Where a KXCONN for the queue manager `name` ("" the default) goes.
struct Route {
  std::vector<Address> addresses;  // in order; empty when !valid
  std::string tls_ca;  // the CA file for TLS ("" plaintext): the entry's,
                       // else KX_TLS_CA's
  // Where the addresses come from, for messages: "(from KXSERVER)",
  // "(KXSERVER not set)", "(from FILE line N)", "(the port of queue manager
  // NAME of this machine)".
  std::string source;
  bool from_table = false;
  bool valid = true;
  std::string error;  // when !valid: why, naming KXSERVER or the table
};

// The route for `name`; `default_port` where nothing names one.
Route route(std::string_view name, int default_port);

}  // namespace kx::connections

#endif  // KX_COMMON_CONNECTIONS_H
