// Fuzz target: any bytes as a connection table. Nothing may crash; a table
// that reads has entries of valid names with at least one address each,
// and one that does not names its file and line and leaves no entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/connections.h"
#include "common/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kx::connections::Table table;
  const kx::Status st = kx::connections::parse_table(text, "/t/c", &table);
  if (!st.ok()) {
    if (!table.entries.empty()) std::abort();
    if (st.text().rfind("connection table /t/c line ", 0) != 0) std::abort();
    return 0;
  }
  for (const kx::connections::Entry& e : table.entries) {
    if (!kx::names::valid_qmgr_name(e.name) || e.addresses.empty()) {
      std::abort();
    }
    for (const kx::connections::Address& a : e.addresses) {
      if (a.host.empty() || a.port.empty()) std::abort();
    }
    if (kx::connections::find(table, e.name) != &e) std::abort();
  }
  return 0;
}
