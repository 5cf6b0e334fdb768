#pragma once
// tolva_core::session::RunLock: one converge run per session across every Tolva process.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/src/fd.hpp"

namespace tolva_core::session {

// An exclusive advisory lock on <sessions>/runs/<id>.lock, held by the process whose run works on
// the session. The kernel lets go of it when that process ends, however it ends, so a lock that
// can be taken means no live process runs the session.
class RunLock {
 public:
  // The session's lock, or none while another holder has it. `id` is a full session id. Throws
  // base::Error when the lock file cannot be made or opened.
  static std::optional<RunLock> try_take(const std::filesystem::path& sessions_dir,
                                         std::string_view id);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;

 private:
  explicit RunLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

class SessionManager;

// Notes in the in-flight mark of the session's run what `worktree` holds now, so that after this
// process dies the next start can count what changed after it. Never fails: a worktree git
// cannot describe is not noted, and the last note stands.
void note_run_baseline(const SessionManager& store, std::string_view id,
                       const std::filesystem::path& worktree);

// Ends the runs that the session records show in flight although no process holds their run lock
// (the process died): each reads as interrupted, its rows and questions kept, with a row more for
// what the worktree changed after the last noted baseline (lines counted, verify skipped), when
// anything did. Never fails.
void end_orphaned_runs();

}  // namespace tolva_core::session
