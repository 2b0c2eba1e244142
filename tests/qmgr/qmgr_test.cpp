// The queue manager beyond the verbs: peers that send bad frames, kxqm's
// answers to misuse, and the interface the command server works through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command/admin.h"
#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"
#include "qmgr/core.h"
#include "qmgr/session.h"
#include "qmgr/store.h"
#include "qmgr_log.h"
#include "security/principal.h"
#include "wire/wire.h"

namespace kx::test {
namespace {

// ------------------------------------------------------------ bad peers

int connect_raw(const QueueManagerFixture& qm) {
  // The descriptor is a plain socket that the caller closes itself. A failed connect comes back as
  // -1 for the caller to assert on, since an ASSERT cannot be used in a function that returns a
  // value.
  int fd = qm.connect_bindings();
  if (fd < 0) return -1;
  // A queue manager that fails to hang up makes the test fail, not hang.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Builds the 16 bytes in front of a payload: the magic, then version and opcode in two bytes each,
// then length and sequence number in four each, copied in this machine's byte order. The length is
// whatever the caller states and is not checked against what follows, so header(1, 1, 500) + "abc"
// announces 500 bytes and carries three.
std::string header(uint16_t version, uint16_t opcode, uint32_t length,
                   uint32_t seq = 1) {
  std::string h = "KXW1";
  h.append(reinterpret_cast<const char*>(&version), 2);
  h.append(reinterpret_cast<const char*>(&opcode), 2);
  h.append(reinterpret_cast<const char*>(&length), 4);
  h.append(reinterpret_cast<const char*>(&seq), 4);
  return h;
}

// A complete connect frame with sequence number 1. Rows that need to get past the connect put it
// first and number their own frame 2, so that the connect itself gives no reason to hang up.
std::string valid_conn(const std::string& name) {
  wire::ConnRequest req;
  set_field(req.qmgr_name, 48, name);
  req.program = "qmgr_test";
  return wire::encode(1, req);
}

// `what` does three jobs: it becomes the test's name, it labels failures, and the test body
// compares it to decide on the half close. `bytes` is a function because a valid connect must
// carry the name of a queue manager that does not exist yet when the tests are registered.
struct BadPeer {
  const char* what;
  std::function<std::string(const std::string& qmgr)> bytes;
};

// The table is built on the first call, whichever caller that is: the range of parameters, the
// naming of the tests or a test body. All three go by index, so they must see the same rows in the
// same order.
const std::vector<BadPeer>& bad_peers() {
  static const std::vector<BadPeer> peers = {
      {"bad magic", [](const std::string&) { return std::string(32, 'x'); }},
      {"unknown version", [](const std::string&) { return header(9, 1, 0); }},
      {"unknown opcode", [](const std::string&) { return header(1, 77, 0); }},
      {"oversized frame",
       [](const std::string&) { return header(1, 1, 0xFFFFFFFFu); }},
      {"reply opcode from a client",
       [](const std::string&) { return header(1, 0x8001, 0); }},
      {"connect with a short payload",
       [](const std::string&) { return header(1, 1, 10) + "0123456789"; }},
      {"open before connect",
       [](const std::string&) {
         // The frame itself is well formed. Only its place is wrong, as no connect came before it.
         wire::OpenRequest req;
         req.od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
         return wire::encode(1, req);
       }},
      {"second connect",
       [](const std::string& q) { return valid_conn(q) + valid_conn(q); }},
      {"put whose data length passes the payload",
       [](const std::string& q) {
         wire::PutRequest req;
         req.md = make_md();
         req.pmo = make_pmo();
         req.data = "abcd";
         std::string frame = wire::encode(2, req);
         // Claim 1000 data bytes where there are 4.
         int32_t claimed = 1000;
         // The data is the last thing in the frame and its four-byte length stands right before
         // it, so with "abcd" the length begins eight bytes from the end. Data of another size
         // needs another offset here, or the patch lands in the wrong field.
         std::memcpy(&frame[frame.size() - 8], &claimed, 4);
         return valid_conn(q) + frame;
       }},
      {"frame cut short",
       [](const std::string&) { return header(1, 1, 500) + "abc"; }},
      {"version-2 get in a version-1 frame",
       [](const std::string& q) {
         // Encoded as usual and then restamped, so that the version in the header is the one thing
         // that disagrees with the request.
         wire::GetAheadRequest req;
         req.get.md = make_md();
         req.get.gmo = make_gmo();
         std::string frame = wire::encode(2, req);
         wire::set_frame_version(&frame, 1);
         return valid_conn(q) + frame;
       }},
      {"settle of a handle that is not open",
       [](const std::string& q) {
         // This connection has opened nothing, so no handle value can be valid on it. The number
         // itself does not matter.
         wire::SettleRequest req;
         req.hobj = 12345;
         req.taken = 1;
         return valid_conn(q) + wire::encode(2, req);
       }},
  };
  return peers;
}

// The parameter is an index into bad_peers(). All rows share one queue manager, so each row that
// runs after another also shows that the queue manager got over the earlier bad peers.
class BadFrames : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() { qm_ = new QueueManagerFixture(); }
  static void TearDownTestSuite() {
    delete qm_;
    // Cleared because the suite may be set up again in the same process, as with --gtest_repeat,
    // and must not find a dangling pointer.
    qm_ = nullptr;
  }
  static QueueManagerFixture* qm_;
};
QueueManagerFixture* BadFrames::qm_ = nullptr;

TEST_P(BadFrames, PeerIsDisconnectedAndOthersAreServed) {
  const BadPeer& peer = bad_peers()[GetParam()];
  // A well-behaved connection made before, and kept over, the bad one.
  KXLONG h = 0;
  ASSERT_EQ(conn(qm_->name_field(), &h), ok());

  int fd = connect_raw(*qm_);
  ASSERT_GE(fd, 0);
  std::string bytes = peer.bytes(qm_->name());
  // With MSG_NOSIGNAL, a queue manager that hangs up early makes send fail with EPIPE, which this
  // assertion reports. Without it, SIGPIPE would kill the whole test program.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  // The text must match the row's `what` exactly. Without the half close the queue manager could
  // go on waiting for the other 497 of the 500 announced bytes, and recv below would run into its
  // 30 second timeout.
  if (std::string(peer.what) == "frame cut short") {
    ::shutdown(fd, SHUT_WR);  // the rest never comes
  }
  // Read replies to any valid frames until the queue manager hangs up.
  char buf[4096];
  ssize_t n;
  // Ends with 0 on an orderly close and with -1 on an error. The receive timeout is also a -1,
  // with EAGAIN in errno, so a peer that is never hung up on fails the check below. errno means
  // something only in the -1 case, which is why n == 0 is tested first.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  // Hung up: an orderly close, or a reset when bytes were left unread.
  EXPECT_TRUE(n == 0 || errno == ECONNRESET)
      << peer.what << ": " << std::strerror(errno);
  ::close(fd);

  // Both sides of "others are served": the connection from before the bad frame can still open a
  // queue, and a new one is still accepted.
  KXLONG o = 0;
  KXOD od = make_od("SYSTEM.DEFAULT.LOCAL.QUEUE");
  EXPECT_EQ(open(h, &od, KXOO_OUTPUT, &o), ok()) << peer.what;
  EXPECT_EQ(disc(&h), ok());
  KXLONG fresh = 0;
  EXPECT_EQ(conn(qm_->name_field(), &fresh), ok()) << peer.what;
  disc(&fresh);
}

// The range leaves out its end, so the indexes run from 0 to size() - 1.
INSTANTIATE_TEST_SUITE_P(
    AllPeers, BadFrames, ::testing::Range<size_t>(0, bad_peers().size()),
    [](const ::testing::TestParamInfo<size_t>& row) {
      std::string name;
      for (char c : std::string(bad_peers()[row.param].what)) {
        // gtest takes only letters, digits and underscores in these names, so "version-2 get in a
        // version-1 frame" becomes version_2_get_in_a_version_1_frame. Names must also be unique:
        // two rows differing only in punctuation would clash. The cast is needed because isalnum
        // is undefined for negative char values.
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(BadFrameLog, EachKindOfBadFrameIsLogged) {
  // A queue manager of its own, so that lines logged for the rows of BadFrames cannot satisfy the
  // searches below.
  QueueManagerFixture qm;
  struct Row {
    std::string bytes;
    bool close_early;  // shut down our side after sending
    const char* logged;
  };
  // The first three rows break the framing. The last is a whole frame, ten bytes announced and ten
  // sent, whose payload does not decode as a connect.
  const Row rows[] = {
      {std::string(32, 'j'), false, "malformed frame header; disconnected"},
      {header(1, 1, 0xFFFFFFFFu), false, "oversized frame; disconnected"},
      {header(1, 1, 500) + "abc", true, "truncated frame"},
      {header(1, 1, 10) + "0123456789", false, "malformed request"},
  };
  for (const Row& row : rows) {
    int fd = connect_raw(qm);
    ASSERT_GE(fd, 0);
    ::send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL);
    if (row.close_early) ::shutdown(fd, SHUT_WR);
    char c;
    // No row holds a valid request, so no reply is due. A single byte received would make n 1 and
    // fail the check.
    ssize_t n = ::recv(fd, &c, 1, 0);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    ::close(fd);
  }
  // Each line is written before its connection is closed.
  std::ifstream log(qmgr_log_path(qm.home(), qm.name()));
  std::stringstream text;
  text << log.rdbuf();
  for (const Row& row : rows) {
    EXPECT_NE(text.str().find(row.logged), std::string::npos)
        << row.logged << "\n"
        << text.str();
  }
}

// ------------------------------------------------------------ kxqm

TEST(Kxqm, MisuseGivesAClearMessageAndExitCode) {
  QueueManagerFixture qm;  // QM1, running
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* message;  // part of what kxqm prints
  };
  // The exit status tells the kinds of failure apart: 2 for wrong usage or a bad option value, 3
  // for an invalid name, 4 for a queue manager that does not exist, 5 for one that already does, 6
  // for one that is running. The 49 letter name is one longer than the 48 byte name field. Many
  // rows need QM1 to exist and run, so no row may succeed in stopping or deleting it.
  const std::vector<Row> rows = {
      {{}, 2, "usage"},
      {{"frobnicate"}, 2, "usage"},
      {{"create"}, 2, "usage"},
      {{"create", "bad/name"}, 3, "invalid queue manager name"},
      {{"create", std::string(49, 'Q')}, 3, "invalid queue manager name"},
      {{"create", "QM1"}, 5, "already exists"},
      {{"create", "QM2", "--bogus"}, 2, "usage"},
      {{"start", "NOPE"}, 4, "does not exist"},
      {{"start", "bad/name"}, 3, "invalid queue manager name"},
      {{"start", "QM1", "--port", "0"}, 6, "already running"},
      {{"start", "QM1", "--port", "abc"}, 2, "invalid port"},
      {{"start", "QM1", "--listen", "nocolon"}, 2, "invalid address"},
      {{"start", "QM1", "--port", "1", "--listen", "h:1"}, 2, "usage"},
      {{"stop", "NOPE"}, 4, "does not exist"},
      {{"stop", "QM1", "--now"}, 2, "usage"},
      {{"delete", "QM1"}, 6, "is running"},
      {{"delete", "NOPE"}, 4, "does not exist"},
      {{"list", "extra"}, 2, "usage"},
  };
  for (const Row& row : rows) {
    std::string out;
    std::string joined;
    for (const auto& a : row.args) joined += a + " ";
    EXPECT_EQ(qm.kxqm(row.args, &out), row.status) << joined << out;
    EXPECT_NE(out.find(row.message), std::string::npos) << joined << out;
  }

  // After all the misuse QM1 is still running on the port it had.
  std::string out;
  ASSERT_EQ(qm.kxqm({"list"}, &out), 0);
  EXPECT_NE(out.find("QM1 running port " + std::to_string(qm.port())),
            std::string::npos)
      << out;
  ASSERT_EQ(qm.kxqm({"stop", "QM1"}, &out), 0) << out;
  // Stopping a stopped queue manager gives 7, not the 4 of one that does not exist. The start
  // after the delete below gives 4, as by then the name is gone.
  EXPECT_EQ(qm.kxqm({"stop", "QM1"}, &out), 7);
  EXPECT_NE(out.find("is not running"), std::string::npos) << out;
  ASSERT_EQ(qm.kxqm({"list"}, &out), 0);
  EXPECT_NE(out.find("QM1 stopped"), std::string::npos) << out;
  ASSERT_EQ(qm.kxqm({"delete", "QM1"}, &out), 0) << out;
  EXPECT_EQ(qm.kxqm({"start", "QM1"}, &out), 4);
  EXPECT_FALSE(std::filesystem::exists(qm.home() + "/qmgrs/QM1"));
}

TEST(Kxqm, ForegroundRunsUntilInterrupted) {
  QueueManagerFixture qm;
  // Frees the name for the child, which serves the same queue manager from the same home
  // directory.
  ASSERT_TRUE(qm.stop());
  // kxqm start --foreground in a child of ours, its output on a pipe.
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on descriptor 1
  // does not carry the flag, so standard output alone stays connected.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // argv and envp want writable char pointers, so the strings live in named variables that outlast
  // the spawn.
  std::string path = kxqm_path();
  std::string name = qm.name();
  std::string home = "KX_HOME=" + qm.home();
  char* argv[] = {path.data(),
                  const_cast<char*>("start"),
                  name.data(),
                  const_cast<char*>("--port"),
                  const_cast<char*>("0"),
                  const_cast<char*>("--foreground"),
                  nullptr};
  // The child gets this one variable and inherits nothing else from the test's environment.
  char* envp[] = {home.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), &actions, nullptr, argv, envp),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Our write end is closed by now, so if the child dies without printing a line, read returns 0
  // and the loop ends. The newline also serves as the signal that connecting can begin.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  EXPECT_NE(line.find("started, port"), std::string::npos) << line;
  KXLONG h = 0;
  EXPECT_EQ(conn(qm.name_field(), &h), ok());
  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // SIGINT has to lead to a normal exit with status 0. A child killed by the signal itself would
  // make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The connection was open across the shutdown, so its next call finds it broken.
  EXPECT_EQ(disc(&h), failed(KXRC_CONNECTION_BROKEN));
  ::close(out[0]);
}

TEST(Kxqm, DirectoryAndSocketAreOwnerOnly) {
  QueueManagerFixture qm;
  namespace fs = std::filesystem;
  std::string dir = qm.home() + "/qmgrs/" + qm.name();
  auto dir_perms = fs::status(dir).permissions();
  // The mask keeps the nine permission bits and drops set-id and sticky bits. The directory must
  // be 0700 and the socket 0600.
  EXPECT_EQ(dir_perms & fs::perms::all, fs::perms::owner_all);
  auto sock_perms = fs::status(dir + "/qmgr.sock").permissions();
  EXPECT_EQ(sock_perms & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// ------------------------------------------------------------ admin

// The command server's interface, on a queue manager in this process.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/kxadmin.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    open_core();
  }
  void TearDown() override {
    // The core was given a bare pointer to the store, so it has to go first. open_core() keeps to
    // the same order.
    core_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Also serves the tests as a restart. It drops the core, replaces the store, opens the same
  // database file again and loads a new core from it, so what is found afterwards came from disk.
  // The assignment destroys the old store before open() touches the file.
  void open_core() {
    core_.reset();
    store_ = std::make_unique<qmgr::Store>();
    Status opened = store_->open(dir_ + "/qmgr.db");
    ASSERT_TRUE(opened.ok()) << opened.text();
    core_ = std::make_unique<qmgr::Core>("ADMIN.QM", store_.get(),
                                         dir_ + "/qmgr.log");
    const Status loaded = core_->load();
    ASSERT_TRUE(loaded.ok()) << loaded.text();
  }
  static admin::Message message(const std::string& data,
                                KXLONG persistence = KXPER_NOT_PERSISTENT) {
    admin::Message m;
    m.descriptor = make_md();
    m.descriptor.Persistence = persistence;
    m.data = data;
    return m;
  }

  std::string dir_;
  std::unique_ptr<qmgr::Store> store_;
  std::unique_ptr<qmgr::Core> core_;
};

TEST_F(Admin, SystemQueuesExistWithTheirDefaults) {
  struct Row {
    const char* name;
    admin::QueueType type;
    int32_t max_depth;
  };
  const Row rows[] = {
      {"SYSTEM.ADMIN.COMMAND.QUEUE", admin::QueueType::local, 5000},
      {"SYSTEM.KXSC.REPLY.QUEUE", admin::QueueType::model, 999999999},
      {"SYSTEM.DEFAULT.LOCAL.QUEUE", admin::QueueType::local, 5000},
      {"SYSTEM.DEFAULT.MODEL.QUEUE", admin::QueueType::model, 5000},
      {"SYSTEM.DEAD.LETTER.QUEUE", admin::QueueType::local, 5000},
  };
  for (const Row& row : rows) {
    admin::QueueDefinition d;
    ASSERT_EQ(core_->find_queue(row.name, &d).reason(), KXRC_NONE) << row.name;
    EXPECT_EQ(d.type, row.type) << row.name;
    EXPECT_EQ(d.max_depth, row.max_depth) << row.name;
    EXPECT_EQ(d.max_msg_length, 4 * 1024 * 1024);
    EXPECT_EQ(d.default_priority, 0);
    EXPECT_FALSE(d.default_persistent);
    EXPECT_TRUE(d.put_enabled && d.get_enabled);
    EXPECT_FALSE(d.created.empty());
  }
  // The pattern matches the default local and the default model queue. The count for "*" equals
  // the rows above, so a new queue manager has no queues besides these five.
  EXPECT_EQ(core_->list_queues("SYSTEM.DEFAULT.*").size(), 2u);
  EXPECT_EQ(core_->list_queues("*").size(), 5u);
}

TEST_F(Admin, DefinitionsOutcomesAndDurability) {
  admin::QueueDefinition d;
  d.name = "APP.Q";
  d.description = "an application queue";
  d.max_depth = 10;
  EXPECT_EQ(core_->define_queue(d, false).reason(), KXRC_NONE);
  // The second argument says whether an existing definition may be replaced. With false the same
  // definition is refused, and with true the new depth of 20 takes effect. Even then a local queue
  // cannot become a model queue.
  EXPECT_EQ(core_->define_queue(d, false).reason(), reasons::kAlreadyExists);
  d.max_depth = 20;
  EXPECT_EQ(core_->define_queue(d, true).reason(), KXRC_NONE);
  admin::QueueDefinition model = d;
  model.type = admin::QueueType::model;
  EXPECT_EQ(core_->define_queue(model, true).reason(), reasons::kWrongType);
  EXPECT_EQ(core_->alter_queue(model).reason(), reasons::kWrongType);

  struct Bad {
    const char* what;
    std::function<void(admin::QueueDefinition&)> change;
  };
  const Bad bad[] = {
      {"name", [](admin::QueueDefinition& q) { q.name = "BAD NAME"; }},
      {"priority", [](admin::QueueDefinition& q) { q.default_priority = 10; }},
      {"depth", [](admin::QueueDefinition& q) { q.max_depth = -1; }},
      {"length",
       [](admin::QueueDefinition& q) { q.max_msg_length = 0x7fffffff; }},
      {"description",
       [](admin::QueueDefinition& q) { q.description.assign(65, 'd'); }},
  };
  for (const Bad& b : bad) {
    // Each row spoils one field of a fresh copy, so the refusal can only come from that field and
    // `d` stays good for the steps after the loop. Passing true for replace keeps "already exists"
    // from hiding the answer looked for.
    admin::QueueDefinition changed = d;
    b.change(changed);
    EXPECT_EQ(core_->define_queue(changed, true).reason(), reasons::kOutOfRange)
        << b.what;
  }

  ASSERT_EQ(
      core_->put_message("APP.Q", message("kept", KXPER_PERSISTENT)).reason(),
      0);
  // The queue now holds two messages, one of them persistent. That is why a maximum depth of 1 is
  // refused next, and why a delete with false as its last argument finds the queue not empty.
  ASSERT_EQ(core_->put_message("APP.Q", message("lost")).reason(), 0);
  d.max_depth = 1;  // below the current depth
  EXPECT_EQ(core_->alter_queue(d).reason(), reasons::kOutOfRange);
  EXPECT_EQ(
      core_->delete_queue("APP.Q", admin::QueueType::local, false).reason(),
      reasons::kNotEmpty);
  // The last argument is true here, so messages would not stand in the way. The refusal is about
  // the queue being the system's own.
  EXPECT_EQ(core_
                ->delete_queue("SYSTEM.DEAD.LETTER.QUEUE",
                               admin::QueueType::local, true)
                .reason(),
            reasons::kSystemObject);
  EXPECT_EQ(
      core_->delete_queue("NO.SUCH", admin::QueueType::local, true).reason(),
      reasons::kNotFound);
  EXPECT_EQ(core_->set_description("the admin test").reason(), KXRC_NONE);

  // A restart keeps the definition, the description and the persistent
  // message.
  open_core();
  admin::QueueDefinition again;
  ASSERT_EQ(core_->find_queue("APP.Q", &again).reason(), KXRC_NONE);
  // Neither the refused definitions nor the refused alter to a depth of 1 left a trace.
  EXPECT_EQ(again.max_depth, 20);
  EXPECT_EQ(again.description, "an application queue");
  EXPECT_EQ(core_->attributes().description, "the admin test");
  admin::QueueStatus status;
  ASSERT_EQ(core_->queue_status("APP.Q", &status).reason(), KXRC_NONE);
  // Down from two before the restart: the message that was not persistent is gone.
  EXPECT_EQ(status.current_depth, 1);
  EXPECT_EQ(core_->clear_queue("APP.Q").reason(), KXRC_NONE);
  EXPECT_EQ(
      core_->delete_queue("APP.Q", admin::QueueType::local, false).reason(),
      KXRC_NONE);
  // A second restart, to show that the delete was stored too and not just made in memory.
  open_core();
  EXPECT_EQ(core_->find_queue("APP.Q", nullptr).reason(), reasons::kNotFound);
}

TEST_F(Admin, TakeNextWaitsAndStopEndsIt) {
  const std::string q = "SYSTEM.ADMIN.COMMAND.QUEUE";
  std::vector<std::string> taken;
  // take_next waits while the queue is empty and returns false once the core is stopped, which
  // ends the thread. `taken` needs no lock, because the test reads it only after the join.
  std::thread server([&] {
    admin::Message m;
    while (core_->take_next(q, &m)) taken.push_back(m.data);
  });
  size_t count = 0;
  EXPECT_EQ(
      core_->put_messages(q, {message("one"), message("two")}, &count).reason(),
      0);
  EXPECT_EQ(count, 2u);
  // Stop once both are taken: wait for the queue to empty.
  for (int i = 0; i < 3000; ++i) {
    admin::QueueStatus s;
    // Gives up after 3000 rounds of 5 ms, about 15 seconds. The depth may reach 0 before the
    // thread has stored the last message, which does no harm since the join comes before the
    // comparison.
    if (!core_->queue_status(q, &s).ok() || s.current_depth == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to come before the join: the thread is waiting in take_next and would not end otherwise.
  core_->stop();
  server.join();
  EXPECT_EQ(taken, (std::vector<std::string>{"one", "two"}));
}

// A connection's put to the command queue outside a unit of work claims
// the request for that connection's thread; whatever else is there is the
// command server's thread's, and whoever takes, takes the first message.
TEST_F(Admin, RequestsClaimedByTheirConnectionAreLeftToIt) {
  const std::string q = "SYSTEM.ADMIN.COMMAND.QUEUE";
  qmgr::Session s;
  s.id = 1;
  // As the server marks a connection of the queue manager's own account.
  auto owner = std::make_shared<security::Principal>();
  owner->user = "tester";
  owner->role = security::Role::admin;
  owner->owner = true;
  s.principal = std::move(owner);
  ASSERT_EQ(core_->connect(s, wire::ConnRequest{}, "tester").cc, KXCC_OK);
  wire::OpenRequest open;
  open.od = make_od(q);
  open.options = KXOO_OUTPUT;
  const wire::OpenReply opened = core_->open(s, open);
  ASSERT_EQ(opened.cc, KXCC_OK) << opened.rc;
  // The ASSERT inside leaves only this lambda, not the test, so a failed put is reported and the
  // test goes on.
  auto put = [&](const std::string& data, KXLONG options, KXLONG persistence) {
    wire::PutRequest req;
    req.hobj = opened.hobj;
    req.md = make_md();
    req.md.Persistence = persistence;
    req.pmo = make_pmo(options);
    req.data = data;
    ASSERT_EQ(core_->put(s, req).cc, KXCC_OK) << data;
  };
  put("claimed", KXPMO_NO_SYNCPOINT, KXPER_NOT_PERSISTENT);
  put("claimed durably", KXPMO_NO_SYNCPOINT, KXPER_PERSISTENT);
  put("committed", KXPMO_SYNCPOINT, KXPER_NOT_PERSISTENT);
  // The two puts outside a unit of work count, whether persistent or not. The one under syncpoint
  // does not.
  EXPECT_EQ(s.claimed_requests, 2);
  admin::Message m;
  // The second argument says whether the caller takes a request it has claimed. Two messages are
  // visible and both are claimed, so nothing is left for a caller passing false.
  EXPECT_FALSE(core_->try_take(q, false, &m));  // the commit is to come
  ASSERT_EQ(core_->commit(s).cc, KXCC_OK);
  // The commit makes it three messages against two claims, so one is free for the command server's
  // thread.
  ASSERT_TRUE(core_->wait_unclaimed(q));
  ASSERT_TRUE(core_->try_take(q, false, &m));
  EXPECT_EQ(m.data, "claimed");  // the first, though another's to run
  // Two messages and two claims remain. The free share was used up by the take above, even though
  // the message it got was a claimed one.
  EXPECT_FALSE(core_->try_take(q, false, &m));
  ASSERT_TRUE(core_->try_take(q, true, &m));
  EXPECT_EQ(m.data, "claimed durably");
  ASSERT_TRUE(core_->try_take(q, true, &m));
  EXPECT_EQ(m.data, "committed");
  EXPECT_FALSE(core_->try_take(q, true, &m));

  // A claim its session leaves unrun goes to the command server's thread.
  put("left", KXPMO_NO_SYNCPOINT, KXPER_NOT_PERSISTENT);
  EXPECT_FALSE(core_->try_take(q, false, &m));
  // Ending the session gives up its claim but leaves the message, so the same try_take that failed
  // just before now succeeds.
  core_->end_session(s, true);
  EXPECT_EQ(s.claimed_requests, 0);
  ASSERT_TRUE(core_->try_take(q, false, &m));
  EXPECT_EQ(m.data, "left");

  // Stopping ends the command server's wait.
  std::thread waiter([&] { EXPECT_FALSE(core_->wait_unclaimed(q)); });
  // The waiter may or may not have begun to wait by now. It must get false either way, or the join
  // would hang.
  core_->stop();
  waiter.join();
}

TEST_F(Admin, PutMessagesStopsAtTheFirstFailure) {
  admin::QueueDefinition d;
  d.name = "SMALL.Q";
  d.max_depth = 2;
  ASSERT_EQ(core_->define_queue(d, false).reason(), KXRC_NONE);
  size_t count = 0;
  EXPECT_EQ(
      core_
          ->put_messages("SMALL.Q", {message("a"), message("b"), message("c")},
                         &count)
          .reason(),
      KXRC_Q_FULL);
  // "a" and "b" fill the queue and "c" is refused. The two before the failure stay put, and the
  // count tells the caller how far it got.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(core_->put_message("NO.SUCH.Q", message("x")).reason(),
            KXRC_UNKNOWN_OBJECT_NAME);
  // A model queue is only a pattern for making queues and holds no messages, so the name is known
  // but the type is wrong.
  EXPECT_EQ(
      core_->put_message("SYSTEM.DEFAULT.MODEL.QUEUE", message("x")).reason(),
      KXRC_OBJECT_TYPE_ERROR);
}

}  // namespace
}  // namespace kx::test
