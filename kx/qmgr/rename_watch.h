// Whether the file the log keeps open still has its name, told without a
// system call per line: a thread of its own waits on inotify for the file
// to be renamed or removed (IN_MOVE_SELF, IN_ATTRIB for a change of its
// links, IN_DELETE_SELF) and raises a flag the log reads before each line.
// Log rotation renames the file; the line after it goes to a new file of
// the name (a line written while the flag is on its way ends in the renamed
// file, as a line in flight during a rename always did).
//
// Where inotify cannot be had (no more instances, or a file that cannot be
// watched), watching() is false and the log looks the name up itself.
//
// Thread-safety: watch() and stop are the owner's (the log, under its lock);
// moved() may be read from any thread.
#ifndef KX_QMGR_RENAME_WATCH_H
#define KX_QMGR_RENAME_WATCH_H

#include <atomic>
#include <string>
#include <thread>

namespace kx::qmgr {

class RenameWatch {
 public:
  RenameWatch() = default;
  ~RenameWatch();
  RenameWatch(const RenameWatch&) = delete;
  RenameWatch& operator=(const RenameWatch&) = delete;

  // Watches `path`, the file just opened by that name, instead of the one
  // before (starting the thread the first time). False when it cannot.
  bool watch(const std::string& path);
  // The file watched lost its name (or its links changed) since watch().
  bool moved() const { return moved_.load(std::memory_order_acquire); }
  // Whether the last watch() took.
  bool watching() const { return watched_ >= 0; }

 private:
  bool start();
  void run();

  int inotify_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends the thread
  std::atomic<int> watched_{-1};
  std::atomic<bool> moved_{false};
  std::thread thread_;
};

}  // namespace kx::qmgr

#endif  // KX_QMGR_RENAME_WATCH_H
