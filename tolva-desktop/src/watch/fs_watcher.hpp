#pragma once
// FsWatcher: file-system change events for any number of folders, recursively or not, from one
// inotify instance.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Watches folders ("roots") for changes, each root with handlers of its own, all on one inotify
// instance: the system lets a user only a few instances, and every program of theirs needs some.
// It is passive, as a poll loop wants it: the owner waits for fd() to be readable and then calls
// take_events(), and calls rescan() once rescan_due() has come; the handlers run there, on the
// owner's thread. watch() and unwatch() may be called from any thread meanwhile; a handler may
// still run once for a root just let go.
//
// A recursive root covers the folders below it as they are when it is added and those created or
// moved in later. When the kernel's queue overflows, changes were lost: every root is told so with
// one Other event naming it. Only creations, modifications (content or metadata), removals and
// moves are watched, so no Access events arrive. A folder below a recursive root that cannot be
// watched is told to the root's left-out handler, and from then on looked over every kRescanEvery:
// a change found there is delivered as one Other event naming the folder, and the folder is
// watched again once the system lets it. Two roots that hold one folder share its watch.
class FsWatcher {
 public:
  using RootId = uint64_t;

  // Throws base::Error with the system's message when no inotify instance can be made.
  FsWatcher();
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  int fd() const { return inotify_.get(); }

  // Watches `path` (made absolute), and with `recursive` every folder below it that `skip` does
  // not leave out; symbolic links below it are not followed. Throws base::Error with the
  // system's message when `path` itself cannot be watched, and then holds nothing of it; folders
  // below it that cannot be are left out, and looked over on the timer.
  RootId watch(const std::filesystem::path& path, bool recursive, FsEventHandler handler,
               SkipFolder skip = {}, LeftOutHandler left_out = {});
  // Lets the root's watches go (those no other root holds); never fails.
  void unwatch(RootId root);

  // Reads the changes the kernel has queued and delivers them. False when the instance can no
  // longer be read (every root's handler was told why).
  bool take_events();
  // When the folders left out are next due to be looked over; none while every folder is watched.
  std::optional<std::chrono::steady_clock::time_point> rescan_due();
  // Looks over the folders left out, when that is due.
  void rescan();

 private:
  struct LeftOut {
    uint64_t fingerprint = 0;  // what its tree looked like when last looked over
  };
  struct Root {
    RootId id = 0;
    std::filesystem::path path;
    bool recursive = false;
    FsEventHandler handler;
    SkipFolder skip;
    LeftOutHandler left_out_handler;
    std::vector<int> wds;  // the watch descriptors this root holds, in no order
    std::map<std::filesystem::path, LeftOut> left_out;
    bool released = false;  // let go: nothing more is watched for it
  };
  // One watch descriptor's folder as each root that holds it names it.
  struct Holder {
    std::shared_ptr<Root> root;
    std::filesystem::path path;
    bool recursive = false;
  };

  // Watches one folder for the root; false (with errno set) when the system refuses.
  bool add(const std::shared_ptr<Root>& root, const std::filesystem::path& path, bool recursive,
           bool follow = false);
  // Watches the folder and every folder below it; false when the folder itself was left out.
  bool add_tree(const std::shared_ptr<Root>& root, const std::filesystem::path& path);
  void add_below(const std::shared_ptr<Root>& root, const std::filesystem::path& path);
  void leave_out(const std::shared_ptr<Root>& root, const std::filesystem::path& path, int err);
  void release(Root& root);
  void dispatch(const char* buf, size_t len);
  std::vector<std::shared_ptr<Root>> all_roots();

  base::UniqueFd inotify_;
  std::mutex mu_;
  RootId next_id_ = 1;
  std::map<RootId, std::shared_ptr<Root>> roots_;
  std::map<int, std::vector<Holder>> holders_;  // by watch descriptor
  std::chrono::steady_clock::time_point rescan_due_;
  size_t left_out_count_ = 0;
};

}  // namespace tolva_desktop::watch
