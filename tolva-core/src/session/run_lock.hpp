#pragma once
// tolva_core::session::RunLock: one converge run per session across every Tolva process.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/src/fd.hpp"
#include "tolva-core/src/converge/records.hpp"

namespace tolva_core::session {

// An exclusive lock on <sessions>/runs/<id>.lock (an open file description lock), held by the
// process whose run works on the session. The kernel lets go of it when that process ends,
// however it ends, so a lock that can be taken means no live process runs the session; and
// whether someone holds it can be asked without taking it.
class RunLock {
 public:
  // The session's lock, or none while another holder has it. `id` is a full session id. Throws
  // base::Error when the lock file cannot be made or opened.
  static std::optional<RunLock> try_take(const std::filesystem::path& sessions_dir,
                                         std::string_view id);
  // Whether a run of any process (this one included) holds the session's lock now. Never fails:
  // what cannot be asked reads as not held.
  static bool held(const std::filesystem::path& sessions_dir, std::string_view id);
  // The sessions whose lock a run holds now.
  static std::set<std::string> held_ids(const std::filesystem::path& sessions_dir);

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

// Ends the run the session's record shows in flight although it runs no more (the caller holds
// its run lock): its rows and questions kept, with a row more for the fix pass it was in (what
// the round's review found and what the worktree changed after the noted baseline, verify
// skipped) or, between passes, for what the worktree changed after its last row when anything
// did; the question about what the pass wrote outside the worktree; and `exit` (interrupted
// unless given) as its end. False when nothing was marked. Throws when the store cannot keep it.
bool end_run_left_in_flight(const SessionManager& store, std::string_view id,
                            std::optional<converge::LedgerExit> exit = std::nullopt);

// Ends, as interrupted, the runs that the session records show in flight although no process
// holds their run lock (the process died). Never fails.
void end_orphaned_runs();

}  // namespace tolva_core::session
