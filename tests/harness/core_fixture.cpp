/*
 * Runs a queue manager's core inside the test process, on a store kept in a temporary directory.
 * CoreFixture forwards to one Parts object, which owns the directory, the store, the core and the
 * sessions that tests hold open. The core is a TestCore, whose overrides answer at once on an
 * empty queue, count listings and throw a fault set in advance; the fixture's own puts and
 * listings name qmgr::Core:: explicitly to get past them. A checkpoint records queue definitions
 * and the description, and restore() works back to it, first in the same core and then, if that
 * fails, in a newly made Parts.
 */
#include "core_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/names.h"
#include "common/paths.h"
#include "common/status.h"
#include "qmgr/core.h"
#include "qmgr/store.h"

namespace kx::test {
namespace {

// The real core with the two differences core_fixture.h states.
class TestCore final : public qmgr::Core {
 public:
  using qmgr::Core::Core;

  // Looks at the depth first, so that the base call, which may wait for a message, is reached only
  // when the queue holds one. A queue whose status cannot be read also answers false.
  bool take_next(const std::string& queue, admin::Message* out) override {
    admin::QueueStatus status;
    if (!queue_status(queue, &status).ok() || status.current_depth == 0) {
      return false;
    }
    return qmgr::Core::take_next(queue, out);
  }

  // Same depth check as take_next, so a serving loop that waits between messages ends once the
  // queue is empty.
  bool wait_unclaimed(const std::string& queue) override {
    admin::QueueStatus status;
    if (!queue_status(queue, &status).ok() || status.current_depth == 0) {
      return false;
    }
    return qmgr::Core::wait_unclaimed(queue);
  }

  Status find_queue(const std::string& name,
                    admin::QueueDefinition* out) override {
    throw_if_due(CoreFixture::Call::find_queue);
    return qmgr::Core::find_queue(name, out);
  }

  std::vector<admin::QueueDefinition> list_queues(
      const std::string& pattern) override {
    // Counted before the fault is checked, so a call that throws is counted too.
    ++list_calls;
    throw_if_due(CoreFixture::Call::list_queues);
    return qmgr::Core::list_queues(pattern);
  }

  Status put_messages(const std::string& queue,
                      const std::vector<admin::Message>& messages,
                      size_t* put_count) override {
    throw_if_due(CoreFixture::Call::put_messages);
    return qmgr::Core::put_messages(queue, messages, put_count);
  }

  int list_calls = 0;
  // The one pending fault: which call is to throw, and the text it throws. Empty when none is set.
  std::optional<std::pair<CoreFixture::Call, std::string>> fault;

 private:
  // A call of another kind leaves the fault in place: one set for put_messages survives any number
  // of find_queue calls.
  void throw_if_due(CoreFixture::Call call) {
    if (!fault || fault->first != call) return;
    // The text is moved out before reset() destroys it, and the reset comes before the throw, so
    // the fault fires once and the next call of the same kind goes through.
    const std::string what = std::move(fault->second);
    fault.reset();
    throw std::runtime_error(what);
  }
};

// The store commits every change durably. On a RAM file system that costs
// no flush to disk, so tests that define thousands of queues do not wait on
// the disk (or on other processes' use of it); elsewhere when there is none.
std::filesystem::path temporary_root() {
  const std::filesystem::path shm = "/dev/shm";
  std::error_code error;
  // Creating an entry in a directory takes both write and search permission, hence W_OK and X_OK
  // together. The error_code overload makes a missing /dev/shm a plain false instead of an
  // exception.
  if (std::filesystem::is_directory(shm, error) &&
      ::access(shm.c_str(), W_OK | X_OK) == 0) {
    return shm;
  }
  return std::filesystem::temp_directory_path();
}

std::string make_temporary_directory() {
  std::string pattern = (temporary_root() / "kxcore.XXXXXX").string();
  // mkdtemp writes the name it chose over the XXXXXX in place, so `pattern` is the template before
  // the call and the directory's path after it.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " +
                             std::strerror(errno));
  }
  return pattern;
}

KXMD application_descriptor() {
  KXMD md = KXMD_DEFAULT;
  md.Persistence = KXPER_NOT_PERSISTENT;
  return md;
}

KXOD object_descriptor(const std::string& queue, const std::string& dynamic) {
  KXOD od = KXOD_DEFAULT;
  names::to_field(queue, od.ObjectName, KX_NAME_LENGTH, ' ');
  names::to_field(dynamic, od.DynamicQName, KX_NAME_LENGTH, ' ');
  return od;
}

// Whether two definitions differ in anything a command can change.
bool same_attributes(const admin::QueueDefinition& a,
                     const admin::QueueDefinition& b) {
  // Names are not compared: the caller has already paired the two definitions by name. A new
  // attribute that ALTER can change has to be added here, or restore() will take a changed queue
  // for an unchanged one.
  return a.type == b.type && a.description == b.description &&
         a.max_depth == b.max_depth && a.max_msg_length == b.max_msg_length &&
         a.default_priority == b.default_priority &&
         a.default_persistent == b.default_persistent &&
         a.put_enabled == b.put_enabled && a.get_enabled == b.get_enabled;
}

// Empties every local queue that holds messages.
bool clear_all(qmgr::Core& core,
               const std::vector<admin::QueueDefinition>& queues) {
  for (const admin::QueueDefinition& queue : queues) {
    if (queue.type != admin::QueueType::local) continue;
    admin::QueueStatus status;
    // A queue whose status cannot be read is passed over; only a clear that is refused makes the
    // whole call fail.
    if (core.queue_status(queue.name, &status).ok() &&
        status.current_depth > 0 && !core.clear_queue(queue.name).ok()) {
      return false;
    }
  }
  return true;
}

// Makes queue `saved` as it was: defines it again when `now` is null (it
// was deleted), or changes `now` back.
bool restore_queue(qmgr::Core& core, const admin::QueueDefinition& saved,
                   const admin::QueueDefinition* now) {
  if (now != nullptr && same_attributes(saved, *now)) return true;
  // A change of type is undone by deleting and defining again, not by altering. If A was saved as
  // local and is now another type, the new A is deleted here and the saved one defined below.
  if (now != nullptr && now->type != saved.type &&
      !core.delete_queue(now->name, now->type, true).ok()) {
    return false;
  }
  if (now == nullptr || now->type != saved.type) {
    return core.define_queue(saved, false).ok();
  }
  return core.alter_queue(saved).ok();
}

// Deletes the queues not in `saved` and restores those in it.
bool restore_queues(qmgr::Core& core,
                    const std::vector<admin::QueueDefinition>& saved) {
  // The qualified call keeps this listing out of list_calls and away from a fault set for
  // list_queues.
  const std::vector<admin::QueueDefinition> now =
      core.qmgr::Core::list_queues("*");
  if (!clear_all(core, now)) return false;
  // Starts with every saved queue and loses each one found in `now`; what is left was deleted
  // since. With A and B saved and B and C present, C is deleted, B is compared and changed back if
  // needed, and A stays here to be defined again. The pointers refer into `saved`, which must not
  // change meanwhile.
  std::map<std::string, const admin::QueueDefinition*> missing;
  for (const admin::QueueDefinition& queue : saved) {
    missing[queue.name] = &queue;
  }
  for (const admin::QueueDefinition& queue : now) {
    auto it = missing.find(queue.name);
    const bool ok = it == missing.end()
                        ? core.delete_queue(queue.name, queue.type, true).ok()
                        : restore_queue(core, *it->second, &queue);
    if (!ok) return false;
    if (it != missing.end()) missing.erase(it);
  }
  for (const auto& [name, queue] : missing) {
    if (!restore_queue(core, *queue, nullptr)) return false;
  }
  return true;
}

}  // namespace

struct CoreFixture::Parts {
  // Makes the directory, the store and the core; throws when it cannot.
  explicit Parts(const std::string& qm_name) : name(qm_name) {
    dir = make_temporary_directory();
    log_path = dir + "/" + paths::kLogFile;
    store = std::make_unique<qmgr::Store>();
    const Status opened = store->open(dir + "/" + paths::kDatabaseFile);
    if (!opened.ok()) {
      throw std::runtime_error("cannot open the store: " + opened.text());
    }
    // The core gets a plain pointer to the store, which Parts goes on owning, so the store has to
    // outlive the core.
    core = std::make_unique<TestCore>(name, store.get(), log_path);
    const Status loaded = core->load();
    if (!loaded.ok()) {
      throw std::runtime_error("cannot load the queue manager: " +
                               loaded.text());
    }
  }

  ~Parts() {
    // Teardown order matters: sessions end while the core still exists, the core goes before the
    // store it points to, and the directory is removed once the store is closed.
    for (auto& session : sessions) core->end_session(*session, false);
    sessions.clear();
    core.reset();
    store.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  std::string name;
  std::string dir;
  std::string log_path;
  std::unique_ptr<qmgr::Store> store;
  std::unique_ptr<TestCore> core;
  std::vector<std::unique_ptr<qmgr::Session>> sessions;
  // Parallel to `sessions`: handles[i] was opened on sessions[i]. The two are appended to and
  // cleared together.
  std::vector<int32_t> handles;  // each session's one handle
  std::vector<admin::QueueDefinition> saved_queues;
  std::string saved_description;
};

CoreFixture::CoreFixture(const std::string& name)
    : parts_(std::make_unique<Parts>(name)) {
  // Gives restore() a state to return to, the freshly loaded core, even when the test sets no
  // checkpoint of its own.
  checkpoint();
}

// Defined here, not in the header, because unique_ptr can destroy a Parts only where that type is
// complete.
CoreFixture::~CoreFixture() = default;

admin::QueueManager& CoreFixture::qm() { return *parts_->core; }

const std::string& CoreFixture::directory() const { return parts_->dir; }

KXLONG CoreFixture::put(const std::string& queue, const std::string& data) {
  admin::Message message;
  message.descriptor = application_descriptor();
  message.data = data;
  return put(queue, message);
}

KXLONG CoreFixture::put(const std::string& queue,
                        const admin::Message& message) {
  size_t count = 0;
  // The core's own put, past any fault set for the command server's.
  return parts_->core->qmgr::Core::put_messages(queue, {message}, &count)
      .reason();
}

std::vector<admin::Message> CoreFixture::take_all(const std::string& queue) {
  std::vector<admin::Message> taken;
  admin::Message message;
  // Ends because TestCore's take_next answers false on an empty queue instead of waiting.
  while (parts_->core->take_next(queue, &message)) {
    taken.push_back(std::move(message));
  }
  return taken;
}

KXLONG CoreFixture::put_uncommitted(const std::string& queue,
                                    const std::string& data) {
  // Any failure to connect or open is reported as this one reason code. On success hold_open has
  // just appended the new session and its handle, so back() on both lists is this connection; each
  // call therefore has a unit of work of its own.
  if (hold_open(queue, KXOO_OUTPUT).empty()) return KXRC_UNKNOWN_OBJECT_NAME;
  qmgr::Session& session = *parts_->sessions.back();
  wire::PutRequest put;
  put.hobj = parts_->handles.back();
  put.md = application_descriptor();
  put.pmo = KXPMO_DEFAULT;
  put.pmo.Options = KXPMO_SYNCPOINT;
  put.data = data;
  return parts_->core->put(session, put).rc;
}

void CoreFixture::commit_all() {
  // Goes through every held session, including those from hold_open, and leaves them open.
  for (auto& session : parts_->sessions) parts_->core->commit(*session);
}

std::string CoreFixture::hold_open(const std::string& queue, int32_t options,
                                   const std::string& dynamic_name,
                                   security::PrincipalRef who) {
  auto session = std::make_unique<qmgr::Session>();
  if (!who) {
    // As the server marks a connection of the queue manager's own account.
    auto owner = std::make_shared<security::Principal>();
    owner->user = "tester";
    owner->role = security::Role::admin;
    owner->peer = "in process";
    owner->owner = true;
    who = std::move(owner);
  }
  session->principal = std::move(who);
  wire::ConnRequest connect;
  connect.program = "core_fixture";
  if (parts_->core->connect(*session, connect, "tester").cc != KXCC_OK) {
    return "";
  }
  wire::OpenRequest open;
  open.od = object_descriptor(queue, dynamic_name);
  open.options = options;
  const wire::OpenReply reply = parts_->core->open(*session, open);
  // The session is connected by now, so it has to be ended in the core before the object is
  // dropped. Nothing has been added to the lists yet, so a failed open leaves no trace there.
  if (reply.cc != KXCC_OK) {
    parts_->core->end_session(*session, false);
    return "";
  }
  parts_->handles.push_back(reply.hobj);
  parts_->sessions.push_back(std::move(session));
  // The name comes from the reply and not from `queue`, because opening a model queue yields a new
  // queue with another name.
  return names::from_field(reply.od.ObjectName, KX_NAME_LENGTH);
}

void CoreFixture::close_all() {
  for (auto& session : parts_->sessions) {
    parts_->core->end_session(*session, false);
  }
  parts_->sessions.clear();
  parts_->handles.clear();
}

void CoreFixture::set_port(int32_t port) { parts_->core->set_tcp_port(port); }

namespace {

// The lines of the log at `path` without their time stamps: the audit
// trail's when `audit`, the others otherwise.
std::vector<std::string> read_log(const std::string& path, bool audit) {
  // Each line starts "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ ".
  constexpr size_t kStampLength = 30;
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::string text =
        line.size() > kStampLength ? line.substr(kStampLength) : line;
    // One comparison serves both callers: a line is kept when being an audit line agrees with
    // `audit`. A log that cannot be opened gives an empty list.
    if ((text.rfind("Audit: ", 0) == 0) == audit) {
      lines.push_back(std::move(text));
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> CoreFixture::log_lines() const {
  return read_log(parts_->log_path, false);
}

std::vector<std::string> CoreFixture::audit_lines() const {
  return read_log(parts_->log_path, true);
}

int CoreFixture::list_calls() const { return parts_->core->list_calls; }

void CoreFixture::throw_on_next(Call call, const std::string& what) {
  // Replaces a fault set earlier that has not fired yet.
  parts_->core->fault = std::make_pair(call, what);
}

void CoreFixture::checkpoint() {
  parts_->saved_queues = parts_->core->qmgr::Core::list_queues("*");
  auto& saved = parts_->saved_queues;
  saved.erase(std::remove_if(saved.begin(), saved.end(),
                             [](const admin::QueueDefinition& q) {
                               // They go with the handles that made them.
                               return q.temporary_dynamic;
                             }),
              saved.end());
  parts_->saved_description = parts_->core->attributes().description;
}

bool CoreFixture::restore() {
  if (restore_in_place()) return true;
  // The core refuses to undo some changes, as it would for any caller (a
  // SYSTEM.* queue that a command defined cannot be deleted): start again
  // from a fresh core and bring that to the checkpoint.
  std::unique_ptr<Parts> fresh;
  try {
    fresh = std::make_unique<Parts>(parts_->name);
  } catch (const std::exception&) {
    return false;
  }
  // The checkpoint is moved only once the new Parts exists, so a failure above leaves the old core
  // and its checkpoint as they were. Replacing parts_ then destroys the old core and its
  // directory. The new core starts with a list_calls of 0, no pending fault and no port from
  // set_port().
  fresh->saved_queues = std::move(parts_->saved_queues);
  fresh->saved_description = std::move(parts_->saved_description);
  parts_ = std::move(fresh);
  return restore_in_place();
}

bool CoreFixture::restore_in_place() {
  // Has to come first: ending the sessions backs out uncommitted puts and lets temporary dynamic
  // queues go before the queues are listed and compared.
  close_all();
  if (!restore_queues(*parts_->core, parts_->saved_queues)) return false;
  admin::QueueManager& port = *parts_->core;
  if (port.attributes().description != parts_->saved_description &&
      !port.set_description(parts_->saved_description).ok()) {
    return false;
  }
  // Emptying it between lines is safe: the core opens the log per line.
  std::error_code error;
  const auto log_size = std::filesystem::file_size(parts_->log_path, error);
  // Done last, so that lines logged by the restoring itself go as well. When file_size fails, as
  // for a log that does not exist, the step is skipped, since opening the stream would create the
  // file.
  if (!error && log_size > 0) std::ofstream(parts_->log_path, std::ios::trunc);
  return true;
}

}  // namespace kx::test
