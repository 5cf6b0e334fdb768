#include "tolva-core/src/session/run_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "tolva-core/src/converge/loop_run.hpp"
#include "tolva-core/src/converge/outside.hpp"
#include "tolva-core/src/converge/writeset.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::session {

namespace {

namespace fs = std::filesystem;

// Whether `id` can name a lock file at all: not a path, not empty.
bool names_a_file(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of("/\\") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Whether someone holds the lock of the open file `fd`, without taking it.
bool lock_held(int fd) {
  struct flock probe = whole_file(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

std::optional<RunLock> RunLock::try_take(const fs::path& sessions_dir, std::string_view id) {
  fs::path dir = sessions_dir / "runs";
  if (std::error_code ec = base::create_private_dirs(dir)) {
    throw base::Error(ec.message())
        .context("could not make the run lock folder " + base::debug_quote(dir));
  }
  fs::path file = dir / (std::string(id) + ".lock");
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    throw base::Error(base::os_error_text(errno))
        .context("could not open the run lock " + base::debug_quote(file));
  }
  struct flock lock = whole_file(F_WRLCK);
  while (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return std::nullopt;
    throw base::Error(base::os_error_text(errno))
        .context("could not lock the run lock " + base::debug_quote(file));
  }
  return RunLock(std::move(fd));
}

bool RunLock::held(const fs::path& sessions_dir, std::string_view id) {
  if (!names_a_file(id)) return false;
  fs::path file = sessions_dir / "runs" / (std::string(id) + ".lock");
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd.valid() && lock_held(fd.get());
}

std::set<std::string> RunLock::held_ids(const fs::path& sessions_dir) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sessions_dir / "runs", ec)) {
    const fs::path& file = entry.path();
    if (file.extension() != ".lock") continue;
    std::string id = file.stem().string();
    if (held(sessions_dir, id)) ids.insert(std::move(id));
  }
  return ids;
}

void note_run_baseline(const SessionManager& store, std::string_view id, const fs::path& worktree) {
  try {
    converge::Snapshot snapshot = converge::WriteSet::snapshot(worktree);
    store.note_run_baseline(id, RunInFlight::Baseline{.worktree = worktree.string(),
                                                      .stash = std::move(snapshot.stash),
                                                      .untracked = std::move(snapshot.untracked),
                                                      .ignored = std::move(snapshot.ignored)});
  } catch (const std::exception&) {
  }
}

namespace {

// What the run left unrecorded: the row of the pass it was in, or of what the worktree changed
// after its last row (none when nothing did, or when it cannot be told), and the question for
// what the pass wrote outside the worktree.
struct Left {
  std::optional<converge::LedgerRow> row;
  std::vector<converge::QueueItem> raised;
};

Left left_by(const ConvergeState& state) {
  const RunInFlight& mark = *state.in_flight;
  Left left;
  std::optional<converge::WriteSet> written;
  std::error_code ec;
  if (mark.baseline && fs::is_directory(mark.baseline->worktree, ec)) {
    try {
      written = converge::WriteSet::since(
          mark.baseline->worktree,
          converge::Snapshot{
              mark.baseline->stash, mark.baseline->untracked,
              mark.baseline->ignored.value_or(std::map<std::string, std::string>{})});
      // Only a pass's own ignored writes are asked about, and only against a mark that noted
      // the ignored files.
      if (!mark.pass || !mark.baseline->ignored) written->ignored.clear();
    } catch (const std::exception&) {
    }
  }
  if (!mark.pass && (!written || written->paths.empty())) return left;
  converge::LedgerRow row;
  row.round = state.ledger.rows.empty() ? 1 : state.ledger.rows.back().round + 1;
  if (mark.pass) {
    row.round = mark.pass->round;
    row.found = mark.pass->found;
    row.needs_decision = mark.pass->needs_decision;
    row.suppressed = mark.pass->suppressed;
  }
  if (written) {
    row.added_lines = written->added;
    row.removed_lines = written->removed;
    row.ignored_written = written->ignored;
  }
  row.verify = converge::VerifyStatus::Skipped;
  std::vector<std::string> strays;
  if (mark.pass && mark.pass->outside) {
    if (auto outside = converge::OutsideState::from_text(*mark.pass->outside)) {
      try {
        strays = outside->changed_since();
      } catch (const std::exception&) {
      }
    }
  }
  if (mark.pass && (!strays.empty() || !row.ignored_written.empty())) {
    left.raised.push_back(
        converge::outside_question(mark.pass->round, strays, row.ignored_written));
  }
  left.row = std::move(row);
  return left;
}

}  // namespace

bool end_run_left_in_flight(const SessionManager& store, std::string_view id,
                            std::optional<converge::LedgerExit> exit) {
  auto state = store.get_converge(id);
  if (!state || !state->in_flight) return false;
  Left left = left_by(*state);
  return store.end_orphaned_run(id, std::move(left.row), left.raised, std::move(exit));
}

void end_orphaned_runs() {
  try {
    SessionManager store;
    for (const auto& session : store.list_sessions(500, 0)) {
      try {
        auto state = store.get_converge(session.id);
        if (!state || !state->in_flight) continue;
        auto lock = RunLock::try_take(store.sessions_dir(), session.id);
        if (lock) end_run_left_in_flight(store, session.id);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tolva_core::session
