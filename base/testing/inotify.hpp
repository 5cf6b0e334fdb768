#pragma once
// base::testing::inotify_watches: the inotify instances a process holds, as /proc shows them.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace base::testing {

// For each inotify instance of the process (an fd whose link reads "anon_inode:inotify"), the
// inodes of the folders it watches, from the "inotify wd:" lines of the fd's fdinfo.
inline std::vector<std::set<ino_t>> inotify_watches(const std::string& pid = "self") {
  namespace fs = std::filesystem;
  std::vector<std::set<ino_t>> instances;
  const fs::path proc = fs::path("/proc") / pid;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) != "anon_inode:inotify") continue;
    std::set<ino_t>& watched = instances.emplace_back();
    std::ifstream info(proc / "fdinfo" / it->path().filename());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("inotify wd:")) continue;
      const size_t at = line.find(" ino:");
      if (at != std::string::npos) watched.insert(std::stoull(line.substr(at + 5), nullptr, 16));
    }
  }
  return instances;
}

// The inode of a file or folder (0 when it cannot be looked at), to find it among the watched.
inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline std::vector<std::set<ino_t>> inotify_watches(int pid) {
  return inotify_watches(std::to_string(pid));
}

}  // namespace base::testing
