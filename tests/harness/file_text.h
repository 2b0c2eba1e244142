// The whole of a file as one string, for tests that look at what a program
// wrote (a log, a settings file, a store).
#ifndef TESTS_HARNESS_FILE_TEXT_H
#define TESTS_HARNESS_FILE_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

namespace kx::test {

// Every byte of the file at `path`, as written; empty when it cannot be
// read (a test that needs it there says so by what it expects of it).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kx::test

#endif  // TESTS_HARNESS_FILE_TEXT_H
