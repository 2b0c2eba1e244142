// kxsc: the KXSC command console.
//
//   kxsc [-c] [-w SECONDS] [QMNAME]
//
// Reads commands from standard input and sends each to the queue manager's
// command server as an escape request, laid out exactly as the REXX package
// lays it out; prints every response line on standard output. Replies come
// back on a temporary dynamic queue created from SYSTEM.KXSC.REPLY.QUEUE
// once per run and deleted at the end. -c connects as a client (KXSERVER
// gives the address) instead of through the server bindings; -w sets how
// long to wait for each reply (default 30 seconds).
//
// Exit status: 0 when every command completed with completion code 0;
// 1 when any command failed (its response said so, or a verb failed: then
// a message on standard error); 2 for a usage error or when the queue
// manager could not be reached.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/reasons.h"
#include "input.h"
#include "kx/kx.h"
#include "verbs.h"

namespace {

constexpr const char* kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr const char* kReplyModel = "SYSTEM.KXSC.REPLY.QUEUE";
constexpr const char* kDynamicName = "KXSC.*";
// The longest command text the command server takes.
constexpr size_t kMaxCommandLength = 32768;
// Replies are at most 10,000 bytes; the buffer leaves room to spare.
constexpr KXLONG kReplyBufferLength = 65536;

enum Exit { kOk = 0, kFailed = 1, kUnusable = 2 };

void copy_name(KXCHAR* field, const std::string& name, char pad) {
  std::memset(field, pad, KX_NAME_LENGTH);
  std::memcpy(field, name.data(), name.size());
}

std::string from_field(const KXCHAR* field) {
  size_t length = 0;
  while (length < KX_NAME_LENGTH && field[length] != '\0') ++length;
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

void put_int(std::string* out, int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) *out += static_cast<char>((u >> (8 * i)) & 0xff);
}

int32_t get_int(const std::vector<char>& data, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) |
            static_cast<unsigned char>(data[offset + static_cast<size_t>(i)]);
  }
  return static_cast<int32_t>(value);
}

// The escape request: a PCF command header (type 1, length 36, version 1,
// command 38, sequence 1, control 1, parameter count 2), integer 1017 = 1,
// string 3014 holding the text padded with blanks to a multiple of 4.
std::string escape_request(std::string text) {
  text.append((4 - text.size() % 4) % 4, ' ');
  const int32_t length = static_cast<int32_t>(text.size());
  std::string data;
  data.reserve(72 + text.size());
  for (int32_t field : {1, 36, 1, 38, 1, 1, 0, 0, 2, 3, 16, 1017, 1, 4,
                        length + 20, 3014, 0, length}) {
    put_int(&data, field);
  }
  return data + text;
}

// One reply read: its completion code, whether it is the last, its lines.
struct Reply {
  int32_t completion_code = 0;
  bool last = false;
  std::vector<std::string> lines;
};

// Walks a reply's parameters, every bound checked; false when malformed.
bool read_reply(const std::vector<char>& data, size_t length, Reply* reply) {
  if (length < 36) return false;
  reply->completion_code = get_int(data, 24);
  reply->last = get_int(data, 20) == 1;
  const int32_t count = get_int(data, 32);
  size_t offset = 36;
  for (int32_t i = 0; i < count; ++i) {
    if (length - offset < 8) return false;
    const int32_t type = get_int(data, offset);
    const int32_t size = get_int(data, offset + 4);
    if (size < 8 || static_cast<size_t>(size) > length - offset) return false;
    if (type == 4) {
      if (size < 20) return false;
      const int32_t n = get_int(data, offset + 16);
      if (n < 0 || n > size - 20) return false;
      reply->lines.emplace_back(&data[offset + 20], static_cast<size_t>(n));
    }
    offset += static_cast<size_t>(size);
  }
  return true;
}

// What a reason code means, for the messages on standard error.
const char* reason_text(KXLONG rc) {
  const char* text = kx::reasons::text(rc);
  return text != nullptr ? text : "see docs/kx-interface.md";
}

void verb_failed(const char* verb, const std::string& what, KXLONG cc,
                 KXLONG rc) {
  std::fprintf(stderr,
               "kxsc: %s %s failed: completion code %d, reason %d (%s).\n",
               verb, what.c_str(), static_cast<int>(cc), static_cast<int>(rc),
               reason_text(rc));
}

// Reasons after which no further command can get through.
bool fatal(KXLONG rc) {
  return rc == KXRC_CONNECTION_BROKEN || rc == KXRC_Q_MGR_QUIESCING ||
         rc == KXRC_HCONN_ERROR || rc == KXRC_HOBJ_ERROR ||
         rc == KXRC_Q_MGR_NOT_AVAILABLE;
}

class Console {
 public:
  Console(const kxsc::Verbs& verbs, KXLONG wait_ms)
      : kx_(verbs), wait_ms_(wait_ms), buffer_(kReplyBufferLength) {}

  // Connects and opens both queues; false (with a message) on failure.
  bool start(const std::string& qmgr) {
    KXCHAR name[KX_NAME_LENGTH];
    copy_name(name, qmgr, ' ');
    KXLONG cc = 0, rc = 0;
    kx_.conn(name, &hconn_, &cc, &rc);
    if (cc == KXCC_FAILED) {
      verb_failed("KXCONN",
                  qmgr.empty() ? std::string("to the default queue manager")
                               : "to queue manager '" + qmgr + "'",
                  cc, rc);
      return false;
    }
    KXOD od = descriptor(kCommandQueue);
    kx_.open(hconn_, &od, KXOO_OUTPUT | KXOO_FAIL_IF_QUIESCING, &command_, &cc,
             &rc);
    if (cc == KXCC_FAILED) {
      verb_failed("KXOPEN", std::string("of ") + kCommandQueue, cc, rc);
      return false;
    }
    od = descriptor(kReplyModel);
    copy_name(od.DynamicQName, kDynamicName, ' ');
    kx_.open(hconn_, &od, KXOO_INPUT_EXCLUSIVE | KXOO_FAIL_IF_QUIESCING,
             &reply_, &cc, &rc);
    if (cc == KXCC_FAILED) {
      verb_failed("KXOPEN", std::string("of ") + kReplyModel, cc, rc);
      return false;
    }
    reply_queue_ = from_field(od.ObjectName);
    return true;
  }

  // Closes the reply queue (which deletes it), the command queue and the
  // connection, whatever state start() left.
  ~Console() {
    KXLONG cc = 0, rc = 0;
    if (reply_ != 0) kx_.close(hconn_, &reply_, KXCO_NONE, &cc, &rc);
    if (command_ != 0) kx_.close(hconn_, &command_, KXCO_NONE, &cc, &rc);
    if (hconn_ != 0) kx_.disc(&hconn_, &cc, &rc);
  }

  // Sends one command and prints its response. Returns true when the
  // command completed with completion code 0. Sets *broken when the
  // connection can carry no further command.
  bool run(const std::string& text, bool* broken) {
    if (text.size() > kMaxCommandLength) {
      std::fprintf(stderr,
                   "kxsc: command of %zu bytes not sent: the longest is %zu "
                   "bytes.\n",
                   text.size(), kMaxCommandLength);
      return false;
    }
    KXBYTE msg_id[KX_MSG_ID_LENGTH];
    if (!send(text, msg_id, broken)) return false;
    bool ok = true;
    for (;;) {
      Reply reply;
      if (!receive(msg_id, &reply, broken)) return false;
      for (const std::string& line : reply.lines) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
      }
      if (reply.completion_code != KXCC_OK) ok = false;
      if (reply.last) break;
    }
    std::fflush(stdout);
    return ok;
  }

 private:
  static KXOD descriptor(const char* queue) {
    KXOD od;
    std::memset(&od, 0, sizeof od);
    std::memcpy(od.Structid, KXOD_STRUC_ID, 4);
    od.Version = KX_RECORD_VERSION_1;
    od.ObjectType = KXOT_QUEUE;
    copy_name(od.ObjectName, queue, ' ');
    return od;
  }

  bool send(const std::string& text, KXBYTE* msg_id, bool* broken) {
    const std::string request = escape_request(text);
    KXMD md;
    std::memset(&md, 0, sizeof md);
    std::memcpy(md.Structid, KXMD_STRUC_ID, 4);
    md.Version = KX_RECORD_VERSION_1;
    md.MsgType = KXMT_REQUEST;
    md.Expiry = KX_EXPIRY_UNLIMITED;
    md.Encoding = KX_ENCODING_NATIVE;
    std::memcpy(md.Format, KX_FORMAT_ADMIN, KX_FORMAT_LENGTH);
    md.Priority = KX_PRIORITY_AS_QUEUE_DEFAULT;
    md.Persistence = KXPER_NOT_PERSISTENT;
    std::memcpy(md.ReplyToQ, reply_queue_.data(), reply_queue_.size());
    KXPMO pmo;
    std::memset(&pmo, 0, sizeof pmo);
    std::memcpy(pmo.Structid, KXPMO_STRUC_ID, 4);
    pmo.Version = KX_RECORD_VERSION_1;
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
    std::memcpy(msg_id, md.MsgId, KX_MSG_ID_LENGTH);
    return true;
  }

  // Gets the next reply to the request `msg_id` (replies to an earlier
  // request that timed out are left on the queue and go with it).
  bool receive(const KXBYTE* msg_id, Reply* reply, bool* broken) {
    KXMD md;
    std::memset(&md, 0, sizeof md);
    std::memcpy(md.Structid, KXMD_STRUC_ID, 4);
    md.Version = KX_RECORD_VERSION_1;
    std::memcpy(md.CorrelId, msg_id, KX_CORREL_ID_LENGTH);
    KXGMO gmo;
    std::memset(&gmo, 0, sizeof gmo);
    std::memcpy(gmo.Structid, KXGMO_STRUC_ID, 4);
    gmo.Version = KX_RECORD_VERSION_1;
    gmo.Options = KXGMO_WAIT | KXGMO_NO_SYNCPOINT | KXGMO_ACCEPT_TRUNCATED_MSG |
                  KXGMO_FAIL_IF_QUIESCING;
    gmo.WaitInterval = wait_ms_;
    KXLONG length = 0, cc = 0, rc = 0;
    kx_.get(hconn_, reply_, &md, &gmo, kReplyBufferLength, buffer_.data(),
            &length, &cc, &rc);
    if (cc != KXCC_OK) {
      if (rc == KXRC_NO_MSG_AVAILABLE) {
        std::fprintf(stderr,
                     "kxsc: no reply from the command server within %d ms "
                     "(is it running?).\n",
                     static_cast<int>(wait_ms_));
      } else {
        verb_failed("KXGET", "from " + reply_queue_, cc, rc);
      }
      *broken = fatal(rc);
      return false;
    }
    if (!read_reply(buffer_, static_cast<size_t>(length), reply)) {
      std::fprintf(stderr,
                   "kxsc: the command server sent a malformed reply "
                   "of %d bytes.\n",
                   static_cast<int>(length));
      return false;
    }
    return true;
  }

  const kxsc::Verbs& kx_;
  KXLONG wait_ms_;
  std::vector<char> buffer_;
  KXLONG hconn_ = 0;
  KXLONG command_ = 0;
  KXLONG reply_ = 0;
  std::string reply_queue_;
};

void usage() {
  std::fprintf(stderr, "usage: kxsc [-c] [-w SECONDS] [QMNAME]\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool client = false;
  long wait_seconds = 30;
  std::string qmgr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-c") {
      client = true;
    } else if (arg == "-w" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      wait_seconds = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || wait_seconds < 1 ||
          wait_seconds > 86400) {
        std::fprintf(stderr, "kxsc: -w takes 1 to 86400 seconds.\n");
        return kUnusable;
      }
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return kOk;
    } else if (!arg.empty() && arg[0] == '-') {
      usage();
      return kUnusable;
    } else if (qmgr.empty() && !arg.empty() && arg.size() <= KX_NAME_LENGTH) {
      qmgr = arg;
    } else {
      usage();
      return kUnusable;
    }
  }

  kxsc::Verbs verbs;
  std::string error;
  if (!kxsc::load_verbs(client, &verbs, &error)) {
    std::fprintf(stderr, "kxsc: %s.\n", error.c_str());
    return kUnusable;
  }
  Console console(verbs, static_cast<KXLONG>(wait_seconds * 1000));
  if (!console.start(qmgr)) return kUnusable;

  int status = kOk;
  std::string command;
  for (;;) {
    const kxsc::ReadResult read = kxsc::read_command(std::cin, &command);
    if (read == kxsc::ReadResult::end) break;
    if (read == kxsc::ReadResult::unfinished) {
      std::fprintf(stderr,
                   "kxsc: the input ends inside a continued command; "
                   "it was not sent.\n");
      status = kFailed;
      break;
    }
    bool broken = false;
    if (!console.run(command, &broken)) status = kFailed;
    if (broken) break;
  }
  return status;
}
