// Reading kxsc's input into commands: one command per line, a line ending
// in '+' (trailing blanks aside) continues on the next line, lines whose
// first non-blank character is '*' are comments, blank lines are skipped.
// The lines come from standard input, or from the line editor on a
// terminal (terminal.h).
#ifndef KX_TOOLS_KXSC_INPUT_H
#define KX_TOOLS_KXSC_INPUT_H

#include <istream>
#include <string>

namespace kxsc {

enum class ReadResult { command, end, unfinished };

// Where the lines come from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, without its line end, into *line; false at the end of
  // the input. `continuing` is set when the line continues a command (a
  // terminal then prompts for a continuation).
  virtual bool next_line(bool continuing, std::string* line) = 0;
};

// Lines of a stream.
class StreamLines : public LineSource {
 public:
  explicit StreamLines(std::istream& in) : in_(in) {}
  bool next_line(bool continuing, std::string* line) override;

 private:
  std::istream& in_;
};

// Reads the next command from `lines` into *command (without the '+'
// marks; continued lines are joined as they are). Returns `command` when
// one was read, `end` at the end of the input, `unfinished` when the input
// ended inside a continued command (*command then holds what was read).
ReadResult read_command(LineSource& lines, std::string* command);
ReadResult read_command(std::istream& in, std::string* command);

// True for a command that ends the input instead of being sent: END, EXIT
// or QUIT, in any case, with blanks around it or not.
bool ends_input(const std::string& command);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_INPUT_H
