// A regina process that calls the command function when told to
// (rexx/calls_on_cue.rexx), so that a test can look at the queue manager
// between two calls of one interpreter, and the sockets a process holds.
#ifndef TESTS_PACKAGE_CUED_INTERPRETER_H
#define TESTS_PACKAGE_CUED_INTERPRETER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process_sockets.h"

namespace zeph::testing {

// The sockets a process holds (process_sockets.h), and those of them not
// among `these`.
using kx::test::sockets_of;

inline std::set<std::string> without(std::set<std::string> all,
                                     const std::set<std::string>& these) {
  for (const std::string& s : these) all.erase(s);
  return all;
}

// regina running the program with its standard input and output on pipes.
class Interpreter {
 public:
  // `settings` (NAME=value) are added to the program's environment.
  Interpreter(const std::string& script, const std::string& qm,
              const std::vector<std::string>& settings = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::setenv("REGINA_ADDON_DIR", ZEPH_ADDON_DIR, 1);
      ::setenv("ZEPH_QM", qm.c_str(), 1);
      for (const std::string& s : settings) {
        const size_t eq = s.find('=');
        ::setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
      }
      const std::string preload = ZEPH_REXX_PRELOAD;
      if (preload.rfind("LD_PRELOAD=", 0) == 0) {
        ::setenv("LD_PRELOAD", preload.substr(11).c_str(), 1);
      }
      ::execl(ZEPH_REGINA_PATH, "regina", script.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Interpreter() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Tells the program to call, and returns the line it printed.
  std::string call() {
    std::fputs("call\n", to_);
    std::fflush(to_);
    char line[4096];
    if (std::fgets(line, sizeof line, from_) == nullptr) return "";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Ends the program; its exit status.
  int end() {
    std::fputs("end\n", to_);
    std::fclose(to_);
    to_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The program with the package's prefix in place of @P@.
inline std::string program_for(const std::string& prefix,
                               const std::string& dir) {
  std::ifstream in(std::string(ZEPH_REXX_DIR) + "/calls_on_cue.rexx");
  std::stringstream text;
  text << in.rdbuf();
  std::string program = text.str();
  for (size_t at = program.find("@P@"); at != std::string::npos;
       at = program.find("@P@", at)) {
    program.replace(at, 3, prefix);
  }
  const std::string path = dir + "/calls_on_cue_" + prefix + ".rexx";
  std::ofstream(path) << program;
  return path;
}

}  // namespace zeph::testing

#endif  // TESTS_PACKAGE_CUED_INTERPRETER_H
