// The command line of zeph_rexx_check for a REXX program of
// tests/package/rexx: run by the interpreter with a build's library from
// the add-on directory, its output compared with the expected file's. For
// test targets that define the ZEPH_REXX_* paths
// (tests/package/CMakeLists.txt).
#pragma once

#include <string>
#include <vector>

namespace zeph::test {

struct RexxCheck {
  std::string script;    // NAME of rexx/NAME.rexx
  std::string expected;  // NAME of rexx/NAME.out
  std::string argument;  // the program's one argument
  std::string prefix = "ZEPHCL";
  std::string addons = ZEPH_ADDON_DIR;
  std::string interpreter = ZEPH_REGINA_PATH;
  std::vector<std::string> options;  // more of zeph_rexx_check's own
};

inline std::vector<std::string> rexx_check_argv(const RexxCheck& c) {
  std::vector<std::string> argv = {
      ZEPH_REXX_CHECK_PATH,
      "--script",
      std::string(ZEPH_REXX_DIR) + "/" + c.script + ".rexx",
      "--expected",
      std::string(ZEPH_REXX_DIR) + "/" + c.expected + ".out",
      "--prefix",
      c.prefix,
      "--addons",
      c.addons,
      "--interpreter",
      c.interpreter};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back("--");
  argv.push_back(c.argument);
  // The sanitizer runtimes, when the package is built with them.
  if (std::string(ZEPH_REXX_PRELOAD).size() > 0) {
    argv.insert(argv.begin() + 1, {"--env", ZEPH_REXX_PRELOAD});
  }
  return argv;
}

}  // namespace zeph::test
