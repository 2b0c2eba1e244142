// The KX verbs that kxsc uses, taken at run time from the connection
// library chosen on the command line: libkxbind (server bindings) or, with
// -c, libkxclient (client connection). Both export the same verbs, so one
// process can hold only one of them; loading it explicitly lets a single
// kxsc binary serve both.
#ifndef KX_TOOLS_KXSC_VERBS_H
#define KX_TOOLS_KXSC_VERBS_H

#include <string>

#include "common/status.h"
#include "kx/kx.h"

namespace kxsc {

struct Verbs {
  decltype(&KXCONN) conn = nullptr;
  decltype(&KXDISC) disc = nullptr;
  decltype(&KXOPEN) open = nullptr;
  decltype(&KXCLOSE) close = nullptr;
  decltype(&KXPUT) put = nullptr;
  decltype(&KXGET) get = nullptr;
};

// Loads the client library when `client`, the bindings library otherwise,
// and fills *verbs. On failure the text is a sentence naming the library
// and the loader's reason. The library stays loaded until the process ends.
kx::Status load_verbs(bool client, Verbs* verbs);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_VERBS_H
