#include "command/executor.h"

#include <algorithm>
#include <exception>

#include "command/guard.h"
#include "command/messages.h"
#include "command/parser.h"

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
  for (Attribute a : attributes) {
    if (a == Attribute::curdepth || a == Attribute::ipprocs ||
        a == Attribute::opprocs) {
      return true;
    }
  }
  return false;
}

// The attributes a display shows, in the order the lines show them.
std::vector<Attribute> selected(const Command& command,
                                const std::vector<Attribute>& every,
                                const std::vector<Attribute>& plain) {
  if (command.all) return every;
  if (command.attributes.empty()) return plain;
  std::vector<Attribute> chosen;
  for (Attribute a : every) {
    if (std::find(command.attributes.begin(), command.attributes.end(), a) !=
        command.attributes.end()) {
      chosen.push_back(a);
    }
  }
  return chosen;
}

const std::vector<Attribute>& every_queue_attribute() {
  static const std::vector<Attribute> every = {
      Attribute::curdepth, Attribute::maxdepth, Attribute::maxmsgl,
      Attribute::defprty,  Attribute::defpsist, Attribute::put,
      Attribute::get,      Attribute::ipprocs,  Attribute::opprocs,
      Attribute::deftype,  Attribute::descr,    Attribute::crdate,
      Attribute::crtime,   Attribute::altdate,  Attribute::alttime};
  return every;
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
  const std::vector<Attribute> status_every = {
      Attribute::curdepth, Attribute::ipprocs, Attribute::opprocs};
  const std::vector<Attribute> attributes =
      status_display
          ? selected(command, status_every, status_every)
          : selected(command, every_queue_attribute(), {Attribute::curdepth});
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
  const std::vector<Attribute> every = {
      Attribute::descr,   Attribute::commandq, Attribute::deadq,
      Attribute::maxmsgl, Attribute::port,     Attribute::crdate,
      Attribute::crtime,  Attribute::altdate,  Attribute::alttime};
  std::string line = "QMNAME(" + a.name + ")";
  for (Attribute attribute : selected(command, every, every)) {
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
      return command.object == ObjectKind::qmgr ? display_qmgr(command, qm)
                                                : display_queues(command, qm);
    case Verb::ping:
      return ping(qm);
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
  ParseError error;
  if (!parse(text, &command, &error)) {
    Response response;
    response.completion_code = 2;
    response.reason_code = error.kind == SyntaxError::value_out_of_range
                               ? reasons::kOutOfRange
                               : reasons::kSyntax;
    response.lines.push_back(error.message);
    return response;
  }
  return run(command, qm);
}

}  // namespace kx::command
