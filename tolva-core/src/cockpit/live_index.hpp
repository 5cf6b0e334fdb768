#pragma once
// LiveIndex: what the agents working in the cockpit's worktrees are doing, keyed by the folder
// their transcripts record, and LiveCache, the short-lived copy the fleet view reuses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolva_core::cockpit {

// One agent as the fleet view shows it.
struct AgentLive {
  uint8_t live_code = 0;  // liveness::resolve's code, 0 to 4
  std::optional<uint64_t> ctx_tokens;
  std::optional<uint64_t> ctx_window;

  bool operator==(const AgentLive&) const = default;
};

class LiveCache;

// A map from a working folder to the agent that last wrote a transcript there. Folders are kept
// and looked up in their canonical form, so a symbolic link in HOME or in a worktree's path
// names the same agent as the real folder the agent CLI records.
class LiveIndex {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // An index stays in the cache this long.
  static constexpr std::chrono::milliseconds kCacheLifetime{1500};

  // Joins the transcripts under the worktrees root and the adopted worktrees with the hook event
  // log and the live agent processes. Reads files and runs `ps`: blocking. Never throws; what
  // cannot be read leaves the index empty or partial.
  static LiveIndex gather();

  // The cached index while it is younger than kCacheLifetime by `clock`, else a fresh gather
  // stored in the cache. Callers that find the cache stale while another one is building wait
  // for that build instead of starting their own. Never throws.
  static std::shared_ptr<const LiveIndex> cached(LiveCache& cache, const Clock& clock);
  static std::shared_ptr<const LiveIndex> cached(LiveCache& cache);

  // The agent recorded for exactly this folder (no parent or child folder matches).
  const AgentLive* find(const std::filesystem::path& folder) const;

  // Adds an agent unless the folder already has one, so the first (newest) entry wins.
  void insert(std::string_view cwd, AgentLive agent);

  const std::map<std::string, AgentLive, std::less<>>& agents() const { return agents_; }

 private:
  std::map<std::string, AgentLive, std::less<>> agents_;
};

// The folder text an index is keyed by: an absolute path with its links resolved as far as it
// exists, else the text as given.
std::string canonical_folder(std::string_view folder);

// The fleet view's copy of the last index and when it was stored. Every member is behind `mu_`,
// which is held only to copy or swap a pointer, never across a build.
class LiveCache {
 public:
  LiveCache() = default;
  LiveCache(const LiveCache&) = delete;
  LiveCache& operator=(const LiveCache&) = delete;

 private:
  friend class LiveIndex;
  struct Stored {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const LiveIndex> index;
  };
  std::mutex mu_;
  std::optional<Stored> stored_;
  // The build in progress, shared by every caller that finds the cache stale meanwhile.
  std::optional<std::shared_future<std::shared_ptr<const LiveIndex>>> building_;
};

}  // namespace tolva_core::cockpit
