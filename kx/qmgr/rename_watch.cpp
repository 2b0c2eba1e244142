/*
 * A background thread sleeps in poll on an inotify descriptor and an eventfd, and turns events on
 * the current file into one atomic flag. watch() switches files by publishing a new watch
 * descriptor, which the thread compares with each event's. The destructor ends the thread through
 * the eventfd.
 */
#include "rename_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

namespace kx::qmgr {
namespace {

// Unlinking a file that is still open reports only IN_ATTRIB, for its link count; IN_DELETE_SELF
// waits for the last close.
constexpr uint32_t kLostName = IN_MOVE_SELF | IN_ATTRIB | IN_DELETE_SELF;

}  // namespace

RenameWatch::~RenameWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    // Joined before the closes below, since the thread polls and reads these descriptors until it
    // returns.
    thread_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool RenameWatch::start() {
  if (thread_.joinable()) return true;
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (inotify_fd_ < 0 || stop_fd_ < 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

bool RenameWatch::watch(const std::string& path) {
  if (!start()) return false;
  const int before = watched_.load(std::memory_order_relaxed);
  if (before >= 0) ::inotify_rm_watch(inotify_fd_, before);
  const int now = ::inotify_add_watch(inotify_fd_, path.c_str(), kLostName);
  // The flag first: an event of the file before must not count for this one.
  moved_.store(false, std::memory_order_release);
  watched_.store(now, std::memory_order_release);
  return now >= 0;
}

void RenameWatch::run() {
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  alignas(inotify_event) char events[4096];
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    // Non-blocking: with nothing queued this gives -1 and the loop below is skipped.
    const ssize_t n = ::read(inotify_fd_, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      // Events still queued from a removed watch carry its old descriptor and are passed over.
      if (e->wd == watched_.load(std::memory_order_acquire) &&
          (e->mask & kLostName) != 0) {
        moved_.store(true, std::memory_order_release);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace kx::qmgr
