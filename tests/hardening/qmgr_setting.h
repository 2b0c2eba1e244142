// Changes one key of a test queue manager's qmgr.conf (the file kxqm
// create wrote holds every key), and restarts it with the change.
#ifndef TESTS_HARDENING_QMGR_SETTING_H
#define TESTS_HARDENING_QMGR_SETTING_H

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kx_fixture.h"

namespace kx::test {

// Changes `key` in the file of a queue manager that is not running.
inline void write_setting(const QueueManagerFixture& qm, const std::string& key,
                          const std::string& value) {
  const std::string path = qm.home() + "/qmgrs/" + qm.name() + "/qmgr.conf";
  std::ifstream in(path);
  std::ostringstream out;
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind(key + " =", 0) == 0) {
      line = key + " = " + value;
      found = true;
    }
    out << line << "\n";
  }
  if (!found) out << key << " = " << value << "\n";
  in.close();
  std::ofstream(path, std::ios::trunc) << out.str();
}

inline void restart_with_setting(QueueManagerFixture& qm,
                                 const std::string& key,
                                 const std::string& value) {
  if (!qm.stop()) throw std::runtime_error("cannot stop " + qm.name());
  write_setting(qm, key, value);
  std::string output;
  if (!qm.start(&output)) throw std::runtime_error(output);
}

}  // namespace kx::test

#endif  // TESTS_HARDENING_QMGR_SETTING_H
