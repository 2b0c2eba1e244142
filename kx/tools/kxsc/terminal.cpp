#include "terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cwchar>

#include "interrupt.h"

namespace kxsc {
namespace {

// Commands kept in the history of one session.
constexpr int kHistorySize = 500;

// Waits until standard input can be read or an interrupt comes: true when
// it can be read. The interrupt is let in only while waiting, so one that
// comes just before the wait is not lost until the next key.
bool wait_for_input() {
  sigset_t interrupt, before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::sigprocmask(SIG_BLOCK, &interrupt, &before);
  sigset_t waiting = before;
  sigdelset(&waiting, SIGINT);
  int ready = 0;
  if (!interrupt_pending()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    ready = ::ppoll(&p, 1, nullptr, &waiting);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return ready > 0;
}

}  // namespace

TerminalLines::TerminalLines(const std::string& qmgr, FILE* out,
                             const std::string& history_file)
    : prompt_(qmgr + "> "),
      continuation_(qmgr + "+ "),
      history_file_(history_file),
      out_(out) {
  editor_ = el_init("kxsc", stdin, out, stderr);
  history_ = ::history_init();
  if (editor_ == nullptr || history_ == nullptr) {
    if (editor_ != nullptr) el_end(editor_);
    if (history_ != nullptr) ::history_end(history_);
    editor_ = nullptr;
    history_ = nullptr;
    return;
  }
  HistEvent event;
  ::history(history_, &event, H_SETSIZE, kHistorySize);
  ::history(history_, &event, H_SETUNIQUE, 1);
  // A missing or unreadable file is an empty history.
  if (!history_file_.empty()) {
    ::history(history_, &event, H_LOAD, history_file_.c_str());
  }
  el_set(editor_, EL_CLIENTDATA, this);
  el_set(editor_, EL_PROMPT, &TerminalLines::prompt_of);
  el_set(editor_, EL_EDITOR, "emacs");
  el_set(editor_, EL_SIGNAL, 1);  // the terminal is restored on a signal
  el_set(editor_, EL_HIST, ::history, history_);
  el_set(editor_, EL_GETCFN, &TerminalLines::read_character);
  el_source(editor_, nullptr);
}

TerminalLines::~TerminalLines() {
  save_history();
  if (editor_ != nullptr) el_end(editor_);
  if (history_ != nullptr) ::history_end(history_);
}

char* TerminalLines::prompt_of(editline* editor) {
  void* data = nullptr;
  el_get(editor, EL_CLIENTDATA, &data);
  TerminalLines* self = static_cast<TerminalLines*>(data);
  return const_cast<char*>(self->continuing_ ? self->continuation_.c_str()
                                             : self->prompt_.c_str());
}

// One character for libedit, read as its own reader reads it (a
// multibyte character byte by byte; a byte that starts none is dropped),
// except that an interrupt ends the read at once: 1 for a character, 0 at
// the end of the input, -1 for an interrupt or a read error.
int TerminalLines::read_character(editline*, wchar_t* character) {
  *character = L'\0';
  char bytes[MB_LEN_MAX];
  size_t held = 0;
  for (;;) {
    if (!wait_for_input()) {
      if (interrupt_pending()) return -1;
      continue;  // another signal (a resize, a continue after a stop)
    }
    const ssize_t n = ::read(STDIN_FILENO, bytes + held, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return static_cast<int>(n);
    ++held;
    std::mbstate_t state{};
    const size_t used = std::mbrtowc(character, bytes, held, &state);
    if (used == static_cast<size_t>(-2) && held < sizeof bytes) continue;
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
      held = 0;
      continue;
    }
    return 1;
  }
}

LineResult TerminalLines::next_line(bool continuing, std::string* line) {
  if (editor_ == nullptr) return LineResult::end;
  continuing_ = continuing;
  int count = 0;
  const char* text = el_gets(editor_, &count);
  if (text == nullptr && take_interrupt()) {
    // Shown as a shell shows it; the command is given up.
    std::fputs("^C\n", out_);
    std::fflush(out_);
    return LineResult::cancelled;
  }
  if (text == nullptr || count <= 0) {
    // End of file (Ctrl-D) leaves the cursor after the prompt: what the
    // shell writes next starts on a line of its own.
    std::fputc('\n', out_);
    std::fflush(out_);
    return LineResult::end;
  }
  line->assign(text, static_cast<size_t>(count));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
    line->pop_back();
  }
  return LineResult::line;
}

// Written through a descriptor of our own, so that a new file is created
// readable by its owner only and a symbolic link put in its place is not
// followed.
void TerminalLines::save_history() {
  if (history_ == nullptr || history_file_.empty()) return;
  const int fd =
      ::open(history_file_.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return;
  }
  HistEvent event;
  ::history(history_, &event, H_SAVE_FP, file);
  std::fclose(file);
}

void TerminalLines::remember(const std::string& command) {
  if (history_ == nullptr || command.empty()) return;
  HistEvent event;
  ::history(history_, &event, H_ENTER, command.c_str());
  // Now, so that a session that is killed or loses its terminal keeps it.
  save_history();
}

}  // namespace kxsc
