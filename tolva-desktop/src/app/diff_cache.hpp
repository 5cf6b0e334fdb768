#pragma once
// DiffCache: the last diff the review panel indexed, per session, for the parts it asks for next.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tolva-core/src/worktree/diff_index.hpp"

namespace tolva_desktop::app {

// Keeps the split diffs of the few sessions asked most recently; an older one is dropped (and
// taken again from git when its parts are asked for). The lock is held only to look up or store.
class DiffCache {
 public:
  using Diff = std::shared_ptr<const tolva_core::worktree::SplitDiff>;

  explicit DiffCache(size_t capacity = 4) : capacity_(capacity) {}

  void put(std::string_view session_id, Diff diff) {
    std::lock_guard lock(mu_);
    drop(session_id);
    entries_.emplace_front(std::string(session_id), std::move(diff));
    if (entries_.size() > capacity_) entries_.pop_back();
  }

  Diff get(std::string_view session_id) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, diff] : entries_) {
      if (id == session_id) return diff;
    }
    return nullptr;
  }

 private:
  void drop(std::string_view session_id) {
    entries_.remove_if([&](const auto& entry) { return entry.first == session_id; });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, Diff>> entries_;  // the most recent first
};

}  // namespace tolva_desktop::app
