// QueueObject against a running queue manager. The same suite is built
// twice: linked with the client-connection library and with the
// server-bindings library (see CMakeLists.txt).
#include "queue/queue_object.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "queue/verb_clock.h"
#include "queue_test_support.h"

namespace zeph {
namespace {

using testing::QueueManagerTest;

// The tests drive a QueueObject through its verbs against the queue manager that QueueManagerTest
// starts, then check return values, completion and reason codes, handles, descriptors and time
// slots. Handles build on each other: connect comes before open, and open before put, get, browse,
// inquire or set. open_own_queue gives a test a dynamic queue, on which put_text and get_text then
// move messages with freshly built option structures. Timing tests put their own clocks in place
// through ScopedVerbClocks for the length of a block. The two construction tests issue no verb at
// all.
constexpr char kLocalQueue[] = "SYSTEM.DEFAULT.LOCAL.QUEUE";
constexpr char kModelQueue[] = "SYSTEM.DEFAULT.MODEL.QUEUE";
// One handle opened with these options serves every message test here:
// BrowseNextWalksTheQueueWithoutRemoving needs the browse bit, InquireAndSetCarryOneSelector the
// inquire and set bits.
constexpr KXLONG kOpenAll =
    KXOO_OUTPUT | KXOO_INPUT_SHARED | KXOO_BROWSE | KXOO_INQUIRE | KXOO_SET;

// Looks at raw bytes, so unused name bytes and padding count as well. A size of 0 gives true.
bool all_zero(const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Replaces the whole Options word, so passing KXPMO_SYNCPOINT also takes away the no-syncpoint
// default. With that default a put stands at once, without a commit.
KXPMO put_options(KXLONG options = KXPMO_NO_SYNCPOINT) {
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options = options;
  return pmo;
}

// get_text passes no wait, so its interval is 0 and an empty queue answers with
// KXRC_NO_MSG_AVAILABLE.
KXGMO get_options(KXLONG options = KXGMO_NO_SYNCPOINT, KXLONG wait = 0) {
  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = options;
  gmo.WaitInterval = wait;
  return gmo;
}

// Overwrites the complete descriptor, so a test must set Priority, MsgId or CorrelId after this
// call. A new QueueObject has an all-zero put_descriptor, which is why this runs before the first
// put.
void make_descriptor(KXMD& md) {
  md = KXMD_DEFAULT;
  md.Persistence = KXPER_NOT_PERSISTENT;
}

// Counting clocks: every reading is one tick after the previous, so each
// verb adds exactly 1 to both of its slots, and nothing else moves.
double ticking_ms() {
  // The count runs on from verb to verb, so only differences matter: readings 3 and 4 around a put
  // add 4 - 3 = 1. A third reading inside the same verb would make it 2.
  static double now = 0;
  return now += 1;
}
double ticking_seconds() {
  static double now = 0;
  return now += 1;
}

// A test object connected to the test's queue manager, with a dynamic
// queue of its own open for everything (so tests never share messages).
class QueueObjectTest : public QueueManagerTest {
 protected:
  // Connects `object` and opens a fresh dynamic queue on it.
  void open_own_queue(QueueObject& object, KXLONG options = kOpenAll) {
    // ASSERT macros need a function that returns void, and a failure leaves only this helper, not
    // the test that called it.
    ASSERT_EQ(object.connect(qmgr_name()), 0);
    KXOD od = object.object_descriptor;
    // Copies 26 characters without the NUL, since the name field has a fixed length.
    memcpy(od.ObjectName, kModelQueue, sizeof kModelQueue - 1);
    // The queue manager replaces the asterisk with characters of its own, so the new queue's name
    // begins with "QTEST.".
    memcpy(od.DynamicQName, "QTEST.*", 7);
    ASSERT_EQ(object.open_with_descriptor(od, options), 0);
    // This must follow the open: until then ObjectName still holds the name of the model queue.
    memcpy(own_queue_, od.ObjectName, KX_NAME_LENGTH);
  }
  void put_text(QueueObject& object, const std::string& text,
                KXLONG options = KXPMO_NO_SYNCPOINT) {
    make_descriptor(object.put_descriptor);
    KXPMO pmo = put_options(options);
    // The message is exactly text.size() bytes long; the terminating NUL is not sent.
    ASSERT_EQ(object.put(pmo, static_cast<KXLONG>(text.size()), text.data()),
              0);
  }
  // Gets one message with `get`; "" and the reason code in *reason.
  std::string get_text(QueueObject& object, KXLONG* reason,
                       KXLONG options = KXGMO_NO_SYNCPOINT) {
    KXGMO gmo = get_options(options);
    char buffer[256] = {};
    KXLONG length = 0;
    *reason = object.get(gmo, sizeof buffer, buffer, &length);
    // An empty message also gives "", so a caller has to look at *reason to tell it from a failed
    // get.
    return *reason == 0 ? std::string(buffer, static_cast<size_t>(length))
                        : std::string();
  }
  char own_queue_[kNameBufferSize] = {};
};

// Both constructors are held to one list of defaults; only the connection handle differs, 0 or the
// 4711 passed in.
TEST(QueueObjectConstruction, NewObjectsHoldOnlyTheirDefaults) {
  struct Case {
    const char* name;
    QueueObject object;
    KXLONG handle;
  };
  Case cases[] = {{"default", QueueObject(), 0},
                  {"with a handle", QueueObject(4711), 4711}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueueObject& o = c.object;
    EXPECT_TRUE(all_zero(o.qmgr_name, sizeof o.qmgr_name));
    EXPECT_TRUE(all_zero(o.queue_name, sizeof o.queue_name));
    EXPECT_EQ(o.connection_handle, c.handle);
    EXPECT_EQ(o.object_handle, 0);
    EXPECT_EQ(o.completion_code, 0);
    EXPECT_EQ(o.reason_code, 0);
    EXPECT_EQ(o.previous_completion_code, 0);
    EXPECT_EQ(o.previous_reason_code, 0);
    // The object descriptor starts from KXOD_DEFAULT, while the three message descriptors start as
    // zero bytes and not as KXMD_DEFAULT.
    const KXOD od = KXOD_DEFAULT;
    EXPECT_EQ(memcmp(&o.object_descriptor, &od, sizeof od), 0);
    EXPECT_TRUE(all_zero(&o.put_descriptor, sizeof o.put_descriptor));
    EXPECT_TRUE(all_zero(&o.browse_descriptor, sizeof o.browse_descriptor));
    EXPECT_TRUE(all_zero(&o.get_descriptor, sizeof o.get_descriptor));
    for (int slot = 0; slot < kVerbSlotCount; ++slot) {
      EXPECT_EQ(o.elapsed_seconds[slot], 0.0);
      EXPECT_EQ(o.elapsed_clock[slot], 0.0);
    }
  }
}

// With both handles 0 there is nothing to close or disconnect. The byte image taken beforehand
// would show a change in any field, time slots included.
TEST(QueueObjectConstruction, TeardownOfANewObjectIssuesNothing) {
  QueueObject object;
  unsigned char before[sizeof object];
  memcpy(before, &object, sizeof object);
  object.teardown();
  EXPECT_EQ(memcmp(before, &object, sizeof object), 0);
}

// Three verbs run in a row: a good connect, a failing open, a good open. Each moves the current
// pair of codes to the previous pair before storing its own, so the failure is current after the
// second verb and previous after the third.
TEST_F(QueueObjectTest, PreviousCodesHoldTheVerbBefore) {
  QueueObject object;
  ASSERT_EQ(object.connect(qmgr_name()), 0);
  EXPECT_EQ(object.open("NO.SUCH.QUEUE", KXOO_OUTPUT),
            KXRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(object.previous_completion_code, 0);
  EXPECT_EQ(object.previous_reason_code, 0);
  EXPECT_EQ(object.completion_code, KXCC_FAILED);
  EXPECT_EQ(object.reason_code, KXRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(object.open(kLocalQueue, KXOO_OUTPUT), 0);
  EXPECT_EQ(object.previous_completion_code, KXCC_FAILED);
  EXPECT_EQ(object.previous_reason_code, KXRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(object.completion_code, 0);
  EXPECT_EQ(object.reason_code, 0);
  object.teardown();
}

TEST_F(QueueObjectTest, ConnectRecordsTheCallingThread) {
  QueueObject object;
  ASSERT_EQ(object.connect(qmgr_name()), 0);
  EXPECT_EQ(object.thread_id, static_cast<uint32_t>(gettid()));
  object.teardown();
}

// The connect is made by a second object, so that `object` itself issues just open, put and close.
// Their slots must read 1.0 and the others 0.0.
TEST_F(QueueObjectTest, OnlyTheSlotsOfTheVerbsUsedGrow) {
  QueueObject connection;
  ASSERT_EQ(connection.connect(qmgr_name()), 0);
  QueueObject object(connection.connection_handle);
  {
    // The block bounds the life of the counting clocks, so the three verbs to be measured must lie
    // inside it.
    ScopedVerbClocks ticking({&ticking_ms, &ticking_seconds});
    EXPECT_EQ(object.open(kLocalQueue, KXOO_OUTPUT), 0);
    make_descriptor(object.put_descriptor);
    KXPMO pmo = put_options();
    EXPECT_EQ(object.put(pmo, 3, "abc"), 0);
    // Only a close: a teardown would also end the connection that belongs to `connection`.
    EXPECT_EQ(object.close(KXCO_NONE), 0);
  }
  for (int slot = 0; slot < kVerbSlotCount; ++slot) {
    const bool used =
        slot == kSlotOpen || slot == kSlotPut || slot == kSlotClose;
    EXPECT_EQ(object.elapsed_clock[slot], used ? 1.0 : 0.0) << slot;
    EXPECT_EQ(object.elapsed_seconds[slot], used ? 1.0 : 0.0) << slot;
  }
  connection.teardown();
}

// Calendar readings 100 then 101 around a verb, milliseconds unchanged.
double frozen_ms() { return 5000.0; }
double second_boundary() {
  static int reading = 0;
  // Readings 0, 1, 2, 3 give 100, 101, 100, 101, so the pairs stay in step only while a verb reads
  // the clock an even number of times.
  return (reading++ % 2 == 0) ? 100.0 : 101.0;
}

// The two slots come from separate clocks: the calendar gives 101 - 100 = 1 while the milliseconds
// give 5000 - 5000 = 0. However short a verb is, it can count as a full second in elapsed_seconds.
TEST_F(QueueObjectTest, AVerbAcrossACalendarSecondAddsOneSecond) {
  QueueObject object;
  {
    ScopedVerbClocks boundary({&frozen_ms, &second_boundary});
    ASSERT_EQ(object.connect(qmgr_name()), 0);
  }
  EXPECT_EQ(object.elapsed_seconds[kSlotConnect], 1.0);
  EXPECT_EQ(object.elapsed_clock[kSlotConnect], 0.0);
  object.teardown();
}

TEST_F(QueueObjectTest, CloseAndDisconnectZeroTheirHandlesWhenTheyFail) {
  QueueObject object;
  ASSERT_EQ(object.connect(qmgr_name()), 0);
  // The failing disconnect below zeroes the field, so without this copy the real connection could
  // not be ended.
  const KXLONG good_connection = object.connection_handle;
  object.object_handle = 987654;  // never opened
  EXPECT_NE(object.close(KXCO_NONE), 0);
  EXPECT_EQ(object.completion_code, KXCC_FAILED);
  EXPECT_EQ(object.object_handle, 0);

  object.connection_handle = 123456;  // not a connection
  EXPECT_NE(object.disconnect(), 0);
  EXPECT_EQ(object.completion_code, KXCC_FAILED);
  EXPECT_EQ(object.connection_handle, 0);

  object.connection_handle = good_connection;
  EXPECT_EQ(object.disconnect(), 0);
}

// The codes reveal the order. The close fails and the disconnect succeeds, so the failure must end
// up in the previous pair; the other order would leave it in the current one. A failed close also
// must not keep teardown from disconnecting.
TEST_F(QueueObjectTest, TeardownClosesThenDisconnectsAndKeepsTheLastCodes) {
  QueueObject object;
  ASSERT_EQ(object.connect(qmgr_name()), 0);
  ASSERT_EQ(object.open(kLocalQueue, KXOO_OUTPUT), 0);
  const KXLONG real_object = object.object_handle;
  // The wrong handle must not be 0, or teardown would have nothing to close.
  object.object_handle = real_object + 1000;  // the close will fail
  object.teardown();
  EXPECT_EQ(object.object_handle, 0);
  EXPECT_EQ(object.connection_handle, 0);
  // The disconnect came last: its codes stand, the close's before them.
  EXPECT_EQ(object.completion_code, 0);
  EXPECT_EQ(object.reason_code, 0);
  EXPECT_EQ(object.previous_completion_code, KXCC_FAILED);
  EXPECT_NE(object.previous_reason_code, 0);
}

// Teardown makes no difference between a connection the object made and one it was given, so the
// owner's next open finds its connection gone.
TEST_F(QueueObjectTest, TeardownOfASharingObjectEndsTheSharedConnection) {
  QueueObject owner;
  ASSERT_EQ(owner.connect(qmgr_name()), 0);
  QueueObject sharer(owner.connection_handle);
  ASSERT_EQ(sharer.open(kLocalQueue, KXOO_OUTPUT), 0);
  sharer.teardown();
  EXPECT_EQ(sharer.completion_code, 0);
  EXPECT_EQ(owner.open(kLocalQueue, KXOO_OUTPUT), KXRC_HCONN_ERROR);
  // The sharer's teardown zeroed only its own field; this one still holds the number of the ended
  // connection.
  owner.connection_handle = 0;
}

TEST_F(QueueObjectTest, NamesOver48CharactersKeepTheirFirst48) {
  const std::string long_name(60, 'Q');
  QueueObject object;
  // The result is not checked, because the name must be stored even though the connect fails.
  object.connect(long_name.c_str());  // no such queue manager
  EXPECT_EQ(std::string(object.qmgr_name), long_name.substr(0, 48));
  EXPECT_EQ(object.qmgr_name[48], '\0');
  object.teardown();

  ASSERT_EQ(object.connect(qmgr_name()), 0);
  EXPECT_EQ(object.open(long_name.c_str(), KXOO_OUTPUT),
            KXRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(std::string(object.queue_name), long_name.substr(0, 48));
  EXPECT_EQ(object.queue_name[48], '\0');
  // A 48-character name fills this field with no room for a NUL, so the length is given
  // explicitly.
  EXPECT_EQ(std::string(object.object_descriptor.ObjectName, 48),
            long_name.substr(0, 48));
  object.teardown();
}

// The descriptor goes in with the model's name and comes back with the generated one, equal to the
// object's own copy byte for byte. queue_name stays empty, since this kind of open does not fill
// it.
TEST_F(QueueObjectTest, OpenWithDescriptorHandsBackTheDescriptor) {
  QueueObject object;
  ASSERT_EQ(object.connect(qmgr_name()), 0);
  KXOD od = object.object_descriptor;
  memcpy(od.ObjectName, kModelQueue, sizeof kModelQueue - 1);
  memcpy(od.DynamicQName, "QTEST.*", 7);
  ASSERT_EQ(object.open_with_descriptor(od, KXOO_INPUT_EXCLUSIVE), 0);
  EXPECT_EQ(std::string(od.ObjectName, 6), "QTEST.");
  EXPECT_NE(std::string(od.ObjectName), kModelQueue);
  EXPECT_EQ(memcmp(&od, &object.object_descriptor, sizeof od), 0);
  EXPECT_TRUE(all_zero(object.queue_name, sizeof object.queue_name));
  EXPECT_EQ(object.close(KXCO_NONE), 0);

  // A failed open copies back too: the caller's copy is the object's.
  KXOD bad = object.object_descriptor;
  // The field still holds the generated name, whose tail could otherwise remain behind the 13
  // characters copied next.
  memset(bad.ObjectName, 0, sizeof bad.ObjectName);
  memcpy(bad.ObjectName, "NO.SUCH.QUEUE", 13);
  EXPECT_EQ(object.open_with_descriptor(bad, KXOO_OUTPUT),
            KXRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(memcmp(&bad, &object.object_descriptor, sizeof bad), 0);
  object.teardown();
}

// Only the identifier may change on the way: priority 7 and the 0xCD correlation bytes must arrive
// as they were set.
TEST_F(QueueObjectTest, PutEmptySendsNoDataAndANewMessageId) {
  QueueObject object;
  open_own_queue(object);
  make_descriptor(object.put_descriptor);
  object.put_descriptor.Priority = 7;
  memset(object.put_descriptor.MsgId, 0xAB, KX_MSG_ID_LENGTH);
  memset(object.put_descriptor.CorrelId, 0xCD, KX_CORREL_ID_LENGTH);
  KXPMO pmo = put_options();
  ASSERT_EQ(object.put_empty(pmo), 0);
  // The queue manager wrote the identifier it assigned.
  KXBYTE assigned[KX_MSG_ID_LENGTH];
  memcpy(assigned, object.put_descriptor.MsgId, sizeof assigned);
  EXPECT_FALSE(all_zero(assigned, sizeof assigned));
  // The whole identifier, not one byte: an assigned id may start with any
  // byte, 0xAB included.
  KXBYTE stale[KX_MSG_ID_LENGTH];
  memset(stale, 0xAB, sizeof stale);
  EXPECT_NE(memcmp(assigned, stale, sizeof assigned), 0);

  // Starting from -1 makes sure that the 0 checked later was written by the get.
  KXLONG reason = -1;
  EXPECT_EQ(get_text(object, &reason), "");
  ASSERT_EQ(reason, 0);
  EXPECT_EQ(memcmp(object.get_descriptor.MsgId, assigned, sizeof assigned), 0);
  EXPECT_EQ(object.get_descriptor.Priority, 7);
  EXPECT_EQ(object.get_descriptor.CorrelId[0], 0xCD);
  object.teardown();
}

TEST_F(QueueObjectTest, PutEmptyWithMsgIdSendsThatIdentifier) {
  QueueObject object;
  open_own_queue(object);
  make_descriptor(object.put_descriptor);
  KXBYTE id[KX_MSG_ID_LENGTH];
  // Bytes 1, 2, 3 and so on differ from their neighbours, so a shifted or shortened copy would not
  // compare equal.
  for (int i = 0; i < KX_MSG_ID_LENGTH; ++i) id[i] = static_cast<KXBYTE>(i + 1);
  KXPMO pmo = put_options();
  ASSERT_EQ(object.put_empty_with_msgid(pmo, id), 0);
  KXLONG reason = -1;
  get_text(object, &reason);
  ASSERT_EQ(reason, 0);
  EXPECT_EQ(memcmp(object.get_descriptor.MsgId, id, sizeof id), 0);
  object.teardown();
}

TEST_F(QueueObjectTest, GetResetsItsDescriptorBeforeEachCall) {
  QueueObject object;
  open_own_queue(object);
  for (KXBYTE correl : {KXBYTE{1}, KXBYTE{2}}) {
    // The reset has to come before CorrelId is set, or it would wipe the mark that tells the two
    // messages apart.
    make_descriptor(object.put_descriptor);
    object.put_descriptor.CorrelId[0] = correl;
    KXPMO pmo = put_options();
    ASSERT_EQ(object.put(pmo, 1, "m"), 0);
  }
  KXLONG reason = -1;
  get_text(object, &reason);
  ASSERT_EQ(reason, 0);
  EXPECT_EQ(object.get_descriptor.CorrelId[0], 1);
  // Left in place, CorrelId 1 would match nothing more; the reset lets the
  // second get take the next message.
  get_text(object, &reason);
  ASSERT_EQ(reason, 0);
  EXPECT_EQ(object.get_descriptor.CorrelId[0], 2);
  // Both messages have been taken, so the third get must find the queue empty.
  get_text(object, &reason);
  EXPECT_EQ(reason, KXRC_NO_MSG_AVAILABLE);
  object.teardown();
}

TEST_F(QueueObjectTest, BrowseNextWalksTheQueueWithoutRemoving) {
  QueueObject object;
  open_own_queue(object);
  put_text(object, "one");
  put_text(object, "two");
  char buffer[16];
  KXLONG length = 0;
  std::string seen;
  for (int i = 0; i < 2; ++i) {
    memset(buffer, 0, sizeof buffer);
    ASSERT_EQ(object.browse_next(sizeof buffer, buffer, &length), 0);
    seen += std::string(buffer, static_cast<size_t>(length)) + " ";
  }
  EXPECT_EQ(seen, "one two ");
  EXPECT_EQ(object.browse_options.Options, kBrowseNextOptions);
  EXPECT_EQ(object.browse_options.WaitInterval, KX_WAIT_UNLIMITED);
  // No wait bit: the end of the queue is reported at once.
  EXPECT_EQ(object.browse_next(sizeof buffer, buffer, &length),
            KXRC_NO_MSG_AVAILABLE);
  KXLONG reason = -1;
  // The first message is still there after three browses, so browsing removed nothing.
  EXPECT_EQ(get_text(object, &reason), "one");
  object.teardown();
}

TEST_F(QueueObjectTest, InquireAndSetCarryOneSelector) {
  QueueObject object;
  open_own_queue(object);
  put_text(object, "x");
  KXLONG depth = -1;
  // The single message from put_text makes the depth 1.
  ASSERT_EQ(object.inquire(1, KXIA_CURRENT_Q_DEPTH, 1, &depth, 0, nullptr), 0);
  EXPECT_EQ(depth, 1);

  KXLONG inhibited = KXQA_PUT_INHIBITED;
  ASSERT_EQ(object.set(1, KXIA_INHIBIT_PUT, 1, &inhibited, 0, nullptr), 0);
  KXPMO pmo = put_options();
  // The attribute takes effect on the handle that is already open. Allowing puts again and
  // repeating the same put shows that nothing else refused it.
  EXPECT_EQ(object.put(pmo, 1, "y"), KXRC_PUT_INHIBITED);
  KXLONG allowed = KXQA_PUT_ALLOWED;
  ASSERT_EQ(object.set(1, KXIA_INHIBIT_PUT, 1, &allowed, 0, nullptr), 0);
  EXPECT_EQ(object.put(pmo, 1, "y"), 0);

  // Two selectors cannot come from one: refused without reading past it.
  KXLONG values[2] = {};
  EXPECT_EQ(object.inquire(2, KXIA_CURRENT_Q_DEPTH, 2, values, 0, nullptr),
            KXRC_SELECTOR_COUNT_ERROR);
  EXPECT_EQ(object.completion_code, KXCC_FAILED);
  EXPECT_EQ(object.set(2, KXIA_INHIBIT_PUT, 2, values, 0, nullptr),
            KXRC_SELECTOR_COUNT_ERROR);
  object.teardown();
}

// Three units of work: a put undone, a put committed, and a get undone.
TEST_F(QueueObjectTest, CommitAndBackoutEndUnitsOfWork) {
  QueueObject object;
  open_own_queue(object);
  KXLONG reason = -1;

  put_text(object, "undone", KXPMO_SYNCPOINT);
  EXPECT_EQ(object.backout(), 0);
  get_text(object, &reason);
  EXPECT_EQ(reason, KXRC_NO_MSG_AVAILABLE);

  put_text(object, "kept", KXPMO_SYNCPOINT);
  EXPECT_EQ(object.commit(), 0);
  EXPECT_EQ(get_text(object, &reason, KXGMO_SYNCPOINT), "kept");
  EXPECT_EQ(object.backout(), 0);  // the get is undone: the message is back
  // This get runs outside a unit of work and takes the message for good. Its BackoutCount of 1
  // stands for the one get that was undone.
  EXPECT_EQ(get_text(object, &reason), "kept");
  EXPECT_EQ(object.get_descriptor.BackoutCount, 1);
  object.teardown();
}

}  // namespace
}  // namespace zeph
