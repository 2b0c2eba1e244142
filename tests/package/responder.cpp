/*
 * Turns a line-based script into finished reply messages, then answers each request taken from a
 * queue with that same set of messages. Parsing happens once, in start(), before any connection
 * exists, so a bad script fails without touching the queue manager. One thread then opens the
 * queue, serves it and closes it, while the owner's thread only waits for the open to finish and
 * later sets stopping_ and joins. Directives act on the reply begun last, and the overriding ones
 * patch bytes already written, so their order in the script matters.
 */
#include "responder.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <sstream>
#include <utility>

#include "common/pcf.h"
#include "kx/kx.h"

namespace zeph::testing {
namespace {

namespace pcf = kx::pcf;
using pcf::append_int32;
using pcf::put_int32;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t round_up4(size_t n) { return (n + 3) & ~size_t{3}; }

// One reply under construction.
struct Reply {
  int32_t control = 0;
  int32_t sequence = 0;
  int32_t completion = 0;
  int32_t reason = 0;
  int32_t count = -1;  // -1: the number of parameters written
  int32_t parameters = 0;
  size_t size = 0;
  std::string body;
  // Both offsets count from the start of body, not of the message, because bytes() puts the header
  // in front later. They are npos until a parameter that has such a field is written.
  size_t last_parameter = std::string::npos;
  size_t last_string_length = std::string::npos;

  std::string bytes() const {
    pcf::Header header;
    header.type = pcf::kTypeResponse;
    header.sequence = sequence;
    header.control = control;
    header.completion_code = completion;
    header.reason_code = reason;
    // A negative count in a script has the same effect as none: the real number of parameters is
    // used.
    header.parameter_count = count >= 0 ? count : parameters;
    std::string message;
    pcf::append_header(&message, header);
    message += body;
    // Only ever pads: a size below the message's real length leaves the message whole.
    if (message.size() < size) message.resize(size, '\0');
    return message;
  }
};

// Reads a quoted text; '' inside is one quote.
bool read_quoted(std::istream& in, std::string* text) {
  in >> std::ws;
  // At the end of the line get() returns EOF, which fails here too; that is how add_strings finds
  // the end of its list.
  if (in.get() != '\'') return false;
  text->clear();
  for (int c = in.get(); c != EOF; c = in.get()) {
    if (c == '\'') {
      // A quote ends the text unless another follows directly, so 'it''s' reads as it's.
      if (in.peek() != '\'') return true;
      in.get();
    }
    text->push_back(static_cast<char>(c));
  }
  return false;
}

void begin_parameter(Reply* reply, int32_t type) {
  reply->last_parameter = reply->body.size();
  append_int32(&reply->body, type);
  append_int32(&reply->body, 0);  // structure length, set by end_parameter
  ++reply->parameters;
}

// The length runs from the type field to the current end of body, so all data and padding must be
// in place first. "ints 5 1 2" gives six 4-byte fields, hence 24.
void end_parameter(Reply* reply) {
  const size_t length = reply->body.size() - reply->last_parameter;
  put_int32(&reply->body, reply->last_parameter + pcf::ParameterOffset::kLength,
            static_cast<int32_t>(length));
}

bool add_string(Reply* reply, const std::string& text) {
  // Both offsets are taken before the append, while the end of body is still where the new
  // parameter starts.
  reply->last_parameter = reply->body.size();
  reply->last_string_length =
      reply->last_parameter + pcf::ParameterOffset::kStringLength;
  pcf::append_string(&reply->body, pcf::kParameterEscapeText, text, '\0');
  ++reply->parameters;
  return true;
}

bool add_strings(Reply* reply, std::istream& in) {
  std::vector<std::string> texts;
  std::string text;
  while (read_quoted(in, &text)) texts.push_back(text);
  // The format written here has one length field for all strings, so unequal ones are refused.
  // With no strings at all, both count and length are 0.
  const size_t length = texts.empty() ? 0 : texts[0].size();
  for (const std::string& each : texts) {
    if (each.size() != length) return false;
  }
  begin_parameter(reply, pcf::kTypeStringList);
  append_int32(&reply->body, pcf::kParameterEscapeText);
  append_int32(&reply->body, 0);
  append_int32(&reply->body, static_cast<int32_t>(texts.size()));
  reply->last_string_length = reply->body.size();
  append_int32(&reply->body, static_cast<int32_t>(length));
  for (const std::string& each : texts) reply->body += each;
  // Padding comes before end_parameter, so the structure length includes it: in an otherwise empty
  // body, 'ABC' 'DEF' takes 24 bytes of fields and 6 of text, padded to 32.
  reply->body.resize(round_up4(reply->body.size()), '\0');
  end_parameter(reply);
  return true;
}

bool add_ints(Reply* reply, std::istream& in) {
  int32_t parameter = 0;
  if (!(in >> parameter)) return false;
  std::vector<int32_t> values;
  int32_t value = 0;
  while (in >> value) values.push_back(value);
  begin_parameter(reply, pcf::kTypeIntegerList);
  append_int32(&reply->body, parameter);
  append_int32(&reply->body, static_cast<int32_t>(values.size()));
  for (int32_t each : values) append_int32(&reply->body, each);
  end_parameter(reply);
  return true;
}

bool add_unknown(Reply* reply, std::istream& in) {
  int32_t type = 0;
  int32_t length = 0;
  // The type and length fields take 8 bytes themselves. A smaller length would wrap around in the
  // unsigned subtraction below; 12 leaves 4 zero bytes of data.
  if (!(in >> type >> length) || length < 8) return false;
  begin_parameter(reply, type);
  reply->body.append(static_cast<size_t>(length) - 8, '\0');
  end_parameter(reply);
  return true;
}

// Returns false for an unknown word or unreadable operands, which build_replies reports with the
// line's number.
bool apply(Reply* reply, const std::string& word, std::istream& in) {
  int32_t a = 0;
  int32_t b = 0;
  std::string text;
  if (word == "seq") return static_cast<bool>(in >> reply->sequence);
  if (word == "reason") return static_cast<bool>(in >> reply->reason);
  if (word == "compcode") return static_cast<bool>(in >> reply->completion);
  if (word == "count") return static_cast<bool>(in >> reply->count);
  if (word == "size") return static_cast<bool>(in >> reply->size);
  if (word == "int") {
    if (!(in >> a >> b)) return false;
    // last_string_length is left alone, so a strlen after this still patches the string parameter
    // before it.
    reply->last_parameter = reply->body.size();
    pcf::append_integer(&reply->body, a, b);
    ++reply->parameters;
    return true;
  }
  if (word == "string")
    return read_quoted(in, &text) && add_string(reply, text);
  if (word == "strings") return add_strings(reply, in);
  if (word == "ints") return add_ints(reply, in);
  if (word == "unknown") return add_unknown(reply, in);
  if (word == "strlen" || word == "structlen") {
    const size_t at = word == "strlen" ? reply->last_string_length
                                       : reply->last_parameter +
                                             pcf::ParameterOffset::kLength;
    // Before any parameter is written, last_parameter is npos and adding the offset can wrap to a
    // small number; the size test still refuses it, as body is then empty.
    if (!(in >> a) || at == std::string::npos || at + 4 > reply->body.size()) {
      return false;
    }
    put_int32(&reply->body, at, a);
    return true;
  }
  return false;
}

}  // namespace

bool build_replies(const std::string& script, std::vector<std::string>* replies,
                   std::string* error) {
  replies->clear();
  std::istringstream lines(script);
  std::string line;
  std::vector<Reply> built;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream in(line);
    std::string word;
    // "none" is skipped like a comment. A script with no reply lines yields an empty list, and
    // requests are then taken but left unanswered.
    if (!(in >> word) || word[0] == '#' || word == "none") continue;
    bool ok = true;
    if (word == "reply") {
      std::string kind;
      in >> kind;
      ok = kind == "more" || kind == "last";
      Reply reply;
      reply.control = kind == "last" ? 1 : 0;
      // Sequence numbers start at 1: the size is read before this reply is added.
      reply.sequence = static_cast<int32_t>(built.size() + 1);
      built.push_back(reply);
    } else {
      ok = !built.empty() && apply(&built.back(), word, in);
    }
    if (!ok) {
      *error = "script line " + std::to_string(number) + ": " + line;
      return false;
    }
  }
  // Filled only once every line has been accepted, so a failed parse leaves *replies empty.
  for (const Reply& reply : built) replies->push_back(reply.bytes());
  return true;
}

Responder::Responder(std::string qmgr, std::string queue, std::string script)
    : qmgr_(std::move(qmgr)),
      queue_(std::move(queue)),
      script_(std::move(script)) {}

Responder::~Responder() { stop(); }

// Blocks until the serving thread has tried to open the queue. error_ is written before the
// promise is set, so the caller can read it once this returns.
bool Responder::start() {
  if (!build_replies(script_, &replies_, &error_)) return false;
  // The connection is made on the serving thread: a connection handle
  // belongs to the thread that made it.
  std::promise<bool> opened;
  std::future<bool> ready = opened.get_future();
  thread_ = std::thread([this, &opened] {
    const bool ok = open_queue();
    opened.set_value(ok);
    if (ok) serve();
    close_queue();
  });
  if (ready.get()) return true;
  // The thread ends by itself after a failed open; joining it here leaves nothing for stop() to
  // wait for.
  thread_.join();
  return false;
}

bool Responder::open_queue() {
  char name[KX_NAME_LENGTH] = {};
  memcpy(name, qmgr_.c_str(), std::min(qmgr_.size(), sizeof name));
  KXLONG cc = 0;
  KXLONG rc = 0;
  KXLONG hconn = 0;
  KXCONN(name, &hconn, &cc, &rc);
  if (rc != 0) {
    error_ = "KXCONN " + std::to_string(rc);
    return false;
  }
  // Stored as soon as it is valid, so that close_queue() disconnects even when the open below
  // fails.
  connection_ = hconn;
  KXOD od = KXOD_DEFAULT;
  memcpy(od.ObjectName, queue_.c_str(),
         std::min(queue_.size(), sizeof od.ObjectName));
  KXLONG hobj = 0;
  KXOPEN(hconn, &od, KXOO_INPUT_SHARED | KXOO_FAIL_IF_QUIESCING, &hobj, &cc,
         &rc);
  if (rc != 0) {
    error_ = "KXOPEN " + std::to_string(rc);
    return false;
  }
  object_ = hobj;
  return true;
}

// Runs after a failed open as well; a zero handle marks what was never obtained. The object is
// closed first, since that call needs the connection.
void Responder::close_queue() {
  KXLONG cc = 0;
  KXLONG rc = 0;
  if (object_ != 0) {
    KXLONG hobj = object_;
    KXCLOSE(connection_, &hobj, KXCO_NONE, &cc, &rc);
    object_ = 0;
  }
  if (connection_ != 0) {
    KXLONG hconn = connection_;
    KXDISC(&hconn, &cc, &rc);
    connection_ = 0;
  }
}

// Can be called repeatedly, or without a started thread. The destructor relies on it, because
// destroying a joinable std::thread ends the process.
void Responder::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void Responder::serve() {
  std::string buffer(64 * 1024, '\0');
  while (!stopping_) {
    KXMD request = KXMD_DEFAULT;
    KXGMO gmo = KXGMO_DEFAULT;
    // Truncation is acceptable because the request's data is never looked at: only ReplyToQ and
    // MsgId from its descriptor are used.
    gmo.Options = KXGMO_WAIT | KXGMO_NO_SYNCPOINT | KXGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = 100;  // short, so that stop() is seen promptly
    KXLONG length = 0;
    KXLONG cc = 0;
    KXLONG rc = 0;
    KXGET(connection_, object_, &request, &gmo,
          static_cast<KXLONG>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (rc == KXRC_NO_MSG_AVAILABLE) continue;
    // Any other failure ends serving quietly; start() has already returned true by then.
    if (rc != 0 && rc != KXRC_TRUNCATED_MSG_ACCEPTED) return;

    KXOD od = KXOD_DEFAULT;
    memcpy(od.ObjectName, request.ReplyToQ, sizeof od.ObjectName);
    KXLONG reply_queue = 0;
    KXOPEN(connection_, &od, KXOO_OUTPUT, &reply_queue, &cc, &rc);
    // A request whose reply queue cannot be opened is dropped, is not counted in served_, and does
    // not stop the loop.
    if (rc != 0) continue;
    for (const std::string& reply : replies_) {
      KXMD md = KXMD_DEFAULT;
      md.MsgType = KXMT_REPLY;
      memcpy(md.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
      md.Persistence = KXPER_NOT_PERSISTENT;
      // Ties each reply to its request, so a requester can select replies by the MsgId of what it
      // sent.
      memcpy(md.CorrelId, request.MsgId, sizeof md.CorrelId);
      KXPMO pmo = KXPMO_DEFAULT;
      pmo.Options = KXPMO_NO_SYNCPOINT;
      KXPUT(connection_, reply_queue, &md, &pmo,
            static_cast<KXLONG>(reply.size()), reply.data(), &cc, &rc);
    }
    KXCLOSE(connection_, &reply_queue, KXCO_NONE, &cc, &rc);
    ++served_;
  }
}

}  // namespace zeph::testing
