#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/names.h"
#include "common/reasons.h"
#include "diagnose.h"

namespace kxsc {
namespace {

constexpr const char* kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr const char* kReplyModel = "SYSTEM.KXSC.REPLY.QUEUE";
constexpr const char* kDynamicName = "KXSC.*";
// The longest command text the command server takes.
constexpr size_t kMaxCommandLength = 32768;
// Replies are at most 10,000 bytes; the buffer leaves room to spare.
constexpr KXLONG kReplyBufferLength = 65536;
// How long one get waits when a cancel may come: how soon a cancel is
// seen (the connection libraries finish a get whatever signal comes).
constexpr KXLONG kCancelCheckMs = 200;

// See set_input_place().
std::string input_place;

// What a reason code means, for the messages on standard error.
const char* reason_text(KXLONG rc) {
  const char* text = kx::reasons::text(rc);
  return text != nullptr ? text : "see docs/kx-interface.md";
}

void verb_failed(const char* verb, const std::string& what, KXLONG cc,
                 KXLONG rc) {
  say("%s %s failed: completion code %d, reason %d (%s).", verb, what.c_str(),
      static_cast<int>(cc), static_cast<int>(rc), reason_text(rc));
}

// Reasons after which no further command can get through.
bool fatal(KXLONG rc) {
  return rc == KXRC_CONNECTION_BROKEN || rc == KXRC_Q_MGR_QUIESCING ||
         rc == KXRC_HCONN_ERROR || rc == KXRC_HOBJ_ERROR ||
         rc == KXRC_Q_MGR_NOT_AVAILABLE;
}

// Names go into fixed-width fields padded with blanks, not ended by a null.
KXOD descriptor(const char* queue) {
  KXOD od = KXOD_DEFAULT;
  kx::names::to_field(queue, od.ObjectName, KX_NAME_LENGTH, ' ');
  return od;
}

}  // namespace

void set_input_place(const std::string& place) { input_place = place; }

void say(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("kxsc: ", stderr);
  if (!input_place.empty()) std::fprintf(stderr, "%s: ", input_place.c_str());
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// The buffer must hold kReplyBufferLength bytes, because get_one() passes that constant as its
// size.
Console::Console(const Verbs& verbs, bool client, KXLONG wait_ms)
    : kx_(verbs),
      client_(client),
      wait_ms_(wait_ms),
      buffer_(kReplyBufferLength) {}

// Closes only what start() got as far as opening, so a start() that failed halfway needs no
// cleanup of its own. The queues go before the connection they depend on, and the codes are
// ignored.
Console::~Console() {
  KXLONG cc = 0, rc = 0;
  if (reply_ != 0) kx_.close(hconn_, &reply_, KXCO_NONE, &cc, &rc);
  if (command_ != 0) kx_.close(hconn_, &command_, KXCO_NONE, &cc, &rc);
  if (hconn_ != 0) kx_.disc(&hconn_, &cc, &rc);
}

bool Console::start(const std::string& qmgr) {
  KXCHAR name[KX_NAME_LENGTH];
  kx::names::to_field(qmgr, name, KX_NAME_LENGTH, ' ');
  KXLONG cc = 0, rc = 0;
  kx_.conn(name, &hconn_, &cc, &rc);
  if (cc == KXCC_FAILED) {
    verb_failed("KXCONN",
                qmgr.empty() ? std::string("to the default queue manager")
                             : "to queue manager '" + qmgr + "'",
                cc, rc);
    const std::string why = client_ ? explain_client_failure(qmgr, rc)
                                    : explain_bindings_failure(qmgr, rc);
    if (!why.empty()) say("%s.", why.c_str());
    return false;
  }
  KXOD od = descriptor(kCommandQueue);
  kx_.open(hconn_, &od, KXOO_OUTPUT | KXOO_FAIL_IF_QUIESCING, &command_, &cc,
           &rc);
  if (cc == KXCC_FAILED) {
    verb_failed("KXOPEN", std::string("of ") + kCommandQueue, cc, rc);
    return false;
  }
  // A fresh descriptor, so nothing of the command queue's open carries over.
  od = descriptor(kReplyModel);
  kx::names::to_field(kDynamicName, od.DynamicQName, KX_NAME_LENGTH, ' ');
  kx_.open(hconn_, &od, KXOO_INPUT_EXCLUSIVE | KXOO_FAIL_IF_QUIESCING, &reply_,
           &cc, &rc);
  if (cc == KXCC_FAILED) {
    verb_failed("KXOPEN", std::string("of ") + kReplyModel, cc, rc);
    return false;
  }
  // Opening the model queue creates a dynamic one and writes its name over the model's in the
  // descriptor. send() gives that name as the reply address.
  reply_queue_ = kx::names::from_field(od.ObjectName, KX_NAME_LENGTH);
  return true;
}

bool Console::run(const std::string& text,
                  const std::function<void(const std::string&)>& line,
                  bool* broken) {
  if (text.size() > kMaxCommandLength) {
    say("command of %zu bytes not sent: the longest is %zu bytes.", text.size(),
        kMaxCommandLength);
    return false;
  }
  KXBYTE msg_id[KX_MSG_ID_LENGTH];
  if (!send(text, msg_id, broken)) return false;
  dropped_ = 0;
  cancelled_ = false;
  bool ok = true;
  for (;;) {
    Reply reply;
    if (!receive(msg_id, &reply, broken)) {
      ok = false;
      break;
    }
    if (cancelled()) {
      ok = false;
      break;
    }
    for (const std::string& each : reply.lines) line(each);
    if (reply.completion_code != KXCC_OK) ok = false;
    if (reply.last) break;
  }
  // The terminal showed the interrupt (^C) where the cursor was.
  std::fflush(stdout);
  if (cancelled_) std::fputc('\n', stderr);
  report_dropped();
  if (cancelled_) {
    say("cancelled: what its response still brings will be dropped.");
  }
  return ok;
}

// Whether the current command is cancelled, asking once more if it is not
// yet.
bool Console::cancelled() {
  if (!cancelled_ && cancel_requested_ != nullptr) {
    cancelled_ = cancel_requested_();
  }
  return cancelled_;
}

std::string Console::queue_manager_name() {
  std::string name;
  bool broken = false;
  run(
      "DISPLAY QMGR QMNAME",
      [&](const std::string& line) {
        // Matches only at the start of the line. For "QMNAME(QM1)" the bracket closes at 10, so
        // substr(7, 3) gives "QM1". Without such a line the name stays empty.
        if (line.rfind("QMNAME(", 0) != 0) return;
        const size_t close = line.find(')');
        if (close != std::string::npos) name = line.substr(7, close - 7);
      },
      &broken);
  return name;
}

bool Console::send(const std::string& text, KXBYTE* msg_id, bool* broken) {
  const std::string request = request_data(text);
  KXMD md = KXMD_DEFAULT;
  md.MsgType = KXMT_REQUEST;
  std::memcpy(md.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
  md.Persistence = KXPER_NOT_PERSISTENT;
  std::memcpy(md.ReplyToQ, reply_queue_.data(), reply_queue_.size());
  // Outside syncpoint the request is available to the server at once; nothing here commits a unit
  // of work.
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options =
      KXPMO_FAIL_IF_QUIESCING | KXPMO_DEFAULT_CONTEXT | KXPMO_NO_SYNCPOINT;
  KXLONG cc = 0, rc = 0;
  kx_.put(hconn_, command_, &md, &pmo, static_cast<KXLONG>(request.size()),
          request.data(), &cc, &rc);
  if (cc == KXCC_FAILED) {
    verb_failed("KXPUT", std::string("to ") + kCommandQueue, cc, rc);
    *broken = fatal(rc);
    return false;
  }
  // The put has filled in the message id; receive() looks for it in the CorrelId of the replies.
  std::memcpy(msg_id, md.MsgId, KX_MSG_ID_LENGTH);
  return true;
}

// One get of the next message of the reply queue, whatever its CorrelId
// (the default descriptor's are zero: no selection), waiting up to
// `wait_ms`: true when it got one, else false with the codes in *cc, *rc.
bool Console::get_within(KXLONG wait_ms, KXMD* md, KXLONG* length, KXLONG* cc,
                         KXLONG* rc) {
  *md = KXMD_DEFAULT;
  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = KXGMO_WAIT | KXGMO_NO_SYNCPOINT | KXGMO_ACCEPT_TRUNCATED_MSG |
                KXGMO_FAIL_IF_QUIESCING;
  gmo.WaitInterval = wait_ms;
  kx_.get(hconn_, reply_, md, &gmo, kReplyBufferLength, buffer_.data(), length,
          cc, rc);
  return *cc == KXCC_OK;
}

// Gets the next message of the reply queue, waiting up to the reply wait.
// Where a cancel may come the wait goes in short steps, asking after each
// whether it came; a cancelled wait returns false without a message.
bool Console::get_one(KXMD* md, KXLONG* length, bool* broken) {
  KXLONG cc = 0, rc = 0;
  if (cancel_requested_ == nullptr) {
    if (get_within(wait_ms_, md, length, &cc, &rc)) return true;
  } else {
    for (KXLONG left = wait_ms_; left > 0; left -= kCancelCheckMs) {
      if (cancelled()) return false;
      const KXLONG step = left < kCancelCheckMs ? left : kCancelCheckMs;
      if (get_within(step, md, length, &cc, &rc)) return true;
      if (rc != KXRC_NO_MSG_AVAILABLE) break;
    }
  }
  if (rc == KXRC_NO_MSG_AVAILABLE) {
    say("no reply from the command server within %d ms (is it running?).",
        static_cast<int>(wait_ms_));
  } else {
    verb_failed("KXGET", "from " + reply_queue_, cc, rc);
  }
  *broken = fatal(rc);
  return false;
}

// Gets the next reply to the request `msg_id`, dropping those of earlier
// requests.
bool Console::receive(const KXBYTE* msg_id, Reply* reply, bool* broken) {
  for (;;) {
    KXMD md;
    KXLONG length = 0;
    if (!get_one(&md, &length, broken)) return false;
    // Compares KX_CORREL_ID_LENGTH bytes of an array that run() sizes by KX_MSG_ID_LENGTH, so the
    // two lengths must agree.
    if (std::memcmp(md.CorrelId, msg_id, KX_CORREL_ID_LENGTH) != 0) {
      ++dropped_;
      continue;
    }
    // Keeps the view inside the buffer, whatever length the get reported.
    const KXLONG held =
        length < kReplyBufferLength ? length : kReplyBufferLength;
    if (!read_reply(std::string_view(buffer_.data(), static_cast<size_t>(held)),
                    reply)) {
      say("the command server sent a malformed reply of %d bytes.",
          static_cast<int>(length));
      return false;
    }
    return true;
  }
}

void Console::report_dropped() {
  if (dropped_ == 0) return;
  say("dropped %zu %s left over from an earlier request.", dropped_,
      dropped_ == 1 ? "reply" : "replies");
}

}  // namespace kxsc
