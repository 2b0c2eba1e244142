// Reading kxsc's standard input into commands: one command per line, a
// line ending in '+' (trailing blanks aside) continues on the next line,
// lines whose first non-blank character is '*' are comments, blank lines
// are skipped.
#ifndef KX_TOOLS_KXSC_INPUT_H
#define KX_TOOLS_KXSC_INPUT_H

#include <istream>
#include <string>

namespace kxsc {

enum class ReadResult { command, end, unfinished };

// Reads the next command from `in` into *command (without the '+' marks;
// continued lines are joined as they are). Returns `command` when one was
// read, `end` at the end of the input, `unfinished` when the input ended
// inside a continued command (*command then holds what was read).
ReadResult read_command(std::istream& in, std::string* command);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_INPUT_H
