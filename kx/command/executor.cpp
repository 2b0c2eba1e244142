#include "command/executor.h"

#include <algorithm>
#include <exception>

#include "command/guard.h"
#include "command/keywords.h"
#include "command/messages.h"
#include "command/parser.h"
#include "kx/kx.h"
#include "security/roles.h"

namespace kx::command {
namespace {

using admin::Outcome;
using admin::QueueDefinition;
using admin::QueueType;

constexpr const char* kDefaultLocal = "SYSTEM.DEFAULT.LOCAL.QUEUE";
constexpr const char* kDefaultModel = "SYSTEM.DEFAULT.MODEL.QUEUE";

Response success(const char* id, const std::string& text) {
  Response response;
  response.lines.push_back(message(id, text));
  return response;
}

Response failure(const char* id, int32_t reason, const std::string& text) {
  Response response;
  response.completion_code = 2;
  response.reason_code = reason;
  response.lines.push_back(message(id, text));
  return response;
}

const char* type_keyword(QueueType type) {
  return type == QueueType::local ? "QLOCAL" : "QMODEL";
}

// "QLOCAL(NAME)": how messages name an object.
std::string label(const char* type, const std::string& name) {
  return std::string(type) + "(" + name + ")";
}

QueueType queue_type(ObjectKind object) {
  return object == ObjectKind::qmodel ? QueueType::model : QueueType::local;
}

// The E message for a failed store operation on `what`.
Response from_outcome(Outcome outcome, const std::string& what,
                      QueueType type) {
  switch (outcome) {
    case Outcome::ok:
      break;
    case Outcome::not_found:
      return failure("KX0201E", reasons::kNotFound, what + " not found.");
    case Outcome::already_exists:
      return failure("KX0202E", reasons::kAlreadyExists,
                     what + " already exists: give REPLACE to replace it.");
    case Outcome::wrong_type:
      return failure(
          "KX0203E", reasons::kWrongType,
          what + " is not a " + (type == QueueType::local ? "local" : "model") +
              " queue: the name belongs to a " +
              (type == QueueType::local ? "model" : "local") + " queue.");
    case Outcome::in_use:
      return failure("KX0204E", reasons::kInUse,
                     what + " is in use: it is open by an application.");
    case Outcome::not_empty:
      return failure("KX0205E", reasons::kNotEmpty,
                     what +
                         " holds messages: give PURGE to delete it with "
                         "them, or CLEAR it first.");
    case Outcome::system_object:
      return failure("KX0206E", reasons::kSystemObject,
                     what + " is a system object and cannot be deleted.");
    case Outcome::invalid_value:
      return failure("KX0207E", reasons::kOutOfRange,
                     what +
                         ": an attribute value is out of range for the "
                         "queue (MAXDEPTH below the current depth?).");
    case Outcome::storage_error:
      return failure("KX0208E", reasons::kStorage,
                     what + " could not be stored: nothing was changed.");
    case Outcome::quiescing:
      return failure(
          "KX0209E", reasons::kQuiescing,
          "The queue manager is shutting down: " + what + " was not changed.");
  }
  return failure("KX0299E", reasons::kInternal,
                 "Unexpected outcome for " + what + ".");
}

void apply_attributes(const Command& command, QueueDefinition* definition) {
  if (command.description) definition->description = *command.description;
  if (command.max_depth) definition->max_depth = *command.max_depth;
  if (command.max_msg_length) {
    definition->max_msg_length = *command.max_msg_length;
  }
  if (command.default_priority) {
    definition->default_priority = *command.default_priority;
  }
  if (command.default_persistent) {
    definition->default_persistent = *command.default_persistent;
  }
  if (command.put_enabled) definition->put_enabled = *command.put_enabled;
  if (command.get_enabled) definition->get_enabled = *command.get_enabled;
}

// MAXMSGL may not exceed the queue manager's own.
bool max_msg_length_fits(const Command& command, admin::QueueManager& qm,
                         Response* refusal) {
  if (!command.max_msg_length) return true;
  const int32_t limit = qm.attributes().max_msg_length;
  if (*command.max_msg_length <= limit) return true;
  *refusal = failure("KX0211E", reasons::kOutOfRange,
                     "MAXMSGL(" + std::to_string(*command.max_msg_length) +
                         ") is above the queue manager's MAXMSGL(" +
                         std::to_string(limit) + ").");
  return false;
}

// The command server's own queues keep what it needs to go on (guard.h).
bool guard_allows(const QueueDefinition& definition, const std::string& what,
                  const char* verb, Response* refusal) {
  std::string line;
  if (keeps_command_server_working(definition, what, verb, &line)) return true;
  refusal->completion_code = 2;
  refusal->reason_code = reasons::kSystemObject;
  refusal->lines = {line};
  return false;
}

Response define_queue(const Command& command, admin::QueueManager& qm) {
  const QueueType type = queue_type(command.object);
  const std::string what = label(type_keyword(type), command.name);
  QueueDefinition definition;
  if (command.like) {
    const Outcome found = qm.find_queue(*command.like, &definition);
    if (found != Outcome::ok || definition.type != type) {
      return failure("KX0210E", reasons::kNotFound,
                     "LIKE(" + *command.like + ") names no " +
                         (type == QueueType::local ? "local" : "model") +
                         " queue: " + what + " not defined.");
    }
  } else {
    QueueDefinition defaults;
    const char* source =
        type == QueueType::local ? kDefaultLocal : kDefaultModel;
    if (qm.find_queue(source, &defaults) == Outcome::ok &&
        defaults.type == type) {
      definition = defaults;
    }
  }
  definition.name = command.name;
  definition.type = type;
  definition.temporary_dynamic = false;
  definition.made_by.reset();
  definition.created.clear();
  definition.altered.clear();
  apply_attributes(command, &definition);
  Response refusal;
  if (!max_msg_length_fits(command, qm, &refusal)) return refusal;
  if (!guard_allows(definition, what, "defined", &refusal)) return refusal;

  QueueDefinition existing;
  const bool replacing =
      command.replace &&
      qm.find_queue(command.name, &existing) == Outcome::ok &&
      existing.type == type;
  const Outcome outcome = qm.define_queue(definition, command.replace);
  if (outcome != Outcome::ok) return from_outcome(outcome, what, type);
  return replacing ? success("KX0011I", what + " replaced.")
                   : success("KX0010I", what + " created.");
}

Response alter_queue(const Command& command, admin::QueueManager& qm) {
  const QueueType type = queue_type(command.object);
  const std::string what = label(type_keyword(type), command.name);
  QueueDefinition definition;
  const Outcome found = qm.find_queue(command.name, &definition);
  if (found != Outcome::ok) return from_outcome(found, what, type);
  if (definition.type != type) {
    return from_outcome(Outcome::wrong_type, what, type);
  }
  apply_attributes(command, &definition);
  Response refusal;
  if (!max_msg_length_fits(command, qm, &refusal)) return refusal;
  if (!guard_allows(definition, what, "changed", &refusal)) return refusal;
  const Outcome outcome = qm.alter_queue(definition);
  if (outcome != Outcome::ok) return from_outcome(outcome, what, type);
  return success("KX0012I", what + " altered.");
}

Response alter_qmgr(const Command& command, admin::QueueManager& qm) {
  const std::string name = qm.attributes().name;
  if (command.description) {
    const Outcome outcome = qm.set_description(*command.description);
    if (outcome != Outcome::ok) {
      return from_outcome(outcome, "Queue manager " + name, QueueType::local);
    }
  }
  return success("KX0015I", "Queue manager " + name + " altered.");
}

Response delete_queue(const Command& command, admin::QueueManager& qm) {
  const QueueType type = queue_type(command.object);
  const std::string what = label(type_keyword(type), command.name);
  const Outcome outcome = qm.delete_queue(command.name, type, command.purge);
  if (outcome != Outcome::ok) return from_outcome(outcome, what, type);
  return success("KX0013I", what + " deleted.");
}

Response clear_queue(const Command& command, admin::QueueManager& qm) {
  const std::string what = label("QLOCAL", command.name);
  const Outcome outcome = qm.clear_queue(command.name);
  if (outcome != Outcome::ok) {
    return from_outcome(outcome, what, QueueType::local);
  }
  return success("KX0014I", what + " cleared.");
}

// ------------------------------------------------------------- display

void append_value(std::string* line, const char* keyword,
                  const std::string& value) {
  *line += ' ';
  *line += keyword;
  *line += '(';
  *line += value;
  *line += ')';
}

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
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'') *line += '\'';
    *line += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  *line += "')";
}

// "YYYY-MM-DD HH.MM.SS": the date part and the time part.
std::string date_part(const std::string& stamp) {
  return stamp.substr(0, std::min(stamp.find(' '), stamp.size()));
}
std::string time_part(const std::string& stamp) {
  const size_t blank = stamp.find(' ');
  return blank == std::string::npos ? std::string() : stamp.substr(blank + 1);
}

bool needs_status(const std::vector<Attribute>& attributes) {
  const std::vector<Attribute>& status =
      display_table(ObjectKind::qstatus).every;
  for (Attribute a : attributes) {
    if (std::find(status.begin(), status.end(), a) != status.end()) {
      return true;
    }
  }
  return false;
}

// The attributes a display shows, in the order the lines show them.
std::vector<Attribute> selected(const Command& command) {
  const DisplayTable& table = display_table(command.object);
  const std::vector<Attribute>& every = table.every;
  if (command.all) return every;
  if (command.attributes.empty()) return table.plain;
  std::vector<Attribute> chosen;
  for (Attribute a : every) {
    if (std::find(command.attributes.begin(), command.attributes.end(), a) !=
        command.attributes.end()) {
      chosen.push_back(a);
    }
  }
  return chosen;
}

// The status attributes beyond the depth and the open counts; false for
// any other attribute.
bool append_status(std::string* line, const admin::QueueStatus& status,
                   Attribute a) {
  switch (a) {
    case Attribute::msgage:
      append_number(line, "MSGAGE", status.oldest_message_age);
      return true;
    case Attribute::lputdate:
      append_value(line, "LPUTDATE", date_part(status.last_put));
      return true;
    case Attribute::lputtime:
      append_value(line, "LPUTTIME", time_part(status.last_put));
      return true;
    case Attribute::lgetdate:
      append_value(line, "LGETDATE", date_part(status.last_get));
      return true;
    case Attribute::lgettime:
      append_value(line, "LGETTIME", time_part(status.last_get));
      return true;
    case Attribute::uncom:
      append_value(line, "UNCOM", status.uncommitted ? "YES" : "NO");
      return true;
    default:
      return false;
  }
}

// One display line; `status` is null for model queues, whose lines carry no
// depth or open counts.
std::string queue_line(const QueueDefinition& queue,
                       const admin::QueueStatus* status,
                       const std::vector<Attribute>& attributes) {
  std::string line;
  line.reserve(160);
  line += "QUEUE(";
  line += queue.name;
  line += ") TYPE(";
  line += type_keyword(queue.type);
  line += ')';
  const bool local = queue.type == QueueType::local;
  for (Attribute a : attributes) {
    if (status != nullptr && append_status(&line, *status, a)) continue;
    switch (a) {
      case Attribute::curdepth:
        if (status) append_number(&line, "CURDEPTH", status->current_depth);
        break;
      case Attribute::ipprocs:
        if (status) append_number(&line, "IPPROCS", status->open_input_count);
        break;
      case Attribute::opprocs:
        if (status) {
          append_number(&line, "OPPROCS", status->open_output_count);
        }
        break;
      case Attribute::maxdepth:
        append_number(&line, "MAXDEPTH", queue.max_depth);
        break;
      case Attribute::maxmsgl:
        append_number(&line, "MAXMSGL", queue.max_msg_length);
        break;
      case Attribute::defprty:
        append_number(&line, "DEFPRTY", queue.default_priority);
        break;
      case Attribute::defpsist:
        append_value(&line, "DEFPSIST",
                     queue.default_persistent ? "YES" : "NO");
        break;
      case Attribute::put:
        append_value(&line, "PUT", queue.put_enabled ? "ENABLED" : "DISABLED");
        break;
      case Attribute::get:
        append_value(&line, "GET", queue.get_enabled ? "ENABLED" : "DISABLED");
        break;
      case Attribute::deftype:
        append_value(
            &line, "DEFTYPE",
            local && !queue.temporary_dynamic ? "PREDEFINED" : "TEMPDYN");
        break;
      case Attribute::descr:
        append_text(&line, "DESCR", queue.description);
        break;
      case Attribute::crdate:
        append_value(&line, "CRDATE", date_part(queue.created));
        break;
      case Attribute::crtime:
        append_value(&line, "CRTIME", time_part(queue.created));
        break;
      case Attribute::altdate:
        append_value(&line, "ALTDATE", date_part(queue.altered));
        break;
      case Attribute::alttime:
        append_value(&line, "ALTTIME", time_part(queue.altered));
        break;
      default:
        break;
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
    QueueDefinition one;
    if (qm.find_queue(command.name, &one) == Outcome::ok) {
      queues.push_back(std::move(one));
    }
  }
  if (filter == TypeFilter::all) return queues;
  const QueueType wanted =
      filter == TypeFilter::qlocal ? QueueType::local : QueueType::model;
  queues.erase(std::remove_if(
                   queues.begin(), queues.end(),
                   [&](const QueueDefinition& q) { return q.type != wanted; }),
               queues.end());
  return queues;
}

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
    if (local && with_status &&
        qm.queue_status(queue.name, &status) != Outcome::ok) {
      continue;  // deleted since it was listed
    }
    response.lines.push_back(queue_line(
        queue, local && with_status ? &status : nullptr, attributes));
  }
  const size_t count = response.lines.size() - 1;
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
  const admin::QueueManagerAttributes a = qm.attributes();
  std::string line = "QMNAME(" + a.name + ")";
  for (Attribute attribute : selected(command)) {
    switch (attribute) {
      case Attribute::descr:
        append_text(&line, "DESCR", a.description);
        break;
      case Attribute::commandq:
        append_value(&line, "COMMANDQ", a.command_queue);
        break;
      case Attribute::deadq:
        append_value(&line, "DEADQ", a.dead_letter_queue);
        break;
      case Attribute::maxmsgl:
        append_number(&line, "MAXMSGL", a.max_msg_length);
        break;
      case Attribute::port:
        append_number(&line, "PORT", a.tcp_port);
        break;
      case Attribute::crdate:
        append_value(&line, "CRDATE", date_part(a.created));
        break;
      case Attribute::crtime:
        append_value(&line, "CRTIME", time_part(a.created));
        break;
      case Attribute::altdate:
        append_value(&line, "ALTDATE", date_part(a.altered));
        break;
      case Attribute::alttime:
        append_value(&line, "ALTTIME", time_part(a.altered));
        break;
      default:
        break;
    }
  }
  Response response =
      success("KX0022I", "Display of queue manager " + a.name + ".");
  response.lines.push_back(std::move(line));
  return response;
}

// ------------------------------------------------------------- statistics

std::string statistics_line(const admin::QueueStatistics& stats,
                            const std::vector<Attribute>& attributes) {
  std::string line = "QUEUE(" + stats.name + ") TYPE(QLOCAL)";
  for (Attribute a : attributes) {
    switch (a) {
      case Attribute::enqcount:
        append_number(&line, "ENQCOUNT", stats.put_count);
        break;
      case Attribute::deqcount:
        append_number(&line, "DEQCOUNT", stats.got_count);
        break;
      case Attribute::qdphigh:
        append_number(&line, "QDPHIGH", stats.high_depth);
        break;
      case Attribute::resetage:
        append_number(&line, "RESETAGE", stats.seconds_since_reset);
        break;
      default:
        break;
    }
  }
  return line;
}

// DISPLAY QSTATS, and RESET QSTATS, whose lines hold what was counted up
// to the reset.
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
    if (qm.queue_statistics(queue.name, reset, &stats) != Outcome::ok) {
      continue;  // deleted since it was listed
    }
    response.lines.push_back(statistics_line(stats, attributes));
  }
  const size_t count = response.lines.size() - 1;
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

// ------------------------------------------------------------- connections

// "0000000000000001": how a connection is named.
std::string connection_name(uint64_t id) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) out[i] = kDigits[id & 0xf];
  return out;
}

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

void append_connection(std::string* line, const admin::ConnectionStatus& c,
                       Attribute a) {
  switch (a) {
    case Attribute::userid:
      append_text(line, "USERID", c.user);
      break;
    case Attribute::role:
      append_value(line, "ROLE", security::role_name(c.role));
      break;
    case Attribute::peer:
      append_text(line, "PEER", c.peer);
      break;
    case Attribute::transport:
      append_value(line, "TRANSPORT", transport_keyword(c.transport));
      break;
    case Attribute::conndate:
      append_value(line, "CONNDATE", date_part(c.connected));
      break;
    case Attribute::conntime:
      append_value(line, "CONNTIME", time_part(c.connected));
      break;
    case Attribute::appltag:
      append_text(line, "APPLTAG", c.application);
      break;
    case Attribute::openq:
      append_text(line, "OPENQ", open_queues(c.queues));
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

Response display(const Command& command, admin::QueueManager& qm) {
  switch (command.object) {
    case ObjectKind::qmgr:
      return display_qmgr(command, qm);
    case ObjectKind::qstats:
      return queue_statistics(command, qm);
    case ObjectKind::conn:
      return display_connections(command, qm);
    default:
      return display_queues(command, qm);
  }
}

Response ping(admin::QueueManager& qm) {
  return success("KX0001I",
                 "Queue manager " + qm.attributes().name + " is running.");
}

Response dispatch(const Command& command, admin::QueueManager& qm) {
  switch (command.verb) {
    case Verb::define_:
      return define_queue(command, qm);
    case Verb::alter:
      return command.object == ObjectKind::qmgr ? alter_qmgr(command, qm)
                                                : alter_queue(command, qm);
    case Verb::delete_:
      return delete_queue(command, qm);
    case Verb::clear:
      return clear_queue(command, qm);
    case Verb::display:
      return display(command, qm);
    case Verb::ping:
      return ping(qm);
    case Verb::reset:
      return queue_statistics(command, qm);
  }
  return failure("KX0299E", reasons::kInternal, "Unknown command.");
}

// Keeps every line within kMaxLineLength, whatever the store returned.
void bound_lines(Response* response) {
  for (std::string& line : response->lines) {
    if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
  }
}

}  // namespace

Response run(const Command& command, admin::QueueManager& qm) {
  Response response;
  try {
    response = dispatch(command, qm);
  } catch (const std::exception& e) {
    response = failure("KX0299E", reasons::kInternal,
                       std::string("Internal error running the command: ") +
                           echo(e.what()) + ".");
  } catch (...) {
    response = failure("KX0299E", reasons::kInternal,
                       "Internal error running the command.");
  }
  bound_lines(&response);
  return response;
}

Response execute(std::string_view text, admin::QueueManager& qm) {
  Command command;
  const Status parsed = parse(text, &command);
  if (!parsed.ok()) {
    Response response;
    response.completion_code = 2;
    response.reason_code = parsed.reason();
    response.lines.push_back(parsed.text());
    return response;
  }
  return run(command, qm);
}

}  // namespace kx::command
