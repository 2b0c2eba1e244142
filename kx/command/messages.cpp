#include "command/messages.h"

namespace kx::command {

std::string echo(std::string_view text) {
  constexpr size_t kEchoLimit = 48;
  std::string out;
  const size_t shown = text.size() > kEchoLimit ? kEchoLimit : text.size();
  out.reserve(shown + 3);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (shown < text.size()) out += "...";
  return out;
}

std::string message(const char* id, std::string_view text) {
  std::string line(id);
  line += ' ';
  line += text;
  return line;
}

}  // namespace kx::command
