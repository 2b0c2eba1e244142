// The way to the queue managers for the members of a bindings group: the
// directories above a queue manager's directory that they must be able to
// search (the directory itself the queue manager opens to its group as it
// starts). What kxqm changes on that way it writes down, so that it can
// give back exactly that when no queue manager names the group any more.
#ifndef KX_TOOLS_KXQM_BINDINGS_WAY_H
#define KX_TOOLS_KXQM_BINDINGS_WAY_H

#include <string>

namespace kxqm {

// Gives the directories on the way to `dir` that this user owns the group
// `group` and its search permission, where its members could not search
// them yet; refuses (before changing anything) when one it does not own
// blocks the way. kOk, or the exit code after saying why. A group that
// does not exist is passed over (apply_settings has said so).
int open_way_for_group(const std::string& dir, const std::string& group);

// Takes back what open_way_for_group gave `group`, unless another queue
// manager of this home than `self` still names that group: the
// directories its record names get back the group and mode they had. What
// cannot be taken back is warned about.
void close_way_for_group(const std::string& group, const std::string& self);

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_BINDINGS_WAY_H
