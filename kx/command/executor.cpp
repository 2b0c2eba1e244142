/*
 * Runs KXSC commands against the queue manager and turns each result into a Response. execute()
 * parses a text and passes the Command to run(), which sends it by verb to one handler and catches
 * what that throws. DEFINE and ALTER build a complete queue definition, check it and only then
 * hand it to the queue manager; the other changes are passed on directly. A failed Status becomes
 * a message through from_outcome(). No requester is passed in, so roles are not checked here
 * (authority.h).
 */
#include "command/executor.h"

#include <exception>

#include "command/display.h"
#include "command/guard.h"
#include "command/messages.h"
#include "command/parser.h"
#include "command/responses.h"

namespace kx::command {
namespace {

using admin::QueueDefinition;
using admin::QueueType;

// The queues that DEFINE copies its starting values from when the command gives no LIKE.
constexpr const char* kDefaultLocal = "SYSTEM.DEFAULT.LOCAL.QUEUE";
constexpr const char* kDefaultModel = "SYSTEM.DEFAULT.MODEL.QUEUE";

// Everything but QMODEL counts as local, so callers must come here with a queue object only;
// dispatch() sends ALTER QMGR elsewhere first.
QueueType queue_type(ObjectKind object) {
  return object == ObjectKind::qmodel ? QueueType::model : QueueType::local;
}

// The E message for a failed store operation on `what`.
Response from_outcome(const Status& outcome, const std::string& what,
                      QueueType type) {
  // Each known reason keeps its code and gets its own message id. A reason without a case, or
  // KXRC_NONE from a caller that had no failure, ends in KX0299E below.
  switch (outcome.reason()) {
    case KXRC_NONE:
      break;
    case reasons::kNotFound:
      return failure("KX0201E", reasons::kNotFound, what + " not found.");
    case reasons::kAlreadyExists:
      return failure("KX0202E", reasons::kAlreadyExists,
                     what + " already exists: give REPLACE to replace it.");
    // The only case that uses `type`, the type the command asked for. With local the text reads
    // that the object is not a local queue and that the name belongs to a model queue.
    case reasons::kWrongType:
      return failure(
          "KX0203E", reasons::kWrongType,
          what + " is not a " + (type == QueueType::local ? "local" : "model") +
              " queue: the name belongs to a " +
              (type == QueueType::local ? "model" : "local") + " queue.");
    case reasons::kInUse:
      return failure("KX0204E", reasons::kInUse,
                     what + " is in use: it is open by an application.");
    case reasons::kNotEmpty:
      return failure("KX0205E", reasons::kNotEmpty,
                     what +
                         " holds messages: give PURGE to delete it with "
                         "them, or CLEAR it first.");
    case reasons::kSystemObject:
      return failure("KX0206E", reasons::kSystemObject,
                     what + " is a system object and cannot be deleted.");
    case reasons::kOutOfRange:
      return failure("KX0207E", reasons::kOutOfRange,
                     what +
                         ": an attribute value is out of range for the "
                         "queue (MAXDEPTH below the current depth?).");
    case reasons::kStorage:
      return failure("KX0208E", reasons::kStorage,
                     what + " could not be stored: nothing was changed.");
    case reasons::kQuiescing:
      return failure(
          "KX0209E", reasons::kQuiescing,
          "The queue manager is shutting down: " + what + " was not changed.");
  }
  return failure("KX0299E", reasons::kInternal,
                 "Unexpected outcome for " + what + ".");
}

// Each test asks whether the command gave the attribute, not what its value is: PUT(DISABLED)
// holds false and is still applied. What the command leaves out keeps the value already in the
// definition.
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
  // Only a value given in the command is compared. The limit itself is allowed: with a limit of
  // 1000, 1000 passes and 1001 is refused.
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
  // The guard supplies the response line itself, so the refusal is put together here and not
  // through failure(). It is filled in only when the result is false.
  refusal->completion_code = 2;
  refusal->reason_code = reasons::kSystemObject;
  refusal->lines = {line};
  return false;
}

// The definition is built in layers: a base from LIKE or the default queue, then the fields that
// belong to the new queue, then the attributes of the command. The checks come last because they
// have to see the finished definition.
Response define_queue(const Command& command, admin::QueueManager& qm) {
  const QueueType type = queue_type(command.object);
  const std::string what = label(type_keyword(type), command.name);
  QueueDefinition definition;
  if (command.like) {
    const Status found = qm.find_queue(*command.like, &definition);
    // A LIKE queue of the other type is refused in the same way as a missing one, so a local queue
    // cannot take its values from a model queue.
    if (!found.ok() || definition.type != type) {
      return failure("KX0210E", reasons::kNotFound,
                     "LIKE(" + *command.like + ") names no " +
                         (type == QueueType::local ? "local" : "model") +
                         " queue: " + what + " not defined.");
    }
  } else {
    QueueDefinition defaults;
    const char* source =
        type == QueueType::local ? kDefaultLocal : kDefaultModel;
    // If the default queue is missing or has the wrong type, DEFINE still goes on, with the
    // initial values of QueueDefinition.
    if (qm.find_queue(source, &defaults).ok() && defaults.type == type) {
      definition = defaults;
    }
  }
  // The copied base brought along its own identity. Without these lines the new queue would carry
  // the name and dates of its source and, after LIKE on a temporary dynamic queue, that queue's
  // maker and temporary mark.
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

  // Looked up before the store call, since afterwards the name exists either way. The result only
  // chooses between the replaced and created messages; whether replacing is allowed is decided by
  // define_queue().
  QueueDefinition existing;
  const bool replacing = command.replace &&
                         qm.find_queue(command.name, &existing).ok() &&
                         existing.type == type;
  const Status outcome = qm.define_queue(definition, command.replace);
  if (!outcome.ok()) return from_outcome(outcome, what, type);
  return replacing ? success("KX0011I", what + " replaced.")
                   : success("KX0010I", what + " created.");
}

Response alter_queue(const Command& command, admin::QueueManager& qm) {
  const QueueType type = queue_type(command.object);
  const std::string what = label(type_keyword(type), command.name);
  QueueDefinition definition;
  const Status found = qm.find_queue(command.name, &definition);
  if (!found.ok()) return from_outcome(found, what, type);
  if (definition.type != type) {
    // Makes a Status for the mismatch found here, so that its message is worded in one place,
    // from_outcome().
    return from_outcome(Status::error(reasons::kWrongType, what), what, type);
  }
  // The changes go onto a copy of the current definition, so attributes the command does not name
  // keep their values, and a refusal below leaves the queue as it was.
  apply_attributes(command, &definition);
  Response refusal;
  if (!max_msg_length_fits(command, qm, &refusal)) return refusal;
  if (!guard_allows(definition, what, "changed", &refusal)) return refusal;
  const Status outcome = qm.alter_queue(definition);
  if (!outcome.ok()) return from_outcome(outcome, what, type);
  return success("KX0012I", what + " altered.");
}

Response alter_qmgr(const Command& command, admin::QueueManager& qm) {
  const std::string name = qm.attributes().name;
  // The description is the only attribute applied to the queue manager; without it nothing is
  // stored and the answer is still KX0015I.
  if (command.description) {
    const Status outcome = qm.set_description(*command.description);
    if (!outcome.ok()) {
      return from_outcome(outcome, "Queue manager " + name, QueueType::local);
    }
  }
  return success("KX0015I", "Queue manager " + name + " altered.");
}

Response delete_queue(const Command& command, admin::QueueManager& qm) {
  const QueueType type = queue_type(command.object);
  const std::string what = label(type_keyword(type), command.name);
  // No lookup comes first: the type and PURGE go along with the call, and its reason code decides
  // the message.
  const Status outcome = qm.delete_queue(command.name, type, command.purge);
  if (!outcome.ok()) return from_outcome(outcome, what, type);
  return success("KX0013I", what + " deleted.");
}

Response clear_queue(const Command& command, admin::QueueManager& qm) {
  const std::string what = label("QLOCAL", command.name);
  const Status outcome = qm.clear_queue(command.name);
  if (!outcome.ok()) {
    return from_outcome(outcome, what, QueueType::local);
  }
  return success("KX0014I", what + " cleared.");
}

Response ping(admin::QueueManager& qm) {
  return success("KX0001I",
                 "Queue manager " + qm.attributes().name + " is running.");
}

// Expects an object that suits the verb, as the handlers do not check the pair again. RESET goes
// straight to queue_statistics(), which DISPLAY QSTATS reaches through display().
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
    // Cuts by bytes from the end, so the message id at the start of a message line is kept.
    if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
  }
}

}  // namespace

Response run(const Command& command, admin::QueueManager& qm) {
  Response response;
  // No exception from a handler gets past run(). The catch blocks assign a fresh response, so
  // lines gathered before the throw are not sent.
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
  // Comes after the catch blocks so that the text of an exception is bounded as well.
  bound_lines(&response);
  return response;
}

// The parser's status text is already the complete line with its message id, so it is passed on
// unchanged.
Response syntax_error_response(const Status& syntax) {
  Response response;
  response.completion_code = 2;
  response.reason_code = syntax.reason();
  response.lines.push_back(syntax.text());
  return response;
}

// A text that does not parse is answered before the queue manager is touched.
Response execute(std::string_view text, admin::QueueManager& qm) {
  Command command;
  const Status parsed = parse(text, &command);
  if (!parsed.ok()) return syntax_error_response(parsed);
  return run(command, qm);
}

}  // namespace kx::command
