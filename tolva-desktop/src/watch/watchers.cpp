/*
 * Turns file activity in the watched folders into at most one change event per session for each
 * settle window. watch() registers a folder with the shared FsWatcher; the thread in run() polls
 * it, and an event that is not noise goes through changed(), which opens a window and queues the
 * session in settling_. When the window ends, run() sends the event and drops the session from the
 * queue. mu_ guards the session map and reader_mu_ the making and stopping of the reader; the two
 * are never held together, and run() takes neither.
 */
#include "tolva-desktop/src/watch/watchers.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/unicode.hpp"

namespace tolva_desktop::watch {
namespace {

constexpr std::array<std::string_view, 9> kNoiseNames = {
    ".git",   "dist",        "build",       ".next",       ".venv",
    "target", ".svelte-kit", "__pycache__", "node_modules"};

// Names are compared whole, so "build" is noise while "builds" and ".gitignore" are not; only the
// "~" ending and the ".#" start match part of a name.
bool is_noise_name(std::string_view name) {
  for (std::string_view n : kNoiseNames) {
    if (name == n) return true;
  }
  return name.ends_with('~') || (name.size() >= 2 && name.starts_with(".#"));
}

std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

// Said once per watcher, on standard error and to the page, when some folder cannot be watched.
struct PartialNotice {
  ipc::EventSink& events;
  std::string session_id;
  std::string folder;
  std::atomic<bool> told{false};

  void tell(const std::filesystem::path& path, const base::Error& why) {
    if (told.exchange(true)) return;
    fmt::print(stderr,
               "tolva: watching {} is partial: {} could not be watched ({}); changes there are "
               "looked for every {} s\n",
               folder, path_text(path), why.full(), kRescanEvery.count());
    std::fflush(stderr);
    events.try_send(ipc::events::kWorktreePartial, {session_id, path_text(path)});
  }
};

}  // namespace

bool is_noise(const std::filesystem::path& path) {
  for (const auto& component : path) {
    const std::string& name = component.native();
    if (!base::is_valid_utf8(name)) continue;
    if (is_noise_name(name)) return true;
  }
  return false;
}

bool Settle::note(Clock::time_point now) {
  // A change inside an open window does not move its end: after changes at 0 ms and 390 ms, take()
  // still answers at 400 ms.
  if (end_) return false;
  end_ = now + kSettleWindow;
  return true;
}

bool Settle::take(Clock::time_point now) {
  if (!end_ || now < *end_) return false;
  end_.reset();
  return true;
}

struct Watchers::Session {
  ipc::EventSink& events;
  std::string id;
  FsWatcher::RootId root = 0;
  // Cleared when the session is let go or replaced; run() checks it just before sending, so a
  // window still open then ends without an event.
  std::atomic<bool> active{true};
  Settle settle;  // the reader thread's alone
};

Watchers::~Watchers() { shutdown(); }

FsWatcher& Watchers::reader() {
  std::lock_guard lock(reader_mu_);
  if (fs_) return *fs_;
  auto fs = std::make_unique<FsWatcher>();
  if (!wake_.valid()) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) throw base::Error(base::os_error_text(errno));
  }
  fs_ = std::move(fs);
  // run() uses fs_ at once, so it is set before the thread starts. If the thread cannot start, fs_
  // is cleared again, or later calls would return an instance that nobody reads.
  try {
    thread_ = std::thread(&Watchers::run, this);
  } catch (const std::system_error& e) {
    fs_.reset();
    throw base::Error(e.what());
  }
  return *fs_;
}

void Watchers::wake() {
  uint64_t one = 1;
  // A failed write for a full counter loses nothing: the descriptor is then already readable, so
  // poll() returns anyway.
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void Watchers::changed(const std::shared_ptr<Session>& session) {
  // note() is true only for the change that opens a window, so a session is queued at most once.
  if (session->settle.note(std::chrono::steady_clock::now())) settling_.push_back(session);
}

void Watchers::run() {
  using Clock = std::chrono::steady_clock;
  while (true) {
    // No timer runs while no window is open and every folder is watched.
    std::optional<Clock::time_point> next = fs_->rescan_due();
    for (const auto& session : settling_) {
      if (!next || *session->settle.due() < *next) next = session->settle.due();
    }
    int timeout = -1;
    if (next) {
      // Rounded up: with 2.3 ms left, a timeout of 2 would wake too early and the loop would spin
      // on zero timeouts until the window ended; 3 lands past it.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{fs_->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
    }
    if (stopping_) return;
    if (fds[0].revents != 0 && !fs_->take_events()) return;
    fs_->rescan();
    const Clock::time_point now = Clock::now();
    std::erase_if(settling_, [&](const std::shared_ptr<Session>& session) {
      if (!session->settle.take(now)) return false;
      if (session->active) session->events.try_send(ipc::events::kWorktreeChanged, {session->id});
      return true;
    });
  }
}

// The new watch is registered before the old one is let go, so a throw on the way leaves the map
// entry and the earlier watch as they were.
void Watchers::watch(ipc::EventSink& events, const std::string& session_id,
                     const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    throw base::Error("no worktree at " + path_text(folder));
  }
  FsWatcher* fs = nullptr;
  try {
    fs = &reader();
  } catch (const base::Error& e) {
    throw base::Error("could not start a worktree watcher: " + e.full());
  }
  auto session = std::shared_ptr<Session>(new Session{events, session_id});
  auto notice = std::make_shared<PartialNotice>(events, session_id, path_text(folder));
  // The whole tree but its noise, so a top-level folder made again (a checkout, `rm -rf src`
  // and back) is watched like any other new folder. Links are not followed out of it.
  try {
    session->root = fs->watch(
        folder, true,
        [this, session](std::expected<FsEvent, base::Error> event) {
          if (!event || event->kind == EventKind::Access) return;
          for (const auto& path : event->paths) {
            if (!is_noise(path)) {
              changed(session);
              return;
            }
          }
        },
        [](const auto& p) { return is_noise(p); },
        [notice](const std::filesystem::path& path, const base::Error& why) {
          notice->tell(path, why);
        });
  } catch (const base::Error& e) {
    throw base::Error("could not watch " + path_text(folder) + ": " + e.full());
  }
  // The reader's timer now covers the folders left out, if any.
  if (fs->rescan_due()) wake();
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = by_session_[session_id];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  if (replaced) {
    replaced->active = false;
    std::lock_guard lock(reader_mu_);
    if (fs_) fs_->unwatch(replaced->root);
  }
}

void Watchers::unwatch(std::string_view session_id) {
  std::shared_ptr<Session> taken;
  {
    std::lock_guard lock(mu_);
    auto it = by_session_.find(session_id);
    if (it == by_session_.end()) return;
    taken = std::move(it->second);
    by_session_.erase(it);
  }
  taken->active = false;
  std::lock_guard lock(reader_mu_);
  if (fs_) fs_->unwatch(taken->root);
}

bool Watchers::watching(std::string_view session_id) {
  std::lock_guard lock(mu_);
  return by_session_.contains(session_id);
}

// The thread is joined while reader_mu_ is held, which works because run() never locks it.
// stopping_ is set before the wake so that the woken thread sees it, and reset after the join so
// that a later watch() can start a new thread. Only after the join may settling_ and fs_ be
// touched here.
void Watchers::shutdown() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(by_session_);
  }
  for (auto& [id, session] : all) session->active = false;
  std::lock_guard lock(reader_mu_);
  if (thread_.joinable()) {
    stopping_ = true;
    wake();
    thread_.join();
    stopping_ = false;
  }
  settling_.clear();
  // Closing the instance lets every watch go at once.
  fs_.reset();
}

}  // namespace tolva_desktop::watch
