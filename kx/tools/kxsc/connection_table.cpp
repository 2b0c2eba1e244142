// kxsc --connections: every address of every entry of the connection
// table probed, then connected to with the client library's KXCONN.
#include <cstdlib>

#include "common/connections.h"
#include "common/names.h"
#include "diagnose.h"
#include "probe.h"
#include "scoped_setting.h"

namespace kxsc {
namespace {

// What KXCONN to `name` at the address `a` gives, with the credentials a
// program would present there: "" when it connects, else what is wrong.
std::string connect_failure(const Verbs& verbs, const std::string& name,
                            const kx::connections::Address& a,
                            const Trust& trust) {
  const ScopedSetting server("KXSERVER", kx::address::display(a.host, a.port));
  const ScopedSetting ca("KX_TLS_CA", trust.ca);
  KXCHAR field[KX_NAME_LENGTH];
  kx::names::to_field(name, field, KX_NAME_LENGTH, ' ');
  KXLONG hconn = 0, cc = 0, rc = 0;
  verbs.conn(field, &hconn, &cc, &rc);
  if (cc != KXCC_FAILED) {
    KXLONG dcc = 0, drc = 0;
    verbs.disc(&hconn, &dcc, &drc);
    return "";
  }
  switch (rc) {
    case KXRC_Q_MGR_NAME_ERROR:
      return "a queue manager of another name answers (2058)";
    case KXRC_NOT_AUTHORIZED:
      return "the queue manager refuses this client's credentials (2035)";
    case KXRC_Q_MGR_QUIESCING:
      return "the queue manager is stopping (2161)";
    default:
      return "KXCONN gives reason " + std::to_string(rc);
  }
}

// One line per address of `e`; false when one does not answer as `e`'s
// queue manager.
bool check_entry(FILE* out, const Verbs& verbs,
                 const kx::connections::Entry& e) {
  Trust trust;
  const char* ca = std::getenv("KX_TLS_CA");
  if (ca != nullptr) trust.ca = ca;
  if (!e.tls_ca.empty()) trust = Trust{e.tls_ca, "tls-ca"};
  bool all = true;
  for (const kx::connections::Address& a : e.addresses) {
    std::string text;
    bool answers = address_answers(a, trust, &text);
    if (answers) {
      const std::string failure = connect_failure(verbs, e.name, a, trust);
      if (!failure.empty()) {
        text = "accepts connections, but " + failure;
        answers = false;
      }
    }
    all = all && answers;
    std::fprintf(out, "%s %s %s\n", e.name.c_str(),
                 kx::address::display(a.host, a.port).c_str(), text.c_str());
  }
  return all;
}

}  // namespace

int check_connection_table(FILE* out, const Verbs& verbs) {
  kx::connections::Table table;
  const kx::Status st = kx::connections::read_table(&table);
  if (!st.ok()) {
    std::fprintf(stderr, "kxsc: %s.\n", st.text().c_str());
    return 2;
  }
  if (table.path.empty()) {
    std::fprintf(stderr,
                 "kxsc: no connection table: set KX_CONNECTIONS, or write "
                 "~/.kx/connections or %s.\n",
                 kx::connections::kSystemTable);
    return 2;
  }
  std::fprintf(out, "Connection table %s: %zu %s.\n", table.path.c_str(),
               table.entries.size(),
               table.entries.size() == 1 ? "entry" : "entries");
  const char* server = std::getenv("KXSERVER");
  if (server != nullptr && *server != '\0') {
    std::fprintf(stderr,
                 "kxsc: KXSERVER is set (%s): clients go there, not to the "
                 "table's addresses.\n",
                 server);
  }
  int status = 0;
  for (const kx::connections::Entry& e : table.entries) {
    if (!check_entry(out, verbs, e)) status = 1;
  }
  return status;
}

}  // namespace kxsc
