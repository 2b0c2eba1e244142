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

enum class ReadResult { command, end, unfinished, cancelled };

// What reading one line gave.
enum class LineResult { line, end, cancelled };

class LineSource;
ReadResult read_command(LineSource& lines, std::string* command,
                        long* first_line);

// Where the lines come from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, without its line end, into *line; `end` at the end of
  // the input, `cancelled` when the user gave up the command being typed
  // (Ctrl-C on a terminal). `continuing` is set when the line continues a
  // command (a terminal then prompts for a continuation).
  virtual LineResult next_line(bool continuing, std::string* line) = 0;

  // How many lines have been read (the number of the last one).
  long lines_read() const { return lines_read_; }

 private:
  friend ReadResult read_command(LineSource& lines, std::string* command,
                                 long* first_line);
  long lines_read_ = 0;
};

// Lines of a stream.
class StreamLines : public LineSource {
 public:
  explicit StreamLines(std::istream& in) : in_(in) {}
  LineResult next_line(bool continuing, std::string* line) override;

 private:
  std::istream& in_;
};

// Reads the next command from `lines` into *command (without the '+'
// marks; continued lines are joined as they are). Returns `command` when
// one was read, `end` at the end of the input, `unfinished` when the input
// ended inside a continued command (*command then holds what was read),
// `cancelled` when the source says the command was given up (it is then
// dropped, and the next call reads a new command). *first_line, when
// given, is set to the number of the command's first line.
ReadResult read_command(LineSource& lines, std::string* command,
                        long* first_line = nullptr);
ReadResult read_command(std::istream& in, std::string* command);

// True for a command that ends the input instead of being sent: END, EXIT
// or QUIT, in any case, with blanks around it or not.
bool ends_input(const std::string& command);

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_INPUT_H
