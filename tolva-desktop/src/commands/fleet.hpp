#pragma once
// The fleet view: one row per stored session with its converge state, open decisions, worktree
// line counts and live agent state, sorted so that what needs attention comes first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"
#include "tolva-core/src/cockpit/live_index.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"

namespace tolva_desktop::commands {

// One session of the fleet. Every key is written; an absent value as null.
struct FleetRowDto {
  std::string session_id;
  std::string title;
  std::optional<std::string> repo;
  std::optional<std::string> repo_path;
  std::optional<std::string> branch;
  uint64_t added = 0;
  uint64_t removed = 0;
  std::string verify = "none";
  uint64_t needs_decision = 0;
  std::optional<std::string> profile;
  bool adopted = false;
  std::optional<std::string> agent_command;
  std::string state = "idle";
  std::optional<std::string> updated_at;
  std::optional<std::string> live_state;
  std::optional<uint64_t> ctx_tokens;
  std::optional<uint64_t> ctx_window;

  bool operator==(const FleetRowDto&) const = default;
};

struct FleetDto {
  std::vector<FleetRowDto> rows;
  uint64_t need_you = 0;   // rows with open decisions
  uint64_t running = 0;    // rows whose state is "running"
  uint64_t converged = 0;  // rows whose state is "converged"
  uint64_t repos = 0;      // distinct project-root texts (compared as text)
  uint64_t total = 0;
};

// Sort rank of a row state; lower comes first. Exact, case-sensitive match.
int fleet_rank(std::string_view state);

// The fleet's text for a verify outcome.
std::string_view verify_text(tolva_core::converge::VerifyStatus status);

// The fleet's text for a liveness code; "—" for no record.
std::optional<std::string> live_state_text(uint8_t code);

// Lines added and removed over `git diff --numstat` output. Fields that are not plain unsigned
// numbers (the "-" of a binary file, an empty field, one too large) count 0.
struct LineCounts {
  uint64_t added = 0;
  uint64_t removed = 0;
  bool operator==(const LineCounts&) const = default;
};
LineCounts sum_numstat(std::string_view numstat);

// What every row of one repository shares, asked of git once by the first of its rows' jobs that
// needs it: the common git folder, which each row's worktree must be registered in, and the
// branch of the main checkout above it, which the rows' merge bases are taken against.
class RepoAnswers {
 public:
  const std::optional<std::filesystem::path>& common_dir(const std::filesystem::path& project_root);
  const std::optional<std::string>& base_branch(const std::filesystem::path& project_root);

 private:
  void ask(const std::filesystem::path& project_root);
  std::once_flag asked_;
  std::optional<std::filesystem::path> common_dir_;
  std::optional<std::string> base_branch_;
};

// What the git job of one row finds out.
struct RowJob {
  std::filesystem::path project_root;
  std::string session_id;
  std::filesystem::path worktree;
  size_t index = 0;  // the row it fills
  // Shared by the jobs of one repository; none asks git for this job alone.
  std::shared_ptr<RepoAnswers> repo;
};
struct RowJobResult {
  size_t index = 0;
  uint64_t added = 0;
  uint64_t removed = 0;
  std::optional<std::string> branch;
  bool operator==(const RowJobResult&) const = default;
};

// The worktree's branch, and its lines added and removed against its merge base (its HEAD when
// it has none), the files git does not track yet counted as added. A git that cannot run or
// fails gives zero counts.
RowJobResult fleet_row_job(const RowJob& job);

// Jobs run at most this many at once, so a large fleet does not start thousands of git processes
// together.
inline constexpr size_t kMaxRowJobs = 8;

using RowJobFn = std::function<RowJobResult(const RowJob&)>;

// Runs the jobs, at most `parallel` at once; the result of each job at its position, none for a
// job that threw.
std::vector<std::optional<RowJobResult>> run_row_jobs(const std::vector<RowJob>& jobs,
                                                      const RowJobFn& fn,
                                                      size_t parallel = kMaxRowJobs);

// Sorts stably by rank of state, then newest updated_at first (rows without one last).
void sort_fleet_rows(std::vector<FleetRowDto>& rows);

// The fleet of the listed sessions: their rows with the jobs' results, sorted and counted.
// `in_flight` holds the ids of sessions with a converge run going. Reads the records through
// `store`; a record that cannot be read still gives a row.
FleetDto build_fleet(const tolva_core::session::SessionManager& store,
                     const std::vector<tolva_core::session::Session>& sessions,
                     const std::set<std::string>& in_flight,
                     const tolva_core::cockpit::LiveIndex& live,
                     const RowJobFn& job = fleet_row_job);
// The same, with the live index asked for only once the jobs are done, so that it can be built
// meanwhile.
using LiveIndexFn = std::function<const tolva_core::cockpit::LiveIndex&()>;
FleetDto build_fleet(const tolva_core::session::SessionManager& store,
                     const std::vector<tolva_core::session::Session>& sessions,
                     const std::set<std::string>& in_flight, const LiveIndexFn& live,
                     const RowJobFn& job = fleet_row_job);

// The `fleet_state` command: at most 500 listed sessions. Throws only when the store cannot be
// opened or listed.
FleetDto fleet_state(app::AppState& state);

// The row of one listed session as `fleet_state` builds it, from that session's own record and
// git commands only; none when the session is not among the listed ones. The page asks for it
// when one session's files change, instead of the whole fleet.
std::optional<FleetRowDto> fleet_row(app::AppState& state, std::string_view session_id,
                                     const RowJobFn& job = fleet_row_job);

}  // namespace tolva_desktop::commands

template <>
struct base::json::Record<tolva_desktop::commands::FleetRowDto> {
  using R = tolva_desktop::commands::FleetRowDto;
  static constexpr std::string_view name = "FleetRowDto";
  static inline const auto fields = std::tuple{
      required("session_id", &R::session_id),
      required("title", &R::title),
      nullable("repo", &R::repo),
      nullable("repo_path", &R::repo_path),
      nullable("branch", &R::branch),
      required("added", &R::added),
      required("removed", &R::removed),
      required("verify", &R::verify),
      required("needs_decision", &R::needs_decision),
      nullable("profile", &R::profile),
      required("adopted", &R::adopted),
      nullable("agent_command", &R::agent_command),
      required("state", &R::state),
      nullable("updated_at", &R::updated_at),
      nullable("live_state", &R::live_state),
      nullable("ctx_tokens", &R::ctx_tokens),
      nullable("ctx_window", &R::ctx_window),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::FleetDto> {
  using F = tolva_desktop::commands::FleetDto;
  static constexpr std::string_view name = "FleetDto";
  static inline const auto fields = std::tuple{
      required("rows", &F::rows),       required("need_you", &F::need_you),
      required("running", &F::running), required("converged", &F::converged),
      required("repos", &F::repos),     required("total", &F::total),
  };
};
