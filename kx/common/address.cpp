/*
 * Turns the KXSERVER setting into a host and port, and a host and port back into text.
 * server_address starts from the defaults and replaces them only when parse accepts the value, so
 * a refused setting leaves the default pair in place, with valid false and the raw text in
 * setting.
 */
#include "common/address.h"

#include <cstdlib>

namespace kx::address {

bool parse(std::string_view value, std::string* host, std::string* port) {
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || close + 1 >= value.size() ||
        value[close + 1] != ':') {
      return false;
    }
    *host = std::string(value.substr(1, close - 1));
    *port = std::string(value.substr(close + 2));
  } else {
    const size_t colon = value.rfind(':');
    // A bare IPv6 address needs brackets: one colon only.
    if (colon == std::string_view::npos || value.find(':') != colon) {
      return false;
    }
    *host = std::string(value.substr(0, colon));
    *port = std::string(value.substr(colon + 1));
  }
  // Five digits at most keep atoi within range: 70000 passes here and the digit check, then fails
  // the upper bound.
  if (host->empty() || port->empty() || port->size() > 5) return false;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::atoi(port->c_str());
  return n > 0 && n < 65536;
}

Server server_address(int default_port) {
  Server server;
  server.host = kDefaultHost;
  server.port = std::to_string(default_port);
  const char* value = std::getenv("KXSERVER");
  if (value == nullptr || *value == '\0') return server;
  server.from_environment = true;
  server.setting = value;
  std::string host, port;
  // parse can fill both strings and still refuse the port, as with "db:99999", so it works on
  // locals.
  if (parse(server.setting, &host, &port)) {
    server.host = host;
    server.port = port;
  } else {
    server.valid = false;
  }
  return server;
}

std::string display(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace kx::address
