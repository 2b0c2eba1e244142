// A scripted command server for tests.
//
// The responder serves one queue of the test's choosing: it takes each
// request put there, and answers it on the request's ReplyToQ with the
// replies of its script, byte for byte as the script says. Tests point the
// package at it through the parameter stem's CQ element, so that they can
// stage what a real command server rarely sends: several strings in one
// reply, string and integer lists, unknown parameter types, replies longer
// than the package's buffer, a missing last reply, malformed replies.
//
// Script: one directive per line; '#' starts a comment line.
//   reply more|last        begins a reply with control 0 or 1
//   seq N                  its message sequence number (default: position)
//   reason N               its header reason code (default 0)
//   compcode N             its header completion code (default 0)
//   int PARAM VALUE        an integer parameter (type 3)
//   string 'TEXT'          a string parameter (type 4, parameter 3014);
//                          '' inside the quotes is one quote
//   strings 'A' 'B' ...    a string list (type 6): every string must have
//                          the length of the first
//   ints PARAM V1 V2 ...   an integer list (type 5); "ints PARAM" is empty
//   unknown TYPE LENGTH    a parameter of another type, LENGTH bytes
//   count N                overrides the header's parameter count
//   strlen N               overrides the string length of the last
//                          string parameter (the bytes stay as written)
//   structlen N            overrides the structure length of the last
//                          parameter
//   size N                 pads the message with zero bytes to N bytes
//   none                   no reply at all for this request
// A reply set without a "last" reply leaves the package waiting for it.
#ifndef ZEPH_TESTS_RESPONDER_H
#define ZEPH_TESTS_RESPONDER_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zeph::testing {

// Parses a script into the replies it describes, each as message bytes.
// Returns false and sets *error for a line it cannot read.
bool build_replies(const std::string& script, std::vector<std::string>* replies,
                   std::string* error);

class Responder {
 public:
  // Serves `queue` of the queue manager `qmgr` (blank: the default) through
  // the KX library the test links.
  Responder(std::string qmgr, std::string queue, std::string script);
  ~Responder();  // stops and joins

  // Starts serving on a thread of its own. False (see error()) when the
  // script is bad or the queue cannot be opened.
  bool start();
  void stop();

  int requests_served() const { return served_.load(); }
  const std::string& error() const { return error_; }

 private:
  bool open_queue();
  void serve();
  void close_queue();

  std::string qmgr_;
  std::string queue_;
  std::string script_;
  std::vector<std::string> replies_;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  int connection_ = 0;
  int object_ = 0;
  std::thread thread_;
};

}  // namespace zeph::testing

#endif  // ZEPH_TESTS_RESPONDER_H
