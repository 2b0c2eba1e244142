// The DISPLAY commands, and RESET QSTATS, whose response is a display of
// the statistics it set back to zero: a message line with the count of
// objects, then one line per object with the attributes the command asked
// for, in the order of the display table (keywords.h).
//
// Thread-safety: as the executor (executor.h).
#ifndef KX_COMMAND_DISPLAY_H
#define KX_COMMAND_DISPLAY_H

#include "command/admin.h"
#include "command/command.h"
#include "command/executor.h"

namespace kx::command {

// Runs a DISPLAY of any object type. A name that matches nothing is a
// KX0201E failure, a generic name that matches nothing a display of none.
Response display(const Command& command, admin::QueueManager& qm);

// DISPLAY QSTATS and RESET QSTATS.
Response queue_statistics(const Command& command, admin::QueueManager& qm);

}  // namespace kx::command

#endif  // KX_COMMAND_DISPLAY_H
