// One connection to a queue manager's command server: the command queue
// open for output and a temporary dynamic reply queue (KXSC.*, from
// SYSTEM.KXSC.REPLY.QUEUE) open for exclusive input, for the whole run.
//
// Each command goes as an escape request laid out exactly as the REXX
// package lays it out. Its replies are got in arrival order, without
// selecting by CorrelId, so that the connection library answers most gets
// from messages the queue manager sent ahead: a long display costs a few
// round trips, not one per line. A reply whose CorrelId is not the current
// request's MsgId was left by an earlier request that timed out or was
// cancelled: it is dropped, and counted on standard error.
//
// On a terminal a command may be cancelled while it waits for its
// response (cancel_when): kxsc stops waiting and shows nothing more of
// it; what its response still brings is dropped by that same rule, so it
// cannot be taken for the next command's.
#ifndef KX_TOOLS_KXSC_CONSOLE_H
#define KX_TOOLS_KXSC_CONSOLE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kx/kx.h"
#include "messages.h"
#include "verbs.h"

namespace kxsc {

// Writes a message to standard error, "kxsc: " and the input place (see
// set_input_place) in front, after flushing standard output so that the
// two keep their order.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The place in the input that say()'s messages concern from now on, as
// "stdin:3" or "setup.kxsc:12"; "" for none.
void set_input_place(const std::string& place);

class Console {
 public:
  Console(const Verbs& verbs, bool client, KXLONG wait_ms);
  // Closes the reply queue (which deletes it), the command queue and the
  // connection, whatever state start() left.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Connects to `qmgr` ("" for the default) and opens both queues; false,
  // with messages on standard error saying why, on failure.
  bool start(const std::string& qmgr);

  // Sends one command; hands each response line to `line` as it comes.
  // True when the command completed with completion code 0. Sets *broken
  // when the connection can carry no further command.
  bool run(const std::string& text,
           const std::function<void(const std::string&)>& line, bool* broken);

  // The queue manager's name as its command server gives it (DISPLAY QMGR
  // QMNAME); "" when it did not answer.
  std::string queue_manager_name();

  // From now on, `requested` is asked while a command waits for its
  // response; when it says true the command is cancelled (run() says so
  // on standard error and returns false).
  void cancel_when(bool (*requested)()) { cancel_requested_ = requested; }

 private:
  bool send(const std::string& text, KXBYTE* msg_id, bool* broken);
  bool receive(const KXBYTE* msg_id, Reply* reply, bool* broken);
  bool get_one(KXMD* md, KXLONG* length, bool* broken);
  bool get_within(KXLONG wait_ms, KXMD* md, KXLONG* length, KXLONG* cc,
                  KXLONG* rc);
  bool cancelled();
  void report_dropped();

  const Verbs& kx_;
  bool client_;
  KXLONG wait_ms_;
  std::vector<char> buffer_;
  KXLONG hconn_ = 0;
  KXLONG command_ = 0;
  KXLONG reply_ = 0;
  std::string reply_queue_;
  size_t dropped_ = 0;  // left-over replies dropped during this command
  bool (*cancel_requested_)() = nullptr;
  bool cancelled_ = false;  // the current command was cancelled
};

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_CONSOLE_H
