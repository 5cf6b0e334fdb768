#pragma once
// Watchers: the watched session folders, each burst of changes in one folded into one
// "worktree:changed" event; is_noise and Settle.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/fd.hpp"
#include "base/src/record.hpp"
#include "tolva-desktop/src/ipc/events.hpp"
#include "tolva-desktop/src/watch/fs_watcher.hpp"

namespace tolva_desktop::watch {

// How long a burst of changes is gathered before the page hears of it.
inline constexpr std::chrono::milliseconds kSettleWindow{400};

// Whether a changed path concerns version-control data, build output, dependency folders or an
// editor's scratch files: some component of the whole path (not only the part below the watched
// folder) is ".git", "dist", "build", ".next", ".venv", "target", ".svelte-kit", "__pycache__" or
// "node_modules", ends with "~", or starts with ".#". Components that are not UTF-8 are skipped.
bool is_noise(const std::filesystem::path& path);

// Folds a burst of changes into one answer: the window opens at the first change and ends
// kSettleWindow later, taking every change until then; a change after it opens the next one.
class Settle {
 public:
  using Clock = std::chrono::steady_clock;
  // True when this change opened a window.
  bool note(Clock::time_point now);
  // When the open window ends; none while no window is open.
  std::optional<Clock::time_point> due() const { return end_; }
  // True, once, when the open window has ended by `now`.
  bool take(Clock::time_point now);

 private:
  std::optional<Clock::time_point> end_;
};

// The watched session folders, at most one watch per session id, all on one inotify instance
// read by one thread, which also sends each session's "worktree:changed" once per settled burst.
// The instance and its thread are made by the first watch and kept until shutdown; a watch that
// finds no instance (the system's limit of them is reached) tries to make it again. Letting a
// session go lets its folders' watches go, after which at most one more event is sent for it.
// The destructor (or shutdown()) stops the thread, so that no event outlives the sinks the
// owner keeps alive until then.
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
  // watch of the session then keeps running.
  void watch(ipc::EventSink& events, const std::string& session_id,
             const std::filesystem::path& folder);
  // Never fails.
  void unwatch(std::string_view session_id);
  bool watching(std::string_view session_id);

  void shutdown();

 private:
  struct Session;
  // The instance, made when none is, and the thread that reads it; throws base::Error.
  FsWatcher& reader();
  void run();
  void wake();
  void changed(const std::shared_ptr<Session>& session);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> by_session_;

  std::mutex reader_mu_;  // making and stopping the instance and its thread
  std::unique_ptr<FsWatcher> fs_;
  base::UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Sessions with an open window: the reader thread's alone.
  std::vector<std::shared_ptr<Session>> settling_;
};

}  // namespace tolva_desktop::watch
