// The session_context command.
#include "tolva-desktop/src/commands/support/session_context.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/src/unicode.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/converge/verify.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/support/repo_name.hpp"
#include "tolva-desktop/src/commands/support/session_root.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using tolva_core::converge::Ledger;
using tolva_core::converge::VerifyStatus;

// Keeps discovery order and compares only with the previous entry, so test, test, lint, test gives
// test, lint, test.
std::vector<std::string> check_kinds(const fs::path& root) {
  std::vector<std::string> kinds;
  for (const tolva_core::converge::Command& command :
       tolva_core::converge::discover_commands(root)) {
    std::string kind = base::to_lower(tolva_core::converge::check_kind_name(command.kind));
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(std::move(kind));
  }
  return kinds;
}

// Adds at most two facts: the recurrent counts summed over the rows, then the verify outcome of
// the last row alone.
void add_ledger_facts(const Ledger& ledger, std::vector<ContextFact>& facts) {
  ContextFact recurrent{.kind = "recurrent"};
  for (const tolva_core::converge::LedgerRow& row : ledger.rows) {
    const uint64_t n = row.recurrent.count();
    // Rows without recurrences must not stretch the range: rounds 1, 2, 3 with counts 0, 2, 1 give
    // count 3, from_round 2 and to_round 3.
    if (n == 0) continue;
    recurrent.count += n;
    if (!recurrent.from_round) recurrent.from_round = row.round;
    recurrent.to_round = row.round;
  }
  // from_round is set exactly when some row had a nonzero count, so it doubles as the test for
  // having a fact.
  if (recurrent.from_round) facts.push_back(recurrent);

  // Calling back() on an empty vector is undefined, so this check has to come first.
  if (ledger.rows.empty()) return;
  const tolva_core::converge::LedgerRow& last = ledger.rows.back();
  const char* kind = nullptr;
  switch (last.verify) {
    case VerifyStatus::Passed:
      kind = "verify-pass";
      break;
    case VerifyStatus::Failed:
      kind = "verify-fail";
      break;
    case VerifyStatus::NoChecks:
      kind = "verify-no-checks";
      break;
    // These outcomes leave kind null: no verify fact is added, and earlier rounds are not searched
    // for one.
    case VerifyStatus::TimedOut:
    case VerifyStatus::Skipped:
    case VerifyStatus::NotRun:
      break;
  }
  if (kind) facts.push_back(ContextFact{.kind = kind, .from_round = last.round});
}

// Whole seconds from the newest modification among the changed paths to `now`; none when no
// time can be read or the newest lies ahead of `now`.
std::optional<uint64_t> newest_change_age(const fs::path& worktree,
                                          const std::vector<std::string>& paths, base::Time now) {
  std::optional<base::Time> newest;
  for (const std::string& path : paths) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(worktree / path, ec);
    if (ec) continue;  // gone, renamed or unreadable
    // The file clock may count from another epoch, so the time is moved to the system clock before
    // it is compared with now.
    const base::Time at = std::chrono::time_point_cast<base::Time::duration>(
        std::chrono::file_clock::to_sys(written));
    if (!newest || at > *newest) newest = at;
  }
  if (!newest || *newest > now) return std::nullopt;
  // The check above keeps the difference from being negative, which would wrap to a huge unsigned
  // value. Part seconds are dropped: 90.7 gives 90.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - *newest).count());
}

}  // namespace

SessionContext session_context(const std::optional<std::string>& session_id, base::Time now) {
  SessionContext context;
  const fs::path root =
      session_id ? session_root(*session_id) : tolva_core::config::get_project_root();
  context.repo = repo_name(root.native());
  context.checks = check_kinds(root);
  // Without a session there is no ledger or worktree to look up, so the result holds only the
  // repository name and checks.
  if (!session_id) return context;

  // The store and the worktree are read in separate try blocks, so a failure in this one still
  // lets the uncommitted fact be added.
  try {
    tolva_core::session::SessionManager store;
    if (auto converge = store.get_session(*session_id).converge) {
      add_ledger_facts(converge->ledger, context.facts);
    }
  } catch (const std::exception&) {
    // No record, no facts from it.
  }

  try {
    tolva_core::worktree::WorktreeManager manager(root);
    if (!manager.exists(*session_id)) return context;
    const std::vector<std::string> changed = manager.changed_files(*session_id);
    if (changed.empty()) return context;
    // Set before the fact is built, since the fact copies the branch as its detail.
    context.branch = manager.branch(*session_id);
    context.facts.push_back(ContextFact{
        .kind = "uncommitted",
        .count = changed.size(),
        .age_secs = newest_change_age(manager.path_for(*session_id), changed, now),
        .detail = context.branch,
    });
  } catch (const std::exception&) {
    // No worktree manager or no listing: nothing to say about uncommitted work.
  }
  return context;
}

}  // namespace tolva_desktop::commands
