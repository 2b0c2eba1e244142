// The command server: reads escape requests from the command queue, runs
// their KXSC commands and puts the responses to each request's reply queue.
#ifndef KX_COMMAND_SERVER_H
#define KX_COMMAND_SERVER_H

#include <string>

#include "command/admin.h"
#include "command/command.h"
#include "command/parser.h"
#include "command/request.h"
#include "common/status.h"

namespace kx::command {

constexpr const char* kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr const char* kDeadLetterQueue = "SYSTEM.DEAD.LETTER.QUEUE";

// Serves requests from SYSTEM.ADMIN.COMMAND.QUEUE that no connection has
// claimed (admin.h), until wait_unclaimed() answers false (the queue
// manager is shutting down); then returns. Never throws: a request that
// makes anything fail is logged and the loop carries on. Requests are
// taken in arrival order, whichever thread runs them (this loop or
// run_claimed()); a request that changes nothing (a DISPLAY, a PING) runs
// beside the other such requests, while one that changes a definition runs
// alone, after every request taken before it has ended and before any
// taken after it starts (server.cpp has the locks).
//
// Each request gets its response on its ReplyToQ: one reply message per
// line, all put in one put_messages() call, which never blocks. A request
// that is not a valid escape request gets one error reply (completion code
// 2, a 30xx reason code). A request whose reply queue is blank, not a valid
// name, unknown, a model queue, the command queue, one its requester may
// not have responses put to (authority.h), put-inhibited or full is not
// run: it goes
// to the dead-letter queue, its Feedback set to the KX reason code of the
// problem, and a line goes to the log. A response that the reply queue
// refuses part-way is logged and its request dead-lettered the same way.
void serve(admin::QueueManager& qm);

// Runs the request a connection claimed, as serve() does, on the calling
// thread: the one of the connection whose put claimed it, once that put is
// answered. The caller holds none of the queue manager's locks (the lock
// taken here comes before all of them). Throws only what taking a lock or
// a message throws (the request's own failures are logged, as by serve()).
void run_claimed(admin::QueueManager& qm);

// A request taken from the command queue, read and parsed once: what it asks
// and whether running it could change the queue manager.
struct TakenRequest {
  explicit TakenRequest(admin::Message taken);

  // True when running it changes no object: it displays or pings, or it
  // cannot be read or parsed (its response is an error).
  bool changes_nothing() const;

  admin::Message message;
  std::string text;  // the command text, when decoded
  Status error;      // why not, when not decoded
  bool decoded = false;
  std::string reply_queue;
  bool parsed = false;
  Command command;  // when parsed
  Status syntax;    // why not, when decoded but not parsed
};

// Handles one request as serve() does. May throw what the queue manager's
// methods throw (serve() catches it).
void handle_request(admin::QueueManager& qm, const TakenRequest& taken);

}  // namespace kx::command

#endif  // KX_COMMAND_SERVER_H
