// The system queues' defaults and their repair: what a new queue manager's
// system queues look like, and bringing those of a stopped one back to it
// (kxqm repair), with a line for each queue that changed.
#include <unistd.h>

#include "common/paths.h"
#include "core.h"
#include "qmgr.h"
#include "qmgr_internal.h"
#include "store.h"

namespace kx::qmgr {
namespace {

// The system queues as a new queue manager has them. The queue manager's
// core makes them, so they are written down in one place: a core on an
// empty database in memory makes them once more, to be read back.
Status system_queue_defaults(std::vector<admin::QueueDefinition>* out) {
  Store store;
  Status s = store.open(":memory:");
  if (!s.ok()) return s.context("cannot open a store");
  Core core("SYSTEM.DEFAULTS", &store, "/dev/null");
  const Status loaded = core.load();
  if (!loaded.ok()) {
    return Status::error(
        KXRC_UNEXPECTED_ERROR,
        "cannot make the default system queues: " + loaded.text());
  }
  return store.load_queues(out).context(
      "cannot read the default system queues");
}

std::string type_text(admin::QueueType t) {
  return t == admin::QueueType::model ? "QMODEL" : "QLOCAL";
}
std::string enabled_text(bool on) { return on ? "ENABLED" : "DISABLED"; }

// "ATTR(old) -> ATTR(new)" for each attribute of `have` that is not as in
// `want`, in the command language's words.
std::vector<std::string> differences(const admin::QueueDefinition& have,
                                     const admin::QueueDefinition& want) {
  std::vector<std::string> out;
  auto note = [&](const char* attr, const std::string& a,
                  const std::string& b) {
    if (a != b)
      out.push_back(std::string(attr) + "(" + a + ") -> " + attr + "(" + b +
                    ")");
  };
  note("TYPE", type_text(have.type), type_text(want.type));
  note("DESCR", "'" + have.description + "'", "'" + want.description + "'");
  note("MAXDEPTH", std::to_string(have.max_depth),
       std::to_string(want.max_depth));
  note("MAXMSGL", std::to_string(have.max_msg_length),
       std::to_string(want.max_msg_length));
  note("DEFPRTY", std::to_string(have.default_priority),
       std::to_string(want.default_priority));
  note("DEFPSIST", have.default_persistent ? "YES" : "NO",
       want.default_persistent ? "YES" : "NO");
  note("PUT", enabled_text(have.put_enabled), enabled_text(want.put_enabled));
  note("GET", enabled_text(have.get_enabled), enabled_text(want.get_enabled));
  return out;
}

const admin::QueueDefinition* find_named(
    const std::vector<admin::QueueDefinition>& list, const std::string& name) {
  for (const admin::QueueDefinition& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Brings each system queue in `store` to its default; its messages are in
// a table of their own, by queue name, and stay.
Status reset_system_queues(Store* store, std::vector<std::string>* changes) {
  std::vector<admin::QueueDefinition> defaults, current;
  Status s = system_queue_defaults(&defaults);
  if (!s.ok()) return s;
  s = store->load_queues(&current);
  if (!s.ok()) return s.context("cannot read the queue definitions");
  for (admin::QueueDefinition& want : defaults) {
    const admin::QueueDefinition* have = find_named(current, want.name);
    std::string change = want.name + ": missing, re-created";
    want.created = want.altered = timestamp_text();
    if (have != nullptr) {
      std::vector<std::string> diff = differences(*have, want);
      if (diff.empty()) continue;
      change = want.name + ":";
      for (size_t i = 0; i < diff.size(); ++i) {
        change += (i == 0 ? " " : ", ") + diff[i];
      }
      want.created = have->created;
    }
    s = store->save_queue(want);
    if (!s.ok()) return s.context("cannot store " + want.name);
    changes->push_back(change);
  }
  return Status();
}

}  // namespace

Status repair_system_queues(const std::string& name,
                            std::vector<std::string>* changes) {
  std::string dir;
  int lock_fd = -1;
  Status s = lock_stopped_queue_manager(name, &dir, &lock_fd);
  if (!s.ok()) return s;
  {
    Store store;
    s = store.open(dir + "/" + paths::kDatabaseFile)
            .context("cannot open the database");
    if (s.ok()) s = reset_system_queues(&store, changes);
  }
  ::close(lock_fd);
  return s;
}

}  // namespace kx::qmgr
