// The commands of kxqm but `user` (qmgr/users_admin.h), one file each or
// one for a close pair. Each checks that it got only the options it takes,
// does its work, says what it did on standard output (errors on standard
// error, "kxqm: ..."), and returns the exit code (shared.h).
#ifndef KX_TOOLS_KXQM_COMMANDS_H
#define KX_TOOLS_KXQM_COMMANDS_H

#include "shared.h"

namespace kxqm {

int cmd_create(const Options& o);  // create.cpp
int cmd_start(const Options& o);   // start.cpp
int cmd_stop(const Options& o);    // stop.cpp
int cmd_status(const Options& o);  // status_list.cpp
int cmd_list(const Options& o);    // status_list.cpp
int cmd_set(const Options& o);     // set.cpp
int cmd_repair(const Options& o);  // repair_delete.cpp
int cmd_delete(const Options& o);  // repair_delete.cpp

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_COMMANDS_H
