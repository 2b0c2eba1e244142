#include "command/server.h"

#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "command/authority.h"
#include "command/executor.h"
#include "command/messages.h"
#include "command/parser.h"
#include "command/request.h"
#include "common/locks.h"
#include "common/names.h"
#include "security/audit.h"

namespace kx::command {
namespace {

std::string hex(const KXBYTE* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

struct ReplyProblem {
  KXLONG reason = KXRC_NONE;
  std::string why;
};

// Whether the reply queue can take a response; checked before the command
// runs, so that a command whose response could not be delivered is not run.
ReplyProblem check_reply_queue(admin::QueueManager& qm, const std::string& name,
                               const security::Principal* requester) {
  if (name.empty()) return {KXRC_UNKNOWN_OBJECT_NAME, "names no reply queue"};
  const std::string quoted = "reply queue '" + echo(name) + "'";
  if (!names::valid_name(name)) {
    return {KXRC_UNKNOWN_OBJECT_NAME, quoted + " is not a valid queue name"};
  }
  admin::QueueDefinition queue;
  if (!qm.find_queue(name, &queue).ok()) {
    return {KXRC_UNKNOWN_OBJECT_NAME, quoted + " does not exist"};
  }
  if (queue.type != admin::QueueType::local) {
    return {KXRC_OBJECT_TYPE_ERROR, quoted + " is a model queue"};
  }
  if (name == kCommandQueue) {
    // Each response would come back as a request, and its responses too.
    return {KXRC_OBJECT_TYPE_ERROR, quoted + " is the command queue"};
  }
  if (!may_reply_to(requester, queue)) {
    return {KXRC_NOT_AUTHORIZED,
            quoted + " is not one its requester may put to"};
  }
  if (!queue.put_enabled) {
    return {KXRC_PUT_INHIBITED, quoted + " is put-inhibited"};
  }
  admin::QueueStatus status;
  if (qm.queue_status(name, &status).ok() &&
      status.current_depth >= queue.max_depth) {
    return {KXRC_Q_FULL, quoted + " is full"};
  }
  return {};
}

// Moves the request to the dead-letter queue and says so in the log.
void dead_letter(admin::QueueManager& qm, const admin::Message& request,
                 const ReplyProblem& problem) {
  std::string queue = qm.attributes().dead_letter_queue;
  if (queue.empty()) queue = kDeadLetterQueue;
  admin::Message dead = request;
  dead.descriptor.Feedback = problem.reason;
  const KXLONG rc = qm.put_message(queue, dead).reason();
  std::string line = "Command server: request " +
                     hex(request.descriptor.MsgId, KX_MSG_ID_LENGTH) + " " +
                     problem.why;
  if (rc == KXRC_NONE) {
    line += ": put to " + queue + " with feedback " +
            std::to_string(problem.reason) + ".";
  } else {
    line += ": discarded, the put to " + queue + " failed with reason " +
            std::to_string(rc) + ".";
  }
  qm.log(admin::LogLevel::refusal, line);
}

// The response to a request whose reply queue can take it: the command's,
// or why it was not run; *outcome says which, for the audit.
Response respond(admin::QueueManager& qm, const TakenRequest& taken,
                 security::CommandOutcome* outcome) {
  Response response;
  if (!taken.decoded) {
    *outcome = security::CommandOutcome::failed_to_parse;
    return error_response(taken.error);
  }
  if (!taken.parsed) {
    *outcome = security::CommandOutcome::failed_to_parse;
    return syntax_error_response(taken.syntax);
  }
  if (!authorize(taken.message.requester.get(), taken.command, &response)) {
    *outcome = security::CommandOutcome::refused;
    return response;
  }
  *outcome = security::CommandOutcome::run;
  return run(taken.command, qm);
}

// What the audit line says after the command text: the message id of the
// response's first line; for a request that could not be decoded, the
// decoder's whole message (id and text), since there is no command text to
// show what was wrong.
std::string audit_detail(const TakenRequest& taken, const Response& response) {
  if (!taken.decoded) return taken.error.text();
  if (response.lines.empty()) return "no response";
  return response.lines.front().substr(0, 7);
}

}  // namespace

TakenRequest::TakenRequest(admin::Message taken) : message(std::move(taken)) {
  error = decode_request(message.descriptor, message.data, &text);
  decoded = error.ok();
  reply_queue = reply_queue_name(message.descriptor);
  if (decoded) syntax = parse(text, &command);
  parsed = decoded && syntax.ok();
}

bool TakenRequest::changes_nothing() const {
  return !parsed || command.verb == Verb::display || command.verb == Verb::ping;
}

void handle_request(admin::QueueManager& qm, const TakenRequest& taken) {
  const admin::Message& request = taken.message;
  const security::Principal* requester = request.requester.get();
  const std::string& text = taken.text;
  const std::string& reply_queue = taken.reply_queue;
  const ReplyProblem problem = check_reply_queue(qm, reply_queue, requester);
  if (problem.reason != KXRC_NONE) {
    dead_letter(qm, request, problem);
    // Not run, whoever sent it: its response could go nowhere. Why is in
    // the line just logged, with the request's id.
    qm.audit(security::audit_command(requester, text,
                                     "reason " + std::to_string(problem.reason),
                                     security::CommandOutcome::dead_lettered),
             true);
    return;
  }
  security::CommandOutcome outcome = security::CommandOutcome::run;
  const Response response = respond(qm, taken, &outcome);
  std::vector<admin::Message> replies =
      encode_response(request.descriptor, response);
  // What the command server puts for a requester carries its rights, should
  // it reach the command queue again.
  for (admin::Message& reply : replies) reply.requester = request.requester;
  size_t put_count = 0;
  const KXLONG rc = qm.put_messages(reply_queue, replies, &put_count).reason();
  qm.audit(security::audit_command(requester, text,
                                   audit_detail(taken, response), outcome),
           outcome != security::CommandOutcome::run);
  if (rc != KXRC_NONE) {
    dead_letter(
        qm, request,
        {rc, "reply queue '" + reply_queue + "' took " +
                 std::to_string(put_count) + " of " +
                 std::to_string(replies.size()) + " reply messages (reason " +
                 std::to_string(rc) + ")"});
  }
}

namespace {

// How requests run side by side, whichever thread runs them (the command
// server's, or that of the connection whose put claimed the request): they
// are taken one at a time, in queue order, under take_mutex; a request that
// changes nothing runs beside others that change nothing, any other request
// runs alone. A request that must run alone keeps take_mutex until it has
// run_lock to itself, so nothing taken after it starts before it ends, and
// it starts only when everything taken before it has ended: the outcome is
// that of running them one at a time in queue order. Responses to one reply
// queue keep that order too: a request whose reply queue is still being
// answered runs alone.
Mutex take_mutex;
std::shared_mutex run_lock;

// The reply queues of the requests running beside others (each at most
// once: a second request for one runs alone). Its own mutex, not take_mutex: a
// request ends without take_mutex, which a request waiting to run alone holds.
Mutex replying_mutex;
std::set<std::string>* replying GUARDED_BY(replying_mutex) =
    new std::set<std::string>;  // never destroyed: threads may outlive
                                // exit

// Counts `reply_queue` as being answered beside others, unless it already
// is (then false: the request runs alone).
bool answer_beside(const std::string& reply_queue) {
  MutexLock lock(replying_mutex);
  if (replying->count(reply_queue) > 0) return false;
  replying->insert(reply_queue);
  return true;
}

void answered(const std::string& reply_queue) {
  MutexLock lock(replying_mutex);
  replying->erase(reply_queue);
}

void handle_logged(admin::QueueManager& qm, const TakenRequest& taken) {
  try {
    handle_request(qm, taken);
  } catch (const std::exception& e) {
    try {
      qm.log(admin::LogLevel::error,
             std::string("Command server: request dropped: ") + echo(e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      qm.log(admin::LogLevel::error,
             "Command server: request dropped after an unknown error");
    } catch (...) {
    }
  }
}

// Takes the next request and handles it. False when none was taken.
bool run_next(admin::QueueManager& qm, bool claimed) {
  MutexLock take(take_mutex);
  admin::Message message;
  if (!qm.try_take(kCommandQueue, claimed, &message)) return false;
  const TakenRequest taken(std::move(message));
  if (taken.changes_nothing() && answer_beside(taken.reply_queue)) {
    std::shared_lock<std::shared_mutex> beside(run_lock);
    take.unlock();
    handle_logged(qm, taken);
    beside.unlock();
    answered(taken.reply_queue);
  } else {
    std::unique_lock<std::shared_mutex> alone(run_lock);
    take.unlock();
    handle_logged(qm, taken);
  }
  return true;
}

}  // namespace

void serve(admin::QueueManager& qm) {
  while (qm.wait_unclaimed(kCommandQueue)) run_next(qm, false);
}

void run_claimed(admin::QueueManager& qm) { run_next(qm, true); }

}  // namespace kx::command
