/*
 * Joins the lines of a LineSource into one command at a time and recognises the words that end the
 * input. read_command takes lines until one has no '+' at its end, and counts them in the source
 * itself, so that line numbers carry on from one call to the next.
 */
#include "input.h"

#include <cctype>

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

LineResult StreamLines::next_line(bool, std::string* line) {
  return std::getline(in_, *line) ? LineResult::line : LineResult::end;
}

ReadResult read_command(LineSource& lines, std::string* command,
                        long* first_line) {
  command->clear();
  bool continuing = false;
  std::string line;
  for (;;) {
    const LineResult got = lines.next_line(continuing, &line);
    if (got == LineResult::cancelled) {
      command->clear();
      return ReadResult::cancelled;
    }
    if (got == LineResult::end) break;
    ++lines.lines_read_;
    // Both skips hold only outside a continued command: after a '+', a line starting with '*' is
    // command text, and a blank line ends the command.
    if (!continuing && is_comment_or_blank(line)) continue;
    if (!continuing && first_line != nullptr) *first_line = lines.lines_read_;
    line = trim_right(std::move(line));
    // The '+' is looked for once trailing blanks are gone, but blanks before it stay: "DEF +"
    // followed by "X" gives "DEF X".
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

ReadResult read_command(std::istream& in, std::string* command) {
  StreamLines lines(in);
  return read_command(lines, command);
}

bool ends_input(const std::string& command) {
  const size_t first = command.find_first_not_of(" \t\r");
  if (first == std::string::npos) return false;
  const size_t last = command.find_last_not_of(" \t\r");
  std::string word = command.substr(first, last - first + 1);
  for (char& c : word) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return word == "END" || word == "EXIT" || word == "QUIT";
}

}  // namespace kxsc
