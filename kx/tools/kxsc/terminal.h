// kxsc on a terminal: lines read through libedit, with a prompt naming the
// queue manager ("QM1> ", "QM1+ " for a continued command), emacs-style
// line editing and a history of the commands of this session (up and down
// arrows), kept from one session to the next in a history file, written
// as each command is entered. The user's ~/.editrc, if any, is read as
// libedit reads it. An interrupt (Ctrl-C, interrupt.h) gives up the
// command being typed, all its lines, and prompts anew.
#ifndef KX_TOOLS_KXSC_TERMINAL_H
#define KX_TOOLS_KXSC_TERMINAL_H

#include <cstdio>
#include <string>

#include "input.h"

struct editline;
struct history;

namespace kxsc {

class TerminalLines : public LineSource {
 public:
  // Reads from standard input; prompts and echo go to `out` (the terminal).
  // The history is read from `history_file` and written back there, only
  // for its owner, after each command ("": kept for this session only).
  TerminalLines(const std::string& qmgr, FILE* out,
                const std::string& history_file);
  ~TerminalLines() override;
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

  // False when libedit could not be set up (then nothing can be read).
  bool ready() const { return editor_ != nullptr; }
  LineResult next_line(bool continuing, std::string* line) override;
  // Keeps a command (joined from its lines) in the history, and the
  // history in its file.
  void remember(const std::string& command);

 private:
  static char* prompt_of(editline* editor);
  static int read_character(editline* editor, wchar_t* character);

  void save_history();

  std::string prompt_, continuation_, history_file_;
  FILE* out_;
  bool continuing_ = false;
  editline* editor_ = nullptr;
  history* history_ = nullptr;
};

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_TERMINAL_H
