/*
 * Opens one of two shared libraries at run time and fills a Verbs table with the addresses of its
 * entry points, passing a Status along so that the first failure skips the remaining lookups.
 */
#include "verbs.h"

#include <dlfcn.h>

namespace kxsc {
namespace {

kx::Status unusable(const std::string& text) {
  return kx::Status::error(KXRC_UNEXPECTED_ERROR, text);
}

// Found by file name first (installed libraries, LD_LIBRARY_PATH and the
// run path), then where the build put it.
kx::Status open_library(const char* name, const char* build_path,
                        void** handle) {
  *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (*handle == nullptr) *handle = dlopen(build_path, RTLD_NOW | RTLD_LOCAL);
  if (*handle != nullptr) return kx::Status();
  // dlerror reports the latest failure, so when both attempts fail the reason given is the one for
  // build_path.
  const char* reason = dlerror();
  return unusable(std::string("cannot load ") + name + ": " +
                  (reason ? reason : "unknown error"));
}

// F comes from the Verbs field being filled, and dlsym checks no types, so symbol and field must
// match.
template <typename F>
kx::Status resolve(void* handle, const char* symbol, F* out) {
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    return unusable(std::string("the connection library has no ") + symbol);
  }
  *out = reinterpret_cast<F>(address);
  return kx::Status();
}

}  // namespace

kx::Status load_verbs(bool client, Verbs* verbs) {
  void* handle = nullptr;
  kx::Status st = client ? open_library(KXSC_CLIENT_LIBRARY,
                                        KXSC_CLIENT_LIBRARY_PATH, &handle)
                         : open_library(KXSC_BINDINGS_LIBRARY,
                                        KXSC_BINDINGS_LIBRARY_PATH, &handle);
  // A missing symbol leaves earlier fields set and later ones untouched, so *verbs is complete
  // only with an ok status.
  if (st.ok()) st = resolve(handle, "KXCONN", &verbs->conn);
  if (st.ok()) st = resolve(handle, "KXDISC", &verbs->disc);
  if (st.ok()) st = resolve(handle, "KXOPEN", &verbs->open);
  if (st.ok()) st = resolve(handle, "KXCLOSE", &verbs->close);
  if (st.ok()) st = resolve(handle, "KXPUT", &verbs->put);
  if (st.ok()) st = resolve(handle, "KXGET", &verbs->get);
  return st;
}

}  // namespace kxsc
