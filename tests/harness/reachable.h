// What a second local account runs, in a place it can reach:
// kx::test::ReachableCopies.
//
// Tests that run programs as another account (they make one, as root) must
// pass wherever the checkout sits, also in a directory only its owner may
// enter (root's home, mode 0700). For each program, library or file the
// account needs, the test asks for a path it can use: the path itself when
// every directory on the way lets others search it and the file lets them
// read it, otherwise a copy in a directory of its own under /tmp (mode
// 0755), removed again by the destructor. Programs and libraries bring
// along the build's shared libraries they load that others cannot reach;
// the account's environment then names them with library_path().
//
//   kx::test::ReachableCopies reach;            // throws on failure
//   std::string tool = reach.program(TOOL_PATH);
//   run_as(account, {tool, ...}, {reach.library_path(), ...});
//
// Thread-safety: one thread at a time.
#ifndef TESTS_HARNESS_REACHABLE_H
#define TESTS_HARNESS_REACHABLE_H

#include <string>

namespace kx::test {

// True when an account that is neither the owner nor in the group of any
// directory on the way can search every directory of `path` and read the
// file (and, with `run`, execute it).
bool reachable_by_others(const std::string& path, bool run);

class ReachableCopies {
 public:
  // Makes the directory for the copies; throws std::runtime_error when it
  // cannot.
  ReachableCopies();
  ~ReachableCopies();
  ReachableCopies(const ReachableCopies&) = delete;
  ReachableCopies& operator=(const ReachableCopies&) = delete;

  // A path of the program at `path` that others may run, and the shared
  // libraries it needs (as ldd resolves them) in library_path() where
  // others could not reach them. Throws std::runtime_error when a copy
  // fails.
  std::string program(const std::string& path);
  // A shared library (by its file name, e.g. the soname link a program
  // opens with dlopen), placed in library_path() when others cannot reach
  // it, with the libraries it needs in turn.
  void library(const std::string& path);
  // A path of the file, or of the directory with all it holds (and the
  // libraries its shared objects need), that others may read.
  std::string file(const std::string& path);
  std::string directory(const std::string& path);

  // "LD_LIBRARY_PATH=DIR", DIR holding the libraries copied: for the
  // environment of what runs as the other account.
  std::string library_path() const;
  std::string library_directory() const { return root_ + "/lib"; }
  const std::string& root() const { return root_; }

 private:
  std::string copy_into(const std::string& path, const std::string& where);
  void libraries_of(const std::string& elf);

  std::string root_;
  int copies_ = 0;
};

}  // namespace kx::test

#endif  // TESTS_HARNESS_REACHABLE_H
