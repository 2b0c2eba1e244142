// An environment variable set for the length of a scope: the diagnosis
// runs the client library's own code (its TLS, its credentials, KXCONN)
// against one address with one CA file, then leaves the environment as it
// found it.
//
// Thread-safety: it changes the process's environment; only the thread
// that owns the console may use it.
#ifndef KX_TOOLS_KXSC_SCOPED_SETTING_H
#define KX_TOOLS_KXSC_SCOPED_SETTING_H

#include <cstdlib>
#include <string>

namespace kxsc {

// Sets the variable `name` to `value` ("": unsets it) for as long as it
// lives, then puts it back.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedSetting() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_SCOPED_SETTING_H
