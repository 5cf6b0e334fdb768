#include "tolva-core/src/session/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <exception>
#include <string>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "tolva-core/src/converge/writeset.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::session {

std::optional<RunLock> RunLock::try_take(const std::filesystem::path& sessions_dir,
                                         std::string_view id) {
  std::filesystem::path dir = sessions_dir / "runs";
  if (std::error_code ec = base::create_private_dirs(dir)) {
    throw base::Error(ec.message())
        .context("could not make the run lock folder " + base::debug_quote(dir));
  }
  std::filesystem::path file = dir / (std::string(id) + ".lock");
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    throw base::Error(base::os_error_text(errno))
        .context("could not open the run lock " + base::debug_quote(file));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw base::Error(base::os_error_text(errno))
        .context("could not lock the run lock " + base::debug_quote(file));
  }
  return RunLock(std::move(fd));
}

void note_run_baseline(const SessionManager& store, std::string_view id,
                       const std::filesystem::path& worktree) {
  try {
    converge::Snapshot snapshot = converge::WriteSet::snapshot(worktree);
    store.note_run_baseline(id, RunInFlight::Baseline{.worktree = worktree.string(),
                                                      .stash = std::move(snapshot.stash),
                                                      .untracked = std::move(snapshot.untracked)});
  } catch (const std::exception&) {
  }
}

namespace {

// The row of the round the dead process was in, for what the worktree changed after the
// baseline; none when nothing did, or when it cannot be told.
std::optional<converge::LedgerRow> change_since(const ConvergeState& state) {
  const auto& baseline = state.in_flight->baseline;
  if (!baseline) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(baseline->worktree, ec)) return std::nullopt;
  converge::WriteSet written;
  try {
    written = converge::WriteSet::since(baseline->worktree,
                                        converge::Snapshot{baseline->stash, baseline->untracked});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (written.paths.empty()) return std::nullopt;
  converge::LedgerRow row;
  row.round = state.ledger.rows.empty() ? 1 : state.ledger.rows.back().round + 1;
  row.added_lines = written.added;
  row.removed_lines = written.removed;
  row.verify = converge::VerifyStatus::Skipped;
  return row;
}

}  // namespace

void end_orphaned_runs() {
  try {
    SessionManager store;
    for (const auto& session : store.list_sessions(500, 0)) {
      try {
        auto state = store.get_converge(session.id);
        if (!state || !state->in_flight) continue;
        auto lock = RunLock::try_take(store.sessions_dir(), session.id);
        if (lock) store.end_orphaned_run(session.id, change_since(*state));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tolva_core::session
