// The TCP port of a queue manager being created or changed: the first free
// one when none is given, and what is said when one given is taken.
#ifndef KX_TOOLS_KXQM_PORTS_H
#define KX_TOOLS_KXQM_PORTS_H

#include <string>

#include "common/settings.h"

namespace kxqm {

// The first port from the default up that no queue manager of this
// machine's known homes (this one `home`, the service's, each account's
// ~/.kx) has in its settings or listens on, and that nothing listens on
// now at `host`; `self_dir` (the queue manager it is for) is passed over.
int first_free_port(const std::string& home, const std::string& self_dir,
                    const std::string& host);

// A port given at create that something listens on now is refused, naming
// the queue manager that holds it when one of the known homes does: kOk,
// or the exit code after saying so.
int refuse_port_in_use(const kx::settings::Settings& s, const std::string& home,
                       const std::string& self_dir);

// Warns when another queue manager of this home has the port of `s` in its
// settings: only one of them can run at a time.
void warn_shared_port(const kx::settings::Settings& s, const std::string& name);

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_PORTS_H
