/*
 * Decides which addresses and which CA file a client uses for a queue manager. route() asks its
 * sources in a fixed order and stops at the first that answers: KXSERVER, the connection table,
 * the port recorded on this machine, then the default. For the table, read_table() picks one file,
 * read_file() opens, checks and loads it, and parse_table() turns its lines into entries,
 * rejecting the whole table at the first bad line. Problems travel back as text in a Status, which
 * route() turns into an invalid Route. No state is kept between calls, so each one reads the
 * environment and files afresh.
 */
#include "common/connections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/address.h"
#include "common/names.h"
#include "common/paths.h"
#include "common/users.h"

namespace kx::connections {
namespace {

Status unusable(const std::string& text) {
  return Status::error(KXRC_Q_MGR_NOT_AVAILABLE, text);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line without its comment and its end of line: '#' at its start or
// after a blank starts the comment.
std::string_view without_comment(std::string_view line) {
  // Lets a table with CRLF line ends read like any other; the '\r' would otherwise become part of
  // the last field.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (size_t i = 0; i < line.size(); ++i) {
    // A '#' inside a field is kept: "tls-ca=ca#1.pem" stays whole, while "A h:1 #x" is cut before
    // the '#'.
    if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
      return line.substr(0, i);
    }
  }
  return line;
}

// The fields are views into the line's text, which must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks leave i equal to start, and no empty field is added for them.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The addresses of "a:1,b:2" into *out; the text of the first bad one in
// *bad when one is neither form.
bool parse_addresses(std::string_view list, std::vector<Address>* out,
                     std::string* bad) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // Without a further comma the length is huge and substr() cuts it at the end of the list.
    // After a trailing comma, as in "a:1,", the piece is empty and is refused as an address.
    const std::string_view one = list.substr(start, comma - start);
    Address a;
    if (!address::parse(one, &a.host, &a.port)) {
      *bad = std::string(one);
      return false;
    }
    out->push_back(std::move(a));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// "/etc/kx/connections" gives "/etc/kx", "/connections" gives "/" and a bare "connections" gives
// ".".
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The key=value settings after the addresses, into *entry. "" when they
// are all known and given once; otherwise why not.
std::string parse_settings(const std::vector<std::string_view>& fields,
                           const std::string& path, Entry* entry) {
  // Fields 0 and 1 are the name and the address list.
  for (size_t i = 2; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    // The first '=' divides key from value, so a file name may itself contain '='.
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      return "'" + std::string(field) + "' is not key=value";
    }
    const std::string key(field.substr(0, equals));
    const std::string value(field.substr(equals + 1));
    if (key != "tls-ca") return "unknown key '" + key + "'";
    // An empty tls_ca doubles as "not given yet", which holds because an empty value is refused
    // just below.
    if (!entry->tls_ca.empty()) return "tls-ca is given twice";
    if (value.empty()) return "tls-ca names no file";
    entry->tls_ca = value[0] == '/' ? value : directory_of(path) + "/" + value;
  }
  return "";
}

// One line that is not blank into *entry; "" when it reads, else why not.
std::string parse_line(std::string_view line, const std::string& path,
                       Entry* entry) {
  const std::vector<std::string_view> fields = fields_of(line);
  if (fields.size() < 2) {
    return "is not \"NAME ADDRESS[,ADDRESS...] [key=value...]\"";
  }
  if (!names::valid_qmgr_name(fields[0])) {
    return "'" + std::string(fields[0]) +
           "' is not a queue-manager name (1 to 48 of A-Z a-z 0-9 . _ %)";
  }
  entry->name = std::string(fields[0]);
  std::string bad;
  if (!parse_addresses(fields[1], &entry->addresses, &bad)) {
    return "'" + bad + "' is not host:port (an IPv6 address as [address]:port)";
  }
  return parse_settings(fields, path, entry);
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset. If the lookup by effective user gives nothing either,
  // read_table() leaves out the personal table.
  if (home != nullptr && *home != '\0') return home;
  return users::home_of(geteuid());
}

// Checks the open table `fd` at `path` as the header says.
Status check_file(int fd, const std::string& path) {
  struct stat st;
  // Examines the open descriptor, not the path, so the checks apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    return unusable("connection table " + path +
                    " cannot be examined: " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return unusable("connection table " + path + " is not a regular file");
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return unusable("connection table " + path + " belongs to uid " +
                    std::to_string(st.st_uid) + ", not to this user or root");
  }
  // 022 is the write bit of group and of others: mode 0644 passes, 0664 leaves 020 and is refused.
  if ((st.st_mode & 022) != 0) {
    return unusable("connection table " + path +
                    " may be written by group or others; make it "
                    "writable by its owner only (chmod go-w " +
                    path + ")");
  }
  // Refuses a long file before reading it; read_file() counts again, since the file may grow after
  // this.
  if (st.st_size > static_cast<off_t>(kMaxTableSize)) {
    return unusable("connection table " + path + " is longer than " +
                    std::to_string(kMaxTableSize) + " bytes");
  }
  return Status();
}

// Reads the table at `path` whole into *text; *missing when it does not
// exist.
Status read_file(const std::string& path, std::string* text, bool* missing) {
  *missing = false;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, so that
  // check_file() gets to refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return unusable("connection table " + path +
                    " cannot be opened: " + std::strerror(errno));
  }
  // A refused file skips the loop but still reaches the close.
  Status st = check_file(fd, path);
  char buffer[8192];
  while (st.ok()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = unusable("connection table " + path +
                    " cannot be read: " + std::strerror(errno));
    }
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kMaxTableSize) {
      st = unusable("connection table " + path + " is longer than " +
                    std::to_string(kMaxTableSize) + " bytes");
    }
  }
  ::close(fd);
  return st;
}

// The port recorded by the running queue manager `name` of this machine,
// "" when there is none.
std::string local_port(std::string_view name) {
  const std::string dir = paths::qmgr_dir(name);
  if (dir.empty()) return "";
  std::ifstream in(dir + "/" + paths::kPortFile);
  std::string port;
  std::getline(in, port);
  std::string host;
  if (!address::parse("127.0.0.1:" + port, &host, &port)) return "";
  return port;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

// Entries gather in a local table that is moved to *out only after the last line, so a caller
// cannot see part of a table.
Status parse_table(std::string_view text, const std::string& path, Table* out) {
  Table table;
  table.path = path;
  for (int number = 1; !text.empty(); ++number) {
    const size_t newline = text.find('\n');
    const std::string_view line = without_comment(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view()
                                             : text.substr(newline + 1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::string where =
        "connection table " + path + " line " + std::to_string(number);
    Entry entry;
    entry.line = number;
    std::string why = parse_line(line, path, &entry);
    if (why.empty()) {
      // The pointer leads into table.entries and is used only before the push_back below, which
      // may move the entries.
      if (const Entry* earlier = find(table, entry.name)) {
        why = "'" + entry.name + "' is given on line " +
              std::to_string(earlier->line) + " already";
      }
    }
    if (!why.empty()) {
      *out = Table();
      return unusable(where + ": " + why);
    }
    table.entries.push_back(std::move(entry));
  }
  *out = std::move(table);
  return Status();
}

Status read_table(Table* out) {
  *out = Table();
  const std::string named = environment("KX_CONNECTIONS");
  std::vector<std::string> places;
  if (!named.empty()) {
    places = {named};
  } else {
    const std::string home = home_directory();
    if (!home.empty()) places.push_back(home + "/.kx/connections");
    places.push_back(kSystemTable);
  }
  for (const std::string& path : places) {
    std::string text;
    bool missing = false;
    const Status st = read_file(path, &text, &missing);
    // Only an absent default table lets the search go on. A personal table that exists but is
    // refused ends it with an error, rather than quietly giving way to the system's.
    if (!st.ok() && missing && named.empty()) continue;
    if (!st.ok()) return st;
    // The first file that opens is the only one used; tables are not merged, even when this one
    // has no entry for the wanted name.
    return parse_table(text, path, out);
  }
  return Status();
}

// The result points into the table and is good only while the table lives unchanged.
const Entry* find(const Table& table, std::string_view name) {
  for (const Entry& e : table.entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Route route(std::string_view name, int default_port) {
  Route r;
  r.tls_ca = environment("KX_TLS_CA");
  const std::string server = environment("KXSERVER");
  Address a{address::kDefaultHost, std::to_string(default_port)};
  // Comes before the table is touched, so with KXSERVER set a damaged table does no harm.
  if (!server.empty()) {
    r.source = "(from KXSERVER)";
    r.valid = address::parse(server, &a.host, &a.port);
    if (!r.valid) r.error = "KXSERVER '" + server + "' is not host:port";
    if (r.valid) r.addresses.push_back(std::move(a));
    return r;
  }
  r.source = "(KXSERVER not set)";
  if (!name.empty()) {
    Table table;
    const Status st = read_table(&table);
    // An unusable table makes the route invalid instead of falling back to loopback, where the
    // client could reach a different queue manager than the one named.
    if (!st.ok()) {
      r.valid = false;
      r.error = st.text();
      return r;
    }
    if (const Entry* e = find(table, name)) {
      // Copied, because e points into the local table.
      r.addresses = e->addresses;
      // The entry's CA file replaces the one from KX_TLS_CA, which stays in force for an entry
      // without its own.
      if (!e->tls_ca.empty()) r.tls_ca = e->tls_ca;
      r.source =
          "(from " + table.path + " line " + std::to_string(e->line) + ")";
      r.from_table = true;
      return r;
    }
    const std::string port = local_port(name);
    if (!port.empty()) {
      // Only the port changes; the host is still the loopback address set above.
      a.port = port;
      r.source = "(the port of queue manager " + std::string(name) +
                 " of this machine)";
    }
  }
  // Shared by a blank name, a local queue manager and a name found nowhere; KX_TLS_CA applies to
  // all three.
  r.addresses.push_back(std::move(a));
  return r;
}

}  // namespace kx::connections
