// Where a queue manager's log is, for tests that read what it logged: the
// file `qmgr.log` in the queue manager's directory under KX_HOME, as kxqm
// lays it out (docs/security.md names it).
#ifndef TESTS_HARNESS_QMGR_LOG_H
#define TESTS_HARNESS_QMGR_LOG_H

#include <string>

namespace kx::test {

// The log of queue manager `name` under the KX_HOME `home`.
inline std::string qmgr_log_path(const std::string& home,
                                 const std::string& name) {
  return home + "/qmgrs/" + name + "/qmgr.log";
}

}  // namespace kx::test

#endif  // TESTS_HARNESS_QMGR_LOG_H
