#pragma once
// FsWatcher: file-system change events for folders, recursively or not, from inotify.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"

namespace tolva_desktop::watch {

enum class EventKind { Access, Create, Modify, Remove, Other, Any };

// "access", "create", "modify", "remove", "other", "any".
std::string_view kind_text(EventKind kind);

// One change: what happened, to which absolute paths.
struct FsEvent {
  EventKind kind = EventKind::Any;
  std::vector<std::filesystem::path> paths;
};

using FsEventHandler = std::function<void(std::expected<FsEvent, base::Error>)>;
// True for a folder a recursive watch leaves out, with everything below it.
using SkipFolder = std::function<bool(const std::filesystem::path&)>;
// Told of a folder that could not be watched (the system's watch budget is spent, say), and why.
using LeftOutHandler = std::function<void(const std::filesystem::path&, const base::Error&)>;

// How often the folders a recursive watch had to leave out are looked over for changes.
inline constexpr std::chrono::seconds kRescanEvery{5};

// Delivers the changes under the watched paths to its handler, on a thread of its own, one
// event per change as the kernel reports it. A recursive watch covers the folders below the path
// as they are when it is added and those created or moved in later. When the kernel's queue
// overflows, changes were lost: that is delivered as one Other event naming every watched path.
// Only creations, modifications (content or metadata), removals and moves are watched, so no
// Access events arrive. A folder below a recursive watch that cannot be watched is told to the
// left-out handler, and from then on looked over every kRescanEvery: a change found there is
// delivered as one Other event naming the folder, and the folder is watched again once the
// system lets it. The destructor stops the thread and then releases the handlers.
class FsWatcher {
 public:
  // Throws base::Error with the system's message when no watcher can be made.
  explicit FsWatcher(FsEventHandler handler, LeftOutHandler left_out = {});
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `path` (made absolute), and with `recursive` every folder below it that `skip` does
  // not leave out; symbolic links below it are not followed. Throws base::Error with the
  // system's message when `path` itself cannot be watched; folders below it that cannot be are
  // left out, and looked over on the timer.
  void watch(const std::filesystem::path& path, bool recursive, SkipFolder skip = {});

 private:
  struct Watch {
    std::filesystem::path path;
    bool recursive = false;
    SkipFolder skip;
  };
  // A folder that could not be watched, and what its tree looked like when last looked over.
  struct LeftOut {
    SkipFolder skip;
    uint64_t fingerprint = 0;
  };
  int add(const std::filesystem::path& path, bool recursive, const SkipFolder& skip,
          bool follow = false);
  // Watches the folder and every folder below it; false when the folder itself was left out.
  bool add_tree(const std::filesystem::path& path, const SkipFolder& skip);
  void add_below(const std::filesystem::path& path, const SkipFolder& skip);
  void leave_out(const std::filesystem::path& path, const SkipFolder& skip, int err);
  void rescan();
  void run();
  void dispatch(const char* buf, size_t len);

  FsEventHandler handler_;
  LeftOutHandler left_out_handler_;
  base::UniqueFd inotify_;
  base::UniqueFd stop_;
  base::UniqueFd wake_;  // a folder was left out: the rescan timer starts
  std::mutex mu_;
  std::map<int, Watch> watches_;  // by watch descriptor
  std::vector<std::filesystem::path> roots_;
  std::map<std::filesystem::path, LeftOut> left_out_;
  std::chrono::steady_clock::time_point rescan_due_;
  std::thread thread_;
};

}  // namespace tolva_desktop::watch
