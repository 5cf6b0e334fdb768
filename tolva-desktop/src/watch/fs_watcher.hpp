#pragma once
// FsWatcher: file-system change events for folders, recursively or not, from inotify.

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

// Delivers the changes under the watched paths to its handler, on a thread of its own, one
// event per change as the kernel reports it. A recursive watch covers the folders below the path
// as they are when it is added and those created or moved in later. When the kernel's queue
// overflows, changes were lost: that is delivered as one Other event naming every watched path.
// Only creations, modifications (content or metadata), removals and moves are watched, so no
// Access events arrive. The destructor stops the thread and then releases the handler.
class FsWatcher {
 public:
  // Throws base::Error with the system's message when no watcher can be made.
  explicit FsWatcher(FsEventHandler handler);
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `path` (made absolute), and with `recursive` every folder below it that `skip` does
  // not leave out; symbolic links below it are not followed. Throws base::Error with the
  // system's message when `path` itself cannot be watched; folders below it that cannot be are
  // left out.
  void watch(const std::filesystem::path& path, bool recursive, SkipFolder skip = {});

 private:
  struct Watch {
    std::filesystem::path path;
    bool recursive = false;
    SkipFolder skip;
  };
  int add(const std::filesystem::path& path, bool recursive, const SkipFolder& skip);
  void add_below(const std::filesystem::path& path, const SkipFolder& skip);
  void run();
  void dispatch(const char* buf, size_t len);

  FsEventHandler handler_;
  base::UniqueFd inotify_;
  base::UniqueFd stop_;
  std::mutex mu_;
  std::map<int, Watch> watches_;  // by watch descriptor
  std::vector<std::filesystem::path> roots_;
  std::thread thread_;
};

}  // namespace tolva_desktop::watch
