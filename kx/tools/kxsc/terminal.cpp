#include "terminal.h"

#include <fcntl.h>
#include <histedit.h>
#include <unistd.h>

namespace kxsc {
namespace {

// Commands kept in the history of one session.
constexpr int kHistorySize = 500;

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

bool TerminalLines::next_line(bool continuing, std::string* line) {
  if (editor_ == nullptr) return false;
  continuing_ = continuing;
  int count = 0;
  const char* text = el_gets(editor_, &count);
  if (text == nullptr || count <= 0) {
    // End of file (Ctrl-D) leaves the cursor after the prompt: what the
    // shell writes next starts on a line of its own.
    std::fputc('\n', out_);
    std::fflush(out_);
    return false;
  }
  line->assign(text, static_cast<size_t>(count));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
    line->pop_back();
  }
  return true;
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
}

}  // namespace kxsc
