/*
 * Keeps the catalogue of message ids and builds the text of response lines. echo() prepares words
 * taken from a command for quoting, and message() puts an id in front of a finished text. The
 * catalogue is only data: message() does not consult it, so an id must be entered there
 * separately.
 */
#include "command/messages.h"

namespace kx::command {

namespace {

// Keep the rows in ascending order when adding one. The hundreds group them: below 0100 for
// successful results, 01xx for syntax errors, 02xx for failures in running a command, and 03xx for
// requests that are not well formed.
constexpr MessageId kMessageIds[] = {
    {"KX0001I", "queue manager running (PING)"},
    {"KX0010I", "queue created"},
    {"KX0011I", "queue replaced"},
    {"KX0012I", "queue altered"},
    {"KX0013I", "queue deleted"},
    {"KX0014I", "queue cleared"},
    {"KX0015I", "queue manager altered"},
    {"KX0016I", "queue statistics reset"},
    {"KX0020I", "display of queues follows"},
    {"KX0021I", "display of queue status follows"},
    {"KX0022I", "display of the queue manager follows"},
    {"KX0023I", "display of queue statistics follows"},
    {"KX0024I", "display of connections follows"},
    {"KX0100E", "empty command"},
    {"KX0101E", "unknown verb"},
    {"KX0102E", "object type missing"},
    {"KX0103E", "unknown object type"},
    {"KX0104E", "verb and object type do not go together"},
    {"KX0105E", "object name missing"},
    {"KX0106E", "quote not closed"},
    {"KX0107E", "closing parenthesis missing"},
    {"KX0108E", "unexpected character"},
    {"KX0109E", "unknown keyword"},
    {"KX0110E", "keyword not valid here"},
    {"KX0111E", "value missing"},
    {"KX0112E", "value not allowed"},
    {"KX0113E", "keyword repeated"},
    {"KX0114E", "conflicting keywords"},
    {"KX0115E", "invalid name"},
    {"KX0116E", "generic name where one object is meant"},
    {"KX0117E", "invalid value"},
    {"KX0118E", "value out of range"},
    {"KX0119E", "value too long"},
    {"KX0199E", "syntax error of no other class"},
    {"KX0201E", "object not found"},
    {"KX0202E", "object already exists"},
    {"KX0203E", "object is of the other queue type"},
    {"KX0204E", "object in use"},
    {"KX0205E", "queue holds messages"},
    {"KX0206E", "system object cannot be deleted"},
    {"KX0207E", "attribute value out of range for the queue"},
    {"KX0208E", "change could not be stored"},
    {"KX0209E", "queue manager shutting down"},
    {"KX0210E", "LIKE names no queue of the type"},
    {"KX0211E", "MAXMSGL above the queue manager's"},
    {"KX0212E", "change would stop the command server"},
    {"KX0213E", "command not allowed to the requester's role"},
    {"KX0299E", "internal error running the command"},
    {"KX0301E", "request format is not KXADMIN"},
    {"KX0302E", "request encoding is not 546"},
    {"KX0303E", "request shorter than a PCF header"},
    {"KX0304E", "PCF header type is not command"},
    {"KX0305E", "PCF header length is not 36"},
    {"KX0306E", "PCF header version is not 1"},
    {"KX0307E", "PCF command is not escape"},
    {"KX0308E", "PCF control is not last"},
    {"KX0309E", "PCF parameter count is not 2"},
    {"KX0310E", "PCF parameter structure length not valid"},
    {"KX0311E", "PCF parameter type not valid"},
    {"KX0312E", "PCF parameter not expected"},
    {"KX0313E", "PCF string length does not fit its structure"},
    {"KX0314E", "bytes after the last PCF parameter"},
    {"KX0315E", "escape type is not KXSC"},
    {"KX0316E", "command text too long"},
};

}  // namespace

// The count comes from the array itself, so a new row needs no other change. `count` must not be
// null.
const MessageId* message_ids(size_t* count) {
  *count = sizeof kMessageIds / sizeof kMessageIds[0];
  return kMessageIds;
}

std::string echo(std::string_view text) {
  constexpr size_t kEchoLimit = 48;
  std::string out;
  // A text of exactly 48 bytes is shown whole; one of 50 gives its first 48 and then "...", 51
  // bytes in all.
  const size_t shown = text.size() > kEchoLimit ? kEchoLimit : text.size();
  out.reserve(shown + 3);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Each byte gives exactly one byte, so columns within the shown part are kept. Tabs and line
    // ends become '?' too, which keeps the response on one line; bytes from 0x80 up pass
    // unchanged.
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (shown < text.size()) out += "...";
  return out;
}

// `text` is copied as it stands, with no limit on its length and no replacing of control
// characters, so words from a command go through echo() before they get here. `id` must not be
// null.
std::string message(const char* id, std::string_view text) {
  std::string line(id);
  line += ' ';
  line += text;
  return line;
}

}  // namespace kx::command
