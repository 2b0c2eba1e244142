// The queue manager's TCP address as a client names it: KXSERVER, in the
// form "host:port" or "[IPv6 address]:port", or the loopback address and
// the default port when KXSERVER is not set. Shared by libkxclient, which
// connects there, and kxsc, which names the address when a connect fails.
//
// Thread-safety: all functions are reentrant; server_address reads the
// environment.
#ifndef KX_COMMON_ADDRESS_H
#define KX_COMMON_ADDRESS_H

#include <string>
#include <string_view>

namespace kx::address {

// The host a client connects to when KXSERVER is not set.
constexpr const char* kDefaultHost = "127.0.0.1";

// The TCP port a queue manager listens on, and a client connects to, when
// none is given.
constexpr int kDefaultPort = 1960;

// Splits "host:port" or "[addr]:port" into host (brackets removed) and
// port (1 to 65535, decimal digits). False when `value` has neither form.
bool parse(std::string_view value, std::string* host, std::string* port);

// Where a client connects: from KXSERVER, or the default.
struct Server {
  std::string host;
  std::string port;
  bool from_environment = false;  // KXSERVER was set (and not empty)
  bool valid = true;              // false: KXSERVER has no usable form
  std::string setting;            // KXSERVER's value as set
};

// KXSERVER read and parsed; `default_port` when it is not set.
Server server_address(int default_port);

// "host:port", or "[host]:port" when the host is an IPv6 address.
std::string display(const std::string& host, const std::string& port);

}  // namespace kx::address

#endif  // KX_COMMON_ADDRESS_H
