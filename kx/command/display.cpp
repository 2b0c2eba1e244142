#include "command/display.h"

#include <algorithm>

#include "command/keywords.h"
#include "command/messages.h"
#include "command/responses.h"
#include "kx/kx.h"
#include "security/roles.h"

namespace kx::command {
namespace {

using admin::QueueDefinition;
using admin::QueueType;

// ------------------------------------------------------------- display

void append_value(std::string* line, const char* keyword,
                  const std::string& value) {
  *line += ' ';
  *line += keyword;
  *line += '(';
  *line += value;
  *line += ')';
}

// The 64-bit parameter lets 32-bit limits and wider counters share one function without narrowing.
void append_number(std::string* line, const char* keyword, int64_t value) {
  append_value(line, keyword, std::to_string(value));
}

// A free text in quotes, each quote doubled, so that the line stays
// parseable whatever the text holds.
void append_text(std::string* line, const char* keyword,
                 const std::string& text) {
  *line += ' ';
  *line += keyword;
  *line += "('";
  // The text it's comes out as ('it''s'). A control byte becomes one question mark, so a newline
  // in a description cannot split the response line in two.
  for (char c : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and be replaced.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'') *line += '\'';
    *line += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  *line += "')";
}

// "YYYY-MM-DD HH.MM.SS": the date part and the time part.
std::string date_part(const std::string& stamp) {
  // Without a blank find() returns npos, the largest size_t, and min() falls back to the whole
  // stamp. An empty stamp gives an empty date, which is shown as empty parentheses.
  return stamp.substr(0, std::min(stamp.find(' '), stamp.size()));
}
// In the form above the blank is at index 10, so the time starts at index 11. A stamp without a
// blank has no time and gives an empty string, whereas date_part() returns such a stamp whole.
std::string time_part(const std::string& stamp) {
  const size_t blank = stamp.find(' ');
  return blank == std::string::npos ? std::string() : stamp.substr(blank + 1);
}

// The QSTATUS entry of the display table is the one definition of what counts as status. An
// attribute added there is sent to append_status() by queue_line(), and shows nothing until that
// switch has a case for it.
bool is_status_attribute(Attribute a) {
  const std::vector<Attribute>& status =
      display_table(ObjectKind::qstatus).every;
  return std::find(status.begin(), status.end(), a) != status.end();
}

// Lets display_queues() leave out the status call for each queue when only definition attributes
// are asked for.
bool needs_status(const std::vector<Attribute>& attributes) {
  return std::any_of(attributes.begin(), attributes.end(), is_status_attribute);
}

// The attributes a display shows, in the order the lines show them.
std::vector<Attribute> selected(const Command& command) {
  // ALL wins over a list of attributes, and a command that gives neither gets the table's plain
  // set.
  const DisplayTable& table = display_table(command.object);
  const std::vector<Attribute>& every = table.every;
  if (command.all) return every;
  if (command.attributes.empty()) return table.plain;
  std::vector<Attribute> chosen;
  // The loop runs over the table and not over the request, so the line order stays fixed however
  // the command lists its attributes. An attribute the table lacks for this object is dropped
  // without a message.
  for (Attribute a : every) {
    if (std::find(command.attributes.begin(), command.attributes.end(), a) !=
        command.attributes.end()) {
      chosen.push_back(a);
    }
  }
  return chosen;
}

// Handles the attributes for which is_status_attribute() holds; another one adds nothing to the
// line. The put and get stamps are each split over a date and a time attribute, so either half can
// be asked for alone.
void append_status(std::string* line, const admin::QueueStatus& status,
                   Attribute a) {
  const char* name = attribute_name(a);
  switch (a) {
    case Attribute::curdepth:
      append_number(line, name, status.current_depth);
      break;
    case Attribute::ipprocs:
      append_number(line, name, status.open_input_count);
      break;
    case Attribute::opprocs:
      append_number(line, name, status.open_output_count);
      break;
    case Attribute::msgage:
      append_number(line, name, status.oldest_message_age);
      break;
    case Attribute::lputdate:
      append_value(line, name, date_part(status.last_put));
      break;
    case Attribute::lputtime:
      append_value(line, name, time_part(status.last_put));
      break;
    case Attribute::lgetdate:
      append_value(line, name, date_part(status.last_get));
      break;
    case Attribute::lgettime:
      append_value(line, name, time_part(status.last_get));
      break;
    case Attribute::uncom:
      append_value(line, name, status.uncommitted ? "YES" : "NO");
      break;
    default:
      break;
  }
}

// The counterpart of append_status() for what the definition itself holds, so it works for local
// and model queues alike and needs no further call to the queue manager.
void append_definition(std::string* line, const QueueDefinition& queue,
                       Attribute a) {
  const char* name = attribute_name(a);
  switch (a) {
    case Attribute::maxdepth:
      append_number(line, name, queue.max_depth);
      break;
    case Attribute::maxmsgl:
      append_number(line, name, queue.max_msg_length);
      break;
    case Attribute::defprty:
      append_number(line, name, queue.default_priority);
      break;
    case Attribute::defpsist:
      append_value(line, name, queue.default_persistent ? "YES" : "NO");
      break;
    case Attribute::put:
      append_value(line, name, queue.put_enabled ? "ENABLED" : "DISABLED");
      break;
    case Attribute::get:
      append_value(line, name, queue.get_enabled ? "ENABLED" : "DISABLED");
      break;
    // Only a local queue that is not temporary dynamic is PREDEFINED. A model queue therefore
    // shows TEMPDYN, the kind of queue that opening it makes.
    case Attribute::deftype:
      append_value(line, name,
                   queue.type == QueueType::local && !queue.temporary_dynamic
                       ? "PREDEFINED"
                       : "TEMPDYN");
      break;
    case Attribute::descr:
      append_text(line, name, queue.description);
      break;
    case Attribute::crdate:
      append_value(line, name, date_part(queue.created));
      break;
    case Attribute::crtime:
      append_value(line, name, time_part(queue.created));
      break;
    case Attribute::altdate:
      append_value(line, name, date_part(queue.altered));
      break;
    case Attribute::alttime:
      append_value(line, name, time_part(queue.altered));
      break;
    default:
      break;
  }
}

// One display line; `status` is null for model queues, whose lines carry no
// depth, open counts or other status.
std::string queue_line(const QueueDefinition& queue,
                       const admin::QueueStatus* status,
                       const std::vector<Attribute>& attributes) {
  std::string line;
  // Room for a usual line, to save reallocations; it is no limit, and the string grows past it
  // when needed.
  line.reserve(160);
  line += "QUEUE(";
  line += queue.name;
  line += ") TYPE(";
  line += type_keyword(queue.type);
  line += ')';
  for (Attribute a : attributes) {
    // A status attribute without a status is left out whole, keyword included, so a model queue in
    // a mixed display has a shorter line and not one with empty values.
    if (!is_status_attribute(a)) {
      append_definition(&line, queue, a);
    } else if (status != nullptr) {
      append_status(&line, *status, a);
    }
  }
  return line;
}

// The queues a display names: one by exact name, or all that match a
// generic name, in name order, of the wanted type.
std::vector<QueueDefinition> matching_queues(const Command& command,
                                             admin::QueueManager& qm,
                                             TypeFilter filter) {
  std::vector<QueueDefinition> queues;
  if (command.generic) {
    queues = qm.list_queues(command.name);
  } else {
    // A failed lookup is not reported here: the list stays empty, and the callers turn that into
    // KX0201E for an exact name.
    QueueDefinition one;
    if (qm.find_queue(command.name, &one).ok()) {
      queues.push_back(std::move(one));
    }
  }
  // The type is checked after the lookup, so an exact name that belongs to a queue of the other
  // type ends as an empty list, the same as a name that does not exist.
  if (filter == TypeFilter::all) return queues;
  const QueueType wanted =
      filter == TypeFilter::qlocal ? QueueType::local : QueueType::model;
  // remove_if() moves the wanted queues to the front and keeps their order, so the name order
  // survives; erase() then cuts off the rest.
  queues.erase(std::remove_if(
                   queues.begin(), queues.end(),
                   [&](const QueueDefinition& q) { return q.type != wanted; }),
               queues.end());
  return queues;
}

// Status is read for local queues only, so QSTATUS and QSTATS are held to that type whatever
// type_filter says. Only DISPLAY QUEUE gets as far as the command's own TYPE filter.
TypeFilter filter_of(const Command& command) {
  switch (command.object) {
    case ObjectKind::qlocal:
    case ObjectKind::qstatus:
    case ObjectKind::qstats:
      return TypeFilter::qlocal;
    case ObjectKind::qmodel:
      return TypeFilter::qmodel;
    default:
      return command.type_filter;
  }
}

// Names the object as the command did, for the message line; each queue line gives the queue's own
// type instead.
const char* display_keyword(ObjectKind object) {
  switch (object) {
    case ObjectKind::qlocal:
      return "QLOCAL";
    case ObjectKind::qmodel:
      return "QMODEL";
    case ObjectKind::qstatus:
      return "QSTATUS";
    case ObjectKind::qstats:
      return "QSTATS";
    default:
      return "QUEUE";
  }
}

Response display_queues(const Command& command, admin::QueueManager& qm) {
  const bool status_display = command.object == ObjectKind::qstatus;
  const std::string what = label(display_keyword(command.object), command.name);
  std::vector<QueueDefinition> queues =
      matching_queues(command, qm, filter_of(command));
  // An exact name that found nothing fails before any status is read. A generic name goes on and
  // ends as a display of 0 objects.
  if (queues.empty() && !command.generic) {
    return failure("KX0201E", reasons::kNotFound, what + " not found.");
  }
  const std::vector<Attribute> attributes = selected(command);
  const bool with_status = needs_status(attributes);

  Response response;
  response.lines.reserve(queues.size() + 1);
  response.lines.emplace_back();  // the message, once the count is known
  for (const QueueDefinition& queue : queues) {
    admin::QueueStatus status;
    const bool local = queue.type == QueueType::local;
    // The status is fetched only for a local queue and only when an attribute needs it. A failed
    // fetch drops the queue from the display, so no line shows the figures of an unfilled status.
    if (local && with_status && !qm.queue_status(queue.name, &status).ok()) {
      continue;  // deleted since it was listed
    }
    response.lines.push_back(queue_line(
        queue, local && with_status ? &status : nullptr, attributes));
  }
  const size_t count = response.lines.size() - 1;
  // Reached with an exact name when the queue was found but its status could not be read; the
  // answer is then the same as for a name that was never there.
  if (count == 0 && !command.generic) {
    return failure("KX0201E", reasons::kNotFound, what + " not found.");
  }
  response.lines[0] =
      message(status_display ? "KX0021I" : "KX0020I",
              "Display of " + what + ": " + std::to_string(count) +
                  (count == 1 ? " object." : " objects."));
  return response;
}

Response display_qmgr(const Command& command, admin::QueueManager& qm) {
  // The attributes are fetched once, so the message and all values on the line come from the same
  // copy.
  const admin::QueueManagerAttributes a = qm.attributes();
  std::string line = "QMNAME(" + a.name + ")";
  for (Attribute attribute : selected(command)) {
    const char* name = attribute_name(attribute);
    switch (attribute) {
      case Attribute::descr:
        append_text(&line, name, a.description);
        break;
      case Attribute::commandq:
        append_value(&line, name, a.command_queue);
        break;
      case Attribute::deadq:
        append_value(&line, name, a.dead_letter_queue);
        break;
      case Attribute::maxmsgl:
        append_number(&line, name, a.max_msg_length);
        break;
      case Attribute::port:
        append_number(&line, name, a.tcp_port);
        break;
      case Attribute::crdate:
        append_value(&line, name, date_part(a.created));
        break;
      case Attribute::crtime:
        append_value(&line, name, time_part(a.created));
        break;
      case Attribute::altdate:
        append_value(&line, name, date_part(a.altered));
        break;
      case Attribute::alttime:
        append_value(&line, name, time_part(a.altered));
        break;
      default:
        break;
    }
  }
  Response response =
      success("KX0022I", "Display of queue manager " + a.name + ".");
  // There is exactly one queue manager, so the message carries no count and the line follows it
  // directly.
  response.lines.push_back(std::move(line));
  return response;
}

// ------------------------------------------------------------- statistics

std::string statistics_line(const admin::QueueStatistics& stats,
                            const std::vector<Attribute>& attributes) {
  // TYPE(QLOCAL) can be fixed text because queue_statistics() lists local queues only.
  std::string line = "QUEUE(" + stats.name + ") TYPE(QLOCAL)";
  for (Attribute a : attributes) {
    const char* name = attribute_name(a);
    switch (a) {
      case Attribute::enqcount:
        append_number(&line, name, stats.put_count);
        break;
      case Attribute::deqcount:
        append_number(&line, name, stats.got_count);
        break;
      case Attribute::qdphigh:
        append_number(&line, name, stats.high_depth);
        break;
      case Attribute::resetage:
        append_number(&line, name, stats.seconds_since_reset);
        break;
      default:
        break;
    }
  }
  return line;
}

// ------------------------------------------------------------- connections

// "0000000000000001": how a connection is named.
std::string connection_name(uint64_t id) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(16, '0');
  // Fills the digits from the right, four bits a step, so 16 digits hold all 64 bits. For id 26
  // the last digit is 26 & 15 = 10, an A; the shift leaves 1 for the digit before it, and the rest
  // are zeros: 000000000000001A.
  for (int i = 15; i >= 0; --i, id >>= 4) out[i] = kDigits[id & 0xf];
  return out;
}

// A generic name must end in its asterisk, which the size() - 1 leaves out of the comparison. For
// 00* the first two characters have to agree; for a lone asterisk the length is 0 and every
// connection matches. An exact name needs all 16 digits, leading zeros included.
bool name_matches(const std::string& name, const Command& command) {
  if (!command.generic) return name == command.name;
  return name.compare(0, command.name.size() - 1, command.name, 0,
                      command.name.size() - 1) == 0;
}

// "INPUT_SHARED,BROWSE": the KXOO_* options, without their prefix.
std::string option_names(int32_t options) {
  static const struct {
    int32_t bit;
    const char* name;
  } kOptions[] = {{KXOO_INPUT_AS_QUEUE_DEFAULT, "INPUT_AS_QUEUE_DEFAULT"},
                  {KXOO_INPUT_SHARED, "INPUT_SHARED"},
                  {KXOO_INPUT_EXCLUSIVE, "INPUT_EXCLUSIVE"},
                  {KXOO_BROWSE, "BROWSE"},
                  {KXOO_OUTPUT, "OUTPUT"},
                  {KXOO_INQUIRE, "INQUIRE"},
                  {KXOO_SET, "SET"},
                  {KXOO_SAVE_ALL_CONTEXT, "SAVE_ALL_CONTEXT"},
                  {KXOO_FAIL_IF_QUIESCING, "FAIL_IF_QUIESCING"}};
  std::string out;
  // Names come out in table order, separated by commas. A bit without a row in the table is passed
  // over, and options with no known bit give an empty string.
  for (const auto& option : kOptions) {
    if ((options & option.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += option.name;
  }
  return out;
}

// "APP.IN(INPUT_SHARED) APP.OUT(OUTPUT)": queue names hold no blank or
// parenthesis, so a program can take the list apart with parse.
std::string open_queues(const std::vector<admin::OpenQueue>& queues) {
  std::string out;
  for (const admin::OpenQueue& queue : queues) {
    if (!out.empty()) out += ' ';
    out += queue.name + "(" + option_names(queue.options) + ")";
  }
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new transport. The question mark covers a value outside the enumeration.
const char* transport_keyword(admin::Transport transport) {
  switch (transport) {
    case admin::Transport::bindings:
      return "BINDINGS";
    case admin::Transport::tcp:
      return "TCP";
    case admin::Transport::tls:
      return "TLS";
  }
  return "?";
}

// User, peer and application are free text and go through append_text() for its quoting. The list
// of open queues is quoted as well, because it holds blanks and parentheses of its own.
void append_connection(std::string* line, const admin::ConnectionStatus& c,
                       Attribute a) {
  const char* name = attribute_name(a);
  switch (a) {
    case Attribute::userid:
      append_text(line, name, c.user);
      break;
    case Attribute::role:
      append_value(line, name, security::role_name(c.role));
      break;
    case Attribute::peer:
      append_text(line, name, c.peer);
      break;
    case Attribute::transport:
      append_value(line, name, transport_keyword(c.transport));
      break;
    case Attribute::conndate:
      append_value(line, name, date_part(c.connected));
      break;
    case Attribute::conntime:
      append_value(line, name, time_part(c.connected));
      break;
    case Attribute::appltag:
      append_text(line, name, c.application);
      break;
    case Attribute::openq:
      append_text(line, name, open_queues(c.queues));
      break;
    default:
      break;
  }
}

Response display_connections(const Command& command, admin::QueueManager& qm) {
  const std::vector<Attribute> attributes = selected(command);
  const std::string what = label("CONN", command.name);
  Response response;
  response.lines.emplace_back();  // the message, once the count is known
  for (const admin::ConnectionStatus& c : qm.connections()) {
    const std::string name = connection_name(c.id);
    // The filter works on the formatted name and not on the id, so a generic name selects by
    // leading hexadecimal digits.
    if (!name_matches(name, command)) continue;
    std::string line = "CONN(" + name + ")";
    for (Attribute a : attributes) append_connection(&line, c, a);
    response.lines.push_back(std::move(line));
  }
  const size_t count = response.lines.size() - 1;
  if (count == 0 && !command.generic) {
    return failure("KX0201E", reasons::kNotFound, what + " not found.");
  }
  response.lines[0] =
      message("KX0024I", "Display of " + what + ": " + std::to_string(count) +
                             (count == 1 ? " object." : " objects."));
  return response;
}

}  // namespace

// Both verbs share this path; the verb decides the attributes, the message and whether the
// counters are set back. Model queues are filtered out at the start, so naming one ends in
// KX0201E.
Response queue_statistics(const Command& command, admin::QueueManager& qm) {
  const bool reset = command.verb == Verb::reset;
  const std::string what = label("QSTATS", command.name);
  const std::vector<QueueDefinition> queues =
      matching_queues(command, qm, TypeFilter::qlocal);
  // RESET shows every statistic: what it has just set back to zero.
  const std::vector<Attribute> attributes =
      reset ? display_table(ObjectKind::qstats).every : selected(command);
  Response response;
  response.lines.emplace_back();  // the message, once the count is known
  for (const QueueDefinition& queue : queues) {
    admin::QueueStatistics stats;
    // Reading and resetting are asked for in a single call, so no put or get can fall between two
    // separate calls made from here.
    if (!qm.queue_statistics(queue.name, reset, &stats).ok()) {
      continue;  // deleted since it was listed
    }
    response.lines.push_back(statistics_line(stats, attributes));
  }
  const size_t count = response.lines.size() - 1;
  // This one test covers both ways to end with nothing: no queue matched the exact name, or its
  // statistics could not be read.
  if (count == 0 && !command.generic) {
    return failure("KX0201E", reasons::kNotFound, what + " not found.");
  }
  const std::string objects =
      std::to_string(count) + (count == 1 ? " object." : " objects.");
  response.lines[0] =
      reset ? message("KX0016I", what + " reset: " + objects)
            : message("KX0023I", "Display of " + what + ": " + objects);
  return response;
}

Response display(const Command& command, admin::QueueManager& qm) {
  switch (command.object) {
    case ObjectKind::qmgr:
      return display_qmgr(command, qm);
    case ObjectKind::qstats:
      return queue_statistics(command, qm);
    case ObjectKind::conn:
      return display_connections(command, qm);
    // QLOCAL, QMODEL, QUEUE and QSTATUS share one function, which tells them apart by filter and
    // display table.
    default:
      return display_queues(command, qm);
  }
}

}  // namespace kx::command
