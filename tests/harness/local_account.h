// A local account other than the owner's, made by a test for itself with
// useradd and removed again with userdel, for tests that connect as a
// second user of the machine (CI runs them as root).
#ifndef TESTS_HARNESS_LOCAL_ACCOUNT_H
#define TESTS_HARNESS_LOCAL_ACCOUNT_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kx::test {

// `made` says whether the account `name` exists for the test: false when
// not run as root, or when useradd failed (the test then skips, saying
// why). Once made, the destructor removes it; a failure to remove it fails
// the test.
struct LocalAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;

  explicit LocalAccount(const std::string& account_name) {
    if (::geteuid() != 0) return;
    name = account_name;
    const std::string cmd =
        "useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    made = true;
  }
  ~LocalAccount() {
    if (!made) return;
    const std::string cmd = "userdel " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "cannot remove account " << name;
    }
  }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;
};

}  // namespace kx::test

#endif  // TESTS_HARNESS_LOCAL_ACCOUNT_H
