#include "verbs.h"

#include <dlfcn.h>

namespace kxsc {
namespace {

// Found by file name first (installed libraries, LD_LIBRARY_PATH and the
// run path), then where the build put it.
void* open_library(const char* name, const char* build_path,
                   std::string* error) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) handle = dlopen(build_path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = std::string("cannot load ") + name + ": " +
             (reason ? reason : "unknown error");
  }
  return handle;
}

template <typename F>
bool resolve(void* handle, const char* symbol, F* out, std::string* error) {
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    *error = std::string("the connection library has no ") + symbol;
    return false;
  }
  *out = reinterpret_cast<F>(address);
  return true;
}

}  // namespace

bool load_verbs(bool client, Verbs* verbs, std::string* error) {
  void* handle = client ? open_library(KXSC_CLIENT_LIBRARY,
                                       KXSC_CLIENT_LIBRARY_PATH, error)
                        : open_library(KXSC_BINDINGS_LIBRARY,
                                       KXSC_BINDINGS_LIBRARY_PATH, error);
  return handle != nullptr && resolve(handle, "KXCONN", &verbs->conn, error) &&
         resolve(handle, "KXDISC", &verbs->disc, error) &&
         resolve(handle, "KXOPEN", &verbs->open, error) &&
         resolve(handle, "KXCLOSE", &verbs->close, error) &&
         resolve(handle, "KXPUT", &verbs->put, error) &&
         resolve(handle, "KXGET", &verbs->get, error);
}

}  // namespace kxsc
