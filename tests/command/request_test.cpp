// The request decoder as a table of malformed requests and the reason each
// must give; the response encoder's bytes.
#include "command/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "requests.h"

namespace kx::command {
namespace {

using pcf::escape_request;
using pcf::put_int32;
using pcf::read_int32;
using testing::request_descriptor;

// Exercises decoding, encoding and the reading of the reply queue name as plain function calls on
// descriptors and strings, with no queue manager behind them. Each table entry is a function that
// edits a valid request in place, and the loop builds a fresh descriptor and request for every
// entry, so entries share no state and their order does not matter. Edits go to fixed byte
// offsets, so they fit only while the base text pads to 12 bytes. Encoded replies are read back
// through testing::read_reply, which checks the structures against the size of the message.
struct Mutation {
  // Streamed into the expectations, because all entries run inside one test and gtest alone would
  // not say which entry failed.
  const char* what;
  // The base request is 84 bytes: a 36-byte header, the integer structure at 36, the string
  // structure at 52 and its text at 72. Most changes overwrite one 4-byte field at an offset
  // inside that layout.
  std::function<void(KXMD*, std::string*)> change;
  int32_t reason;  // 0: still valid
  // Compared with the first seven characters of the error text. Entries with reason 0 leave it
  // empty because the loop does not look at it for them.
  const char* id;
};

// Offsets in the request for "PING QMGR" (text padded to 12 bytes).
const Mutation kMutations[] = {
    {"as sent", [](KXMD*, std::string*) {}, 0, ""},
    {"string structure length not a multiple of 4",
     [](KXMD*, std::string* d) {
       *d = d->substr(0, 72 + 9);
       // The string structure has 20 fixed bytes before its text, so 9 unpadded characters make
       // 29, and 52 + 29 = 81 is just where the cut above ends the message.
       put_int32(d, 56, 29);
       // The text length has to shrink along with the structure: left at 12, the text would reach
       // past the 29 bytes, which is the 3013 case further down.
       put_int32(d, 68, 9);
     },
     0, ""},
    {"padding after the string inside its structure",
     [](KXMD*, std::string* d) { put_int32(d, 68, 9); }, 0, ""},
    {"parameters in the other order",
     [](KXMD*, std::string* d) {
       *d = d->substr(0, 36) + d->substr(52) + d->substr(36, 16);
     },
     0, ""},
    {"format",
     [](KXMD* md, std::string*) { std::memcpy(md->Format, "KXSTR\0\1 ", 8); },
     3001, "KX0301E"},
    {"encoding", [](KXMD* md, std::string*) { md->Encoding = 273; }, 3002,
     "KX0302E"},
    {"encoding of the other byte order",
     [](KXMD* md, std::string*) { md->Encoding = 785; }, 3002, "KX0302E"},
    {"empty message", [](KXMD*, std::string* d) { d->clear(); }, 3003,
     "KX0303E"},
    {"short header", [](KXMD*, std::string* d) { d->resize(35); }, 3003,
     "KX0303E"},
    {"header type", [](KXMD*, std::string* d) { put_int32(d, 0, 2); }, 3004,
     "KX0304E"},
    {"header length", [](KXMD*, std::string* d) { put_int32(d, 4, 40); }, 3005,
     "KX0305E"},
    {"header length 48", [](KXMD*, std::string* d) { put_int32(d, 4, 48); },
     3005, "KX0305E"},
    {"header version", [](KXMD*, std::string* d) { put_int32(d, 8, 3); }, 3006,
     "KX0306E"},
    {"header version 2", [](KXMD*, std::string* d) { put_int32(d, 8, 2); },
     3006, "KX0306E"},
    {"command", [](KXMD*, std::string* d) { put_int32(d, 12, 1); }, 3007,
     "KX0307E"},
    {"control", [](KXMD*, std::string* d) { put_int32(d, 20, 0); }, 3008,
     "KX0308E"},
    {"one parameter", [](KXMD*, std::string* d) { put_int32(d, 32, 1); }, 3009,
     "KX0309E"},
    {"three parameters", [](KXMD*, std::string* d) { put_int32(d, 32, 3); },
     3009, "KX0309E"},
    {"negative parameter count",
     [](KXMD*, std::string* d) { put_int32(d, 32, -1); }, 3009, "KX0309E"},
    {"header only", [](KXMD*, std::string* d) { d->resize(36); }, 3010,
     "KX0310E"},
    {"integer cut short", [](KXMD*, std::string* d) { d->resize(44); }, 3010,
     "KX0310E"},
    {"integer structure length 12",
     [](KXMD*, std::string* d) { put_int32(d, 40, 12); }, 3010, "KX0310E"},
    {"integer structure length 20",
     [](KXMD*, std::string* d) { put_int32(d, 40, 20); }, 3010, "KX0310E"},
    {"integer structure length huge",
     [](KXMD*, std::string* d) { put_int32(d, 40, 0x7fffffff); }, 3010,
     "KX0310E"},
    {"integer structure length negative",
     [](KXMD*, std::string* d) { put_int32(d, 40, -16); }, 3010, "KX0310E"},
    {"string structure length 19",
     [](KXMD*, std::string* d) { put_int32(d, 56, 19); }, 3010, "KX0310E"},
    {"string structure beyond the message",
     [](KXMD*, std::string* d) { put_int32(d, 56, 33); }, 3010, "KX0310E"},
    {"string structure far beyond the message",
     [](KXMD*, std::string* d) { put_int32(d, 56, 999); }, 3010, "KX0310E"},
    {"string cut short", [](KXMD*, std::string* d) { d->resize(60); }, 3010,
     "KX0310E"},
    {"unknown structure type",
     [](KXMD*, std::string* d) { put_int32(d, 36, 20); }, 3011, "KX0311E"},
    {"structure type 5 in place of the integer",
     [](KXMD*, std::string* d) { put_int32(d, 36, 5); }, 3011, "KX0311E"},
    {"string list instead of string",
     [](KXMD*, std::string* d) { put_int32(d, 52, 6); }, 3011, "KX0311E"},
    {"integer parameter id",
     [](KXMD*, std::string* d) { put_int32(d, 44, 1018); }, 3012, "KX0312E"},
    {"string parameter id",
     [](KXMD*, std::string* d) { put_int32(d, 60, 2000); }, 3012, "KX0312E"},
    {"string parameter id 3015",
     [](KXMD*, std::string* d) { put_int32(d, 60, 3015); }, 3012, "KX0312E"},
    {"two integer parameters",
     [](KXMD*, std::string* d) { *d = d->substr(0, 52) + d->substr(36, 16); },
     3012, "KX0312E"},
    {"negative string length",
     [](KXMD*, std::string* d) { put_int32(d, 68, -1); }, 3013, "KX0313E"},
    {"string length beyond its structure",
     [](KXMD*, std::string* d) { put_int32(d, 68, 13); }, 3013, "KX0313E"},
    {"string length beyond the message",
     [](KXMD*, std::string* d) { put_int32(d, 68, 100); }, 3013, "KX0313E"},
    {"bytes after the last parameter",
     [](KXMD*, std::string* d) { d->append("XXXX"); }, 3014, "KX0314E"},
    {"escape type 2", [](KXMD*, std::string* d) { put_int32(d, 48, 2); }, 3015,
     "KX0315E"},
    {"escape type 0", [](KXMD*, std::string* d) { put_int32(d, 48, 0); }, 3015,
     "KX0315E"},
};

// Expectations here are not fatal, so one failing entry does not hide the results of those after
// it.
TEST(RequestDecoder, EveryMalformedRequestGivesItsReason) {
  for (const Mutation& m : kMutations) {
    // Built anew on each pass, since the change writes straight into both the descriptor and the
    // data.
    KXMD md = request_descriptor("R");
    std::string data = escape_request("PING QMGR");
    m.change(&md, &data);
    std::string text;
    const kx::Status error = decode_request(md, data, &text);
    const bool ok = error.ok();
    if (m.reason == 0) {
      EXPECT_TRUE(ok) << m.what << ": " << error.text();
      // Only the first 9 characters are compared, because the accepted entries differ in what
      // follows: the padding blanks count as text where the string length stays 12 and do not
      // where it is set to 9.
      EXPECT_EQ(text.substr(0, 9), "PING QMGR") << m.what;
    } else {
      EXPECT_FALSE(ok) << m.what;
      // The number alone would not catch a wrong message and the id alone would not catch a wrong
      // number, so both are checked.
      EXPECT_EQ(error.reason(), m.reason) << m.what << ": " << error.text();
      EXPECT_EQ(error.text().substr(0, 7), m.id) << m.what;
      // Keeps error texts short whatever the request held, since a text may quote values taken
      // from it.
      EXPECT_LT(error.text().size(), 200u) << m.what;
    }
  }
}

// Padding is part of the text the decoder returns: it neither trims blanks nor adds any, and its
// length limit applies before anything could be trimmed.
TEST(RequestDecoder, TextIsTakenAsSentAndLimited) {
  const KXMD md = request_descriptor("R");
  std::string text;
  ASSERT_TRUE(decode_request(md, escape_request("DIS QMGR"), &text).ok());
  // Eight characters are already a multiple of 4, so the request carries no padding and the text
  // comes back bare.
  EXPECT_EQ(text, "DIS QMGR");
  ASSERT_TRUE(decode_request(md, escape_request("PING QMGR"), &text).ok());
  // Nine characters are padded to 12 by escape_request, and the three blanks are still there after
  // decoding.
  EXPECT_EQ(text, "PING QMGR   ");
  // The limit counts the text as sent, trailing blanks included.
  for (const std::string& long_text :
       {std::string(40000, 'A'), "PING QMGR" + std::string(40000, ' ')}) {
    // The second text would be an ordinary 9-character command if blanks were dropped first; being
    // refused with 3016 shows that they count.
    const kx::Status error =
        decode_request(md, escape_request(long_text), &text);
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(error.reason(), 3016);
  }
}

// Checks the descriptor and every structure of each reply, using three lines that differ in how
// they pad: one whose length is a multiple of 4, an empty one and a short one.
TEST(ResponseEncoder, OneReplyPerLineLaidOutForThePackage) {
  KXMD request = request_descriptor("R");
  for (int i = 0; i < KX_MSG_ID_LENGTH; ++i) {
    // Distinct non-zero bytes, so that a correlation id left at zero, or copied only in part,
    // cannot pass the comparison below.
    request.MsgId[i] = static_cast<KXBYTE>(i + 1);
  }
  Response response;
  response.completion_code = 2;
  response.reason_code = 3101;
  response.lines = {"KX0201E QLOCAL(X) not found.", "", "abc"};
  const auto replies = encode_response(request, response);
  // The empty line counts too: each line gets its own reply, whatever its length.
  ASSERT_EQ(replies.size(), 3u);
  for (size_t i = 0; i < replies.size(); ++i) {
    const KXMD& md = replies[i].descriptor;
    EXPECT_EQ(std::memcmp(md.Structid, "MD  ", 4), 0);
    EXPECT_EQ(md.Version, 1);
    EXPECT_EQ(md.MsgType, KXMT_REPLY);
    EXPECT_EQ(md.Encoding, 546);
    EXPECT_EQ(md.Persistence, KXPER_NOT_PERSISTENT);
    EXPECT_EQ(std::memcmp(md.Format, "KXADMIN ", 8), 0);
    EXPECT_EQ(std::memcmp(md.CorrelId, request.MsgId, 24), 0);
    const testing::Reply r = testing::read_reply(replies[i].data);
    // Fatal, because read_reply returns early on a malformed message and leaves the remaining
    // fields at 0, which would only produce misleading failures below.
    ASSERT_TRUE(r.well_formed);
    EXPECT_EQ(r.type, 2);
    EXPECT_EQ(r.length, 36);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.command, 38);
    // Sequence numbers start at 1, not 0.
    EXPECT_EQ(r.sequence, static_cast<int32_t>(i + 1));
    // Control is 1 on the last reply alone; a reader collecting the response can stop there.
    EXPECT_EQ(r.control, i + 1 == replies.size() ? 1 : 0);
    EXPECT_EQ(r.completion_code, 2);
    EXPECT_EQ(r.reason_code, 3101);
    EXPECT_EQ(r.parameter_count, 2);
    EXPECT_EQ(r.integer_id, 1017);
    EXPECT_EQ(r.integer_value, 1);
    EXPECT_EQ(r.string_id, 3014);
    EXPECT_EQ(r.string_structure_length % 4, 0);
    // The line comes back without its padding, so the string length field must hold the true
    // length while the structure length holds the padded one.
    EXPECT_EQ(r.line, response.lines[i]);
  }
  // The 72 bytes before the text are the header's 36, the integer structure's 16 and the string
  // structure's 20 fixed bytes.
  EXPECT_EQ(replies[0].data.size(), 72u + 28u);    // 28 bytes, no padding
  // Offset 56 is the string structure's length in a reply as well: 20 fixed bytes plus 4 for the
  // padded text.
  EXPECT_EQ(read_int32(replies[2].data, 56), 24);  // "abc" padded to 4
}

// Covers both extremes of a response: one very long line and no lines at all.
TEST(ResponseEncoder, NoReplyExceedsTheLimit) {
  Response response;
  response.lines = {std::string(20000, 'x')};
  const auto replies = encode_response(request_descriptor("R"), response);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_LE(replies[0].data.size(), kMaxReplyLength);
  // Staying under the limit is not enough: the structure lengths must still agree with the size of
  // the message, since read_reply rejects bytes left over after the string.
  EXPECT_TRUE(testing::read_reply(replies[0].data).well_formed);

  response.lines.clear();
  const auto empty = encode_response(request_descriptor("R"), response);
  ASSERT_EQ(empty.size(), 1u);
  // A response without lines still gives one reply marked as the last, so a requester has
  // something to end its wait on.
  EXPECT_EQ(testing::read_reply(empty[0].data).control, 1);
}

TEST(ReplyQueueName, ReadUpToNulWithoutTrailingBlanks) {
  EXPECT_EQ(reply_queue_name(request_descriptor("KXSC.ABC")), "KXSC.ABC");
  EXPECT_EQ(reply_queue_name(request_descriptor("KXSC.ABC   ")), "KXSC.ABC");
  // Blanks fill the whole 48-byte field here, leaving no NUL to stop at, and the name comes out
  // empty rather than as blanks.
  EXPECT_EQ(reply_queue_name(request_descriptor(std::string(48, ' '))), "");
  // request_descriptor copies at most the width of the field, so 48 of the 60 characters arrive
  // with no NUL after them; reading must stop at the field's end.
  EXPECT_EQ(reply_queue_name(request_descriptor(std::string(60, 'Q'))),
            std::string(48, 'Q'));
}

}  // namespace
}  // namespace kx::command
