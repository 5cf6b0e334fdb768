#include "tolva-core/src/cockpit/live_index.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/unicode.hpp"
#include "tolva-core/src/cockpit/events.hpp"
#include "tolva-core/src/cockpit/liveness.hpp"
#include "tolva-core/src/cockpit/transcript.hpp"
#include "tolva-core/src/worktree/layout.hpp"

namespace tolva_core::cockpit {
namespace {

namespace fs = std::filesystem;

// The folders whose agents the index covers, each also in its canonical form when that differs:
// the agent CLI names its project folders after the real path it runs in.
std::vector<fs::path> scanned_folders() {
  std::vector<fs::path> folders{worktree::worktrees_root()};
  for (fs::path& adopted : worktree::adopted_worktrees()) folders.push_back(std::move(adopted));
  const size_t given = folders.size();
  for (size_t i = 0; i < given; ++i) {
    fs::path real(canonical_folder(base::lossy_utf8(folders[i].native())));
    if (real != folders[i] && std::find(folders.begin(), folders.end(), real) == folders.end()) {
      folders.push_back(std::move(real));
    }
  }
  return folders;
}

}  // namespace

std::string canonical_folder(std::string_view folder) {
  const fs::path path{std::string(folder)};
  if (!path.is_absolute()) return std::string(folder);
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec || real.empty()) return std::string(folder);
  // weakly_canonical keeps the trailing separator of "/a/b/"; the folder is the same without it.
  std::string text = base::lossy_utf8(real.native());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

LiveIndex LiveIndex::gather() {
  LiveIndex index;
  try {
    std::vector<fs::path> folders;
    try {
      folders = scanned_folders();
    } catch (const std::exception&) {
      return index;  // no home folder: no worktrees to look at
    }
    const std::vector<transcript::Transcript> transcripts = transcript::scan_under_any(folders);
    if (transcripts.empty()) return index;
    const std::map<std::string, events::Latest> latest = events::latest(events::load());
    // Listing the processes costs more than the rest of a rebuild, and only an agent whose
    // events named processes can be told apart by it: it is listed once one such is met.
    std::optional<events::PidSet> alive;
    const events::PidSet none;
    // Newest first, so the agent that wrote last in a folder is the one that stays.
    for (const transcript::Transcript& t : transcripts) {
      std::optional<events::Latest> entry;
      if (auto it = latest.find(t.sid); it != latest.end()) entry = it->second;
      if (entry && !entry->pids.empty() && !alive) alive = events::alive();
      index.insert(t.cwd, AgentLive{
                              .live_code = liveness::resolve(entry, alive ? *alive : none, t.mtime),
                              .ctx_tokens = t.context_tokens,
                              .ctx_window = transcript::context_window(t.model),
                          });
    }
  } catch (const std::exception&) {
    // What was gathered so far still stands.
  }
  return index;
}

std::shared_ptr<const LiveIndex> LiveIndex::cached(LiveCache& cache, const Clock& clock) {
  const auto now = clock();
  std::promise<std::shared_ptr<const LiveIndex>> mine;
  std::shared_future<std::shared_ptr<const LiveIndex>> pending;
  bool builder = false;
  {
    std::lock_guard lock(cache.mu_);
    // An instant before the stored one (a clock that went back) counts as no time at all.
    if (cache.stored_ && now - cache.stored_->at < kCacheLifetime) return cache.stored_->index;
    if (cache.building_) {
      pending = *cache.building_;
    } else {
      pending = mine.get_future().share();
      cache.building_ = pending;
      builder = true;
    }
  }
  if (!builder) return pending.get();

  std::shared_ptr<const LiveIndex> built;
  try {
    built = std::make_shared<const LiveIndex>(gather());
  } catch (...) {
    built = std::make_shared<const LiveIndex>();  // and the callers waiting on it get it too
  }
  const auto at = clock();
  {
    std::lock_guard lock(cache.mu_);
    cache.stored_ = LiveCache::Stored{at, built};
    cache.building_.reset();
  }
  mine.set_value(built);
  return built;
}

std::shared_ptr<const LiveIndex> LiveIndex::cached(LiveCache& cache) {
  return cached(cache, [] { return std::chrono::steady_clock::now(); });
}

const AgentLive* LiveIndex::find(const fs::path& folder) const {
  auto it = agents_.find(canonical_folder(base::lossy_utf8(folder.native())));
  return it == agents_.end() ? nullptr : &it->second;
}

void LiveIndex::insert(std::string_view cwd, AgentLive agent) {
  agents_.try_emplace(canonical_folder(cwd), agent);
}

}  // namespace tolva_core::cockpit
