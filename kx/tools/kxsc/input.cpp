#include "input.h"

namespace kxsc {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim_right(std::string line) {
  while (!line.empty() && is_blank(line.back())) line.pop_back();
  return line;
}

bool is_comment_or_blank(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r");
  return first == std::string::npos || line[first] == '*';
}

}  // namespace

ReadResult read_command(std::istream& in, std::string* command) {
  command->clear();
  bool continuing = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!continuing && is_comment_or_blank(line)) continue;
    line = trim_right(std::move(line));
    if (!line.empty() && line.back() == '+') {
      line.pop_back();
      *command += line;
      continuing = true;
      continue;
    }
    *command += line;
    return ReadResult::command;
  }
  return continuing ? ReadResult::unfinished : ReadResult::end;
}

}  // namespace kxsc
