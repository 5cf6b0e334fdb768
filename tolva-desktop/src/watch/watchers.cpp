#include "tolva-desktop/src/watch/watchers.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/unicode.hpp"

namespace tolva_desktop::watch {
namespace {

constexpr std::array<std::string_view, 9> kNoiseNames = {
    ".git",   "dist",        "build",       ".next",       ".venv",
    "target", ".svelte-kit", "__pycache__", "node_modules"};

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

// The sending end of a session's channel; the channel closes when the last handler copy goes.
struct Sender {
  std::shared_ptr<SignalChannel> channel;
  ~Sender() { channel->close(); }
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

bool wait_for_settle(SignalChannel& signals) {
  if (!signals.recv()) return false;
  auto window_end = std::chrono::steady_clock::now() + kSettleWindow;
  while (signals.recv_until(window_end)) {
  }
  return true;
}

Watchers::Entry::~Entry() {
  // The watcher holds the only sender: releasing it closes the channel and ends the thread.
  watcher.reset();
  if (thread.joinable()) thread.join();
}

Watchers::~Watchers() { shutdown(); }

void Watchers::watch(ipc::EventSink& events, const std::string& session_id,
                     const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    throw base::Error("no worktree at " + path_text(folder));
  }
  auto channel = std::make_shared<SignalChannel>();
  std::shared_ptr<Sender> sender(new Sender{channel});
  auto entry = std::make_unique<Entry>();
  auto notice = std::make_shared<PartialNotice>(events, session_id, path_text(folder));
  try {
    entry->watcher = std::make_unique<FsWatcher>(
        [sender](std::expected<FsEvent, base::Error> event) {
          if (!event || event->kind == EventKind::Access) return;
          for (const auto& path : event->paths) {
            if (!is_noise(path)) {
              sender->channel->send(Signal{});
              return;
            }
          }
        },
        [notice](const std::filesystem::path& path, const base::Error& why) {
          notice->tell(path, why);
        });
  } catch (const base::Error& e) {
    throw base::Error("could not start a worktree watcher: " + e.full());
  }
  sender.reset();
  // The whole tree but its noise, so a top-level folder made again (a checkout, `rm -rf src`
  // and back) is watched like any other new folder. Links are not followed out of it.
  try {
    entry->watcher->watch(folder, true, [](const auto& p) { return is_noise(p); });
  } catch (const base::Error& e) {
    throw base::Error("could not watch " + path_text(folder) + ": " + e.full());
  }
  try {
    entry->thread = std::thread([&events, channel, session_id] {
      while (wait_for_settle(*channel)) {
        events.try_send(ipc::events::kWorktreeChanged, {session_id});
      }
    });
  } catch (const std::system_error& e) {
    throw base::Error(std::string("could not start a worktree watcher: ") + e.what());
  }
  std::unique_ptr<Entry> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = by_session_[session_id];
    replaced = std::move(slot);
    slot = std::move(entry);
  }
}

void Watchers::unwatch(std::string_view session_id) {
  std::unique_ptr<Entry> taken;
  {
    std::lock_guard lock(mu_);
    auto it = by_session_.find(session_id);
    if (it == by_session_.end()) return;
    taken = std::move(it->second);
    by_session_.erase(it);
  }
}

bool Watchers::watching(std::string_view session_id) {
  std::lock_guard lock(mu_);
  return by_session_.contains(session_id);
}

void Watchers::shutdown() {
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(by_session_);
  }
}

}  // namespace tolva_desktop::watch
