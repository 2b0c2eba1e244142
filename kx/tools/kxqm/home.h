// The queue managers of this home (KX_HOME): where each lives, which there
// are, which is running, and which is the default.
#ifndef KX_TOOLS_KXQM_HOME_H
#define KX_TOOLS_KXQM_HOME_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "shared.h"

namespace kxqm {

// "owned by USER, mode 0700".
std::string owner_and_mode(const struct stat& st);

// The first line of the file at `path`; "" when there is none.
std::string read_first_line(const std::string& path);

// The existing queue manager's directory in *dir; else the exit code,
// after saying why.
int locate(const std::string& name, std::string* dir);

// The settings file of the queue manager in `dir`.
std::string settings_path(const std::string& dir);

// The names of the queue managers in KX_HOME, sorted. Fails with a
// permission problem when qmgrs (or the way to it) may not be read; no
// qmgrs directory is no queue managers.
Status queue_manager_names(std::vector<std::string>* names);

// The queue managers other than `self` whose settings name `port`.
std::vector<std::string> holders_of(int port, const std::string& self);

// True when the queue manager in `dir` runs now.
bool running(const std::string& dir);

// Makes `name` the default queue manager of this home; kOk, or the exit
// code after saying why.
int write_default(const std::string& name);

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_HOME_H
