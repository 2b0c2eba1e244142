// Why KXCONN in client mode failed: the address KXSERVER or the connection
// table gave, probed; for a table entry with several addresses each one up
// to the first that answers; for 2035 the credentials presented.
#include "diagnose.h"
#include "login_probe.h"
#include "probe.h"
#include "scoped_setting.h"

namespace kxsc {
namespace {

kx::address::Server server_at(const kx::connections::Address& a) {
  kx::address::Server server;
  server.host = a.host;
  server.port = a.port;
  return server;
}

Trust trust_of(const kx::connections::Route& route) {
  Trust trust;
  trust.ca = route.tls_ca;
  if (route.from_table && !route.tls_ca.empty()) trust.label = "tls-ca";
  return trust;
}

// Why no address of a connection-table entry with several served `qmgr`
// for `reason`: each address probed in order up to the first that
// answers, which is the one KXCONN stopped at.
std::string explain_entry(const std::string& qmgr, KXLONG reason,
                          const kx::connections::Route& route) {
  const Trust trust = trust_of(route);
  std::string tried;
  for (const kx::connections::Address& a : route.addresses) {
    const kx::address::Server server = server_at(a);
    const std::string where = kx::address::display(a.host, a.port);
    bool answered = false;
    const std::string found = probe(server, "", trust, &answered);
    if (answered) {
      const std::string before =
          tried.empty() ? "" : " (before it: " + tried + ")";
      if (reason == KXRC_Q_MGR_NAME_ERROR) {
        return "the queue manager at " + where + " " + route.source +
               " is not named '" + qmgr +
               "': refused there, the addresses after it not tried" + before;
      }
      if (reason == KXRC_NOT_AUTHORIZED) {
        // The probe of the login speaks TLS as the entry says.
        const ScopedSetting ca("KX_TLS_CA", trust.ca);
        return credentials_problem(server, route.source, qmgr, true) + before;
      }
      return (found.empty() ? where + " answered" : found) + before;
    }
    tried += (tried.empty() ? "" : "; ") + found;
  }
  return "no address of queue manager '" + qmgr + "' " + route.source +
         " could be reached: " + tried;
}

}  // namespace

std::string explain_client_failure(const std::string& qmgr, KXLONG reason) {
  const kx::address::Server environment =
      kx::address::server_address(kx::address::kDefaultPort);
  if (!environment.valid) {
    return "KXSERVER '" + environment.setting +
           "' is not host:port (an IPv6 address as [address]:port)";
  }
  const kx::connections::Route route =
      kx::connections::route(qmgr, kx::address::kDefaultPort);
  if (!route.valid) return route.error;
  if (route.addresses.size() > 1) return explain_entry(qmgr, reason, route);
  const kx::address::Server server = server_at(route.addresses.front());
  const std::string& source = route.source;
  if (reason == KXRC_Q_MGR_NAME_ERROR && !qmgr.empty()) {
    return "the queue manager at " +
           kx::address::display(server.host, server.port) + " " + source +
           " is not named '" + qmgr + "'";
  }
  if (reason == KXRC_Q_MGR_NOT_AVAILABLE || reason == KXRC_CONNECTION_BROKEN) {
    return probe(server, source, trust_of(route));
  }
  if (reason == KXRC_NOT_AUTHORIZED) {
    const ScopedSetting ca("KX_TLS_CA", route.tls_ca);
    return credentials_problem(server, source, qmgr,
                               route.from_table && !qmgr.empty());
  }
  return "";
}

}  // namespace kxsc
