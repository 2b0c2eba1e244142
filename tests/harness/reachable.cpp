#include "reachable.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// Others may search, read or run `mode` as `need` (S_IXOTH, S_IROTH).
bool others_may(const std::string& path, mode_t need) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & need) == need;
}

bool is_elf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  return in && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

// Others may read every file and search every directory under `dir`; what
// its owner may run, they may run.
void open_to_others(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(dir)) {
    const bool searchable =
        entry.is_directory() || (fs::status(entry).permissions() &
                                 fs::perms::owner_exec) != fs::perms::none;
    fs::permissions(
        entry.path(),
        fs::perms::group_read | fs::perms::others_read |
            (searchable ? fs::perms::group_exec | fs::perms::others_exec
                        : fs::perms::none),
        fs::perm_options::add);
  }
}

// The libraries ldd resolves for `elf`: "NAME => PATH (ADDRESS)" lines.
std::vector<std::pair<std::string, std::string>> resolved_libraries(
    const std::string& elf) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string command = "ldd '" + elf + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return found;
  char line[4096];
  while (::fgets(line, sizeof line, out) != nullptr) {
    const std::string text = line;
    const size_t arrow = text.find(" => ");
    if (arrow == std::string::npos) continue;
    const size_t name_start = text.find_first_not_of(" \t");
    const size_t path_start = arrow + 4;
    const size_t path_end = text.find(" (", path_start);
    if (path_end == std::string::npos || text[path_start] != '/') continue;
    found.emplace_back(text.substr(name_start, arrow - name_start),
                       text.substr(path_start, path_end - path_start));
  }
  ::pclose(out);
  return found;
}

}  // namespace

bool reachable_by_others(const std::string& path, bool run) {
  const fs::path absolute = fs::absolute(path);
  const fs::path parts = absolute.relative_path();
  fs::path way = absolute.root_path();
  for (const fs::path& part : parts) {
    if (!others_may(way.string(), S_IXOTH)) return false;
    way /= part;
  }
  return others_may(absolute.string(), run ? S_IROTH | S_IXOTH : S_IROTH);
}

ReachableCopies::ReachableCopies() {
  char pattern[] = "/tmp/kx-reach.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("cannot make a directory for copies in /tmp");
  }
  root_ = pattern;
  std::error_code error;
  fs::create_directory(root_ + "/lib", error);
  if (error || ::chmod(root_.c_str(), 0755) != 0 ||
      ::chmod((root_ + "/lib").c_str(), 0755) != 0) {
    fs::remove_all(root_, error);
    throw std::runtime_error("cannot open " + root_ + " to other accounts");
  }
}

ReachableCopies::~ReachableCopies() {
  std::error_code error;
  fs::remove_all(root_, error);
}

std::string ReachableCopies::library_path() const {
  return "LD_LIBRARY_PATH=" + root_ + "/lib";
}

// Copies `path` (what a link names, when it is one) to WHERE/NAME under
// root_, each `where` a directory of its own; returns the copy's path.
std::string ReachableCopies::copy_into(const std::string& path,
                                       const std::string& where) {
  const fs::path target = fs::path(root_) / where;
  std::error_code error;
  fs::create_directories(target, error);
  const fs::path copy = target / fs::path(path).filename();
  if (!error) {
    fs::copy(path, copy,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             error);
  }
  if (!error) open_to_others(target);
  if (error) {
    throw std::runtime_error("cannot copy " + path + " to " + copy.string() +
                             ": " + error.message());
  }
  return copy.string();
}

void ReachableCopies::libraries_of(const std::string& elf) {
  for (const auto& [name, path] : resolved_libraries(elf)) {
    if (reachable_by_others(path, false)) continue;
    const fs::path copy = fs::path(root_) / "lib" / name;
    if (fs::exists(copy)) continue;
    std::error_code error;
    fs::copy_file(path, copy, error);
    if (error) {
      throw std::runtime_error("cannot copy " + path + ": " + error.message());
    }
    ::chmod(copy.c_str(), 0755);
    libraries_of(path);
  }
}

std::string ReachableCopies::program(const std::string& path) {
  libraries_of(path);
  if (reachable_by_others(path, true)) return path;
  return copy_into(path, std::to_string(++copies_));
}

void ReachableCopies::library(const std::string& path) {
  libraries_of(path);
  if (reachable_by_others(path, false)) return;
  const fs::path copy = fs::path(root_) / "lib" / fs::path(path).filename();
  std::error_code error;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, error);
  if (error) {
    throw std::runtime_error("cannot copy " + path + ": " + error.message());
  }
  ::chmod(copy.c_str(), 0755);
}

std::string ReachableCopies::file(const std::string& path) {
  if (reachable_by_others(path, false)) return path;
  return copy_into(path, std::to_string(++copies_));
}

std::string ReachableCopies::directory(const std::string& path) {
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(path)) {
    if (entry.is_regular_file() && is_elf(entry.path())) {
      libraries_of(entry.path().string());
    }
  }
  bool open = reachable_by_others(path, true);
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(path)) {
    open = open && reachable_by_others(entry.path().string(), false);
  }
  if (open) return path;
  return copy_into(path, std::to_string(++copies_));
}

}  // namespace kx::test
