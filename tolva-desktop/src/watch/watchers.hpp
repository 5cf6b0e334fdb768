#pragma once
// Watchers: one file-system watcher per session folder, folding bursts of changes into one
// "worktree:changed" event; is_noise and wait_for_settle.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/src/channel.hpp"
#include "base/src/record.hpp"
#include "tolva-desktop/src/ipc/events.hpp"
#include "tolva-desktop/src/watch/fs_watcher.hpp"

namespace tolva_desktop::watch {

// One change worth telling the page about.
struct Signal {};
using SignalChannel = base::Channel<Signal>;

// How long a burst of changes is gathered before the page hears of it.
inline constexpr std::chrono::milliseconds kSettleWindow{400};

// Whether a changed path concerns version-control data, build output, dependency folders or an
// editor's scratch files: some component of the whole path (not only the part below the watched
// folder) is ".git", "dist", "build", ".next", ".venv", "target", ".svelte-kit", "__pycache__" or
// "node_modules", ends with "~", or starts with ".#". Components that are not UTF-8 are skipped.
bool is_noise(const std::filesystem::path& path);

// Blocks for a signal; false when the channel is closed and empty. Then takes every further
// signal until 400 ms after the first (or until the channel closes) and answers true.
bool wait_for_settle(SignalChannel& signals);

// The watched session folders, at most one watcher per session id. A session's watcher thread
// sends "worktree:changed" once per settled burst; releasing the watcher closes its channel,
// after which the thread sends at most one more event and ends. The lock is held only to insert
// or take out an entry; entries are released and their threads joined outside it. The
// destructor (or shutdown()) releases every watcher and joins its thread, so none outlives the
// event sink that the owner keeps alive until then.
class Watchers {
 public:
  Watchers() = default;
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // Starts (or restarts) watching `folder` for the session: the folder and every folder below it
  // that is not noise, as they are now and as they are made; symbolic links are not followed.
  // Folders that cannot be watched are looked over on a timer instead, and the first of them is
  // said once on standard error and to the page ("worktree:partial"). Throws base::Error with "no
  // worktree at …", "could not start a worktree watcher: …" or "could not watch …: …"; an earlier
  // watcher of the session then keeps running.
  void watch(ipc::EventSink& events, const std::string& session_id,
             const std::filesystem::path& folder);
  // Never fails.
  void unwatch(std::string_view session_id);
  bool watching(std::string_view session_id);

  void shutdown();

 private:
  struct Entry {
    std::unique_ptr<FsWatcher> watcher;
    std::thread thread;
    ~Entry();
  };
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> by_session_;
};

}  // namespace tolva_desktop::watch
