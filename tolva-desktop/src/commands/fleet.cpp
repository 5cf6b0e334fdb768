// The fleet view command and its parts: rows, their git jobs, the sort and the counts.
#include "tolva-desktop/src/commands/fleet.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/git_path.hpp"
#include "base/src/lines.hpp"
#include "base/src/scratch_index.hpp"
#include "base/src/tasks.hpp"
#include "base/src/time.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/cockpit/liveness.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/session_states.hpp"
#include "tolva-core/src/worktree/git.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"
#include "tolva-desktop/src/commands/support/repo_name.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using tolva_core::converge::VerifyStatus;
using tolva_core::session::Session;
using tolva_core::session::SessionManager;
using tolva_core::worktree::WorktreeManager;

constexpr size_t kListLimit = 500;

// An unsigned decimal with at most one leading "+"; anything else counts 0.
uint64_t numstat_field(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  uint64_t value = 0;
  const char* end = field.data() + field.size();
  auto [stop, ec] = std::from_chars(field.data(), end, value);
  if (field.empty() || ec != std::errc() || stop != end) return 0;
  return value;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The row of one listed session, without what its git job fills in. Sets `worktree` when the
// session has one.
FleetRowDto session_row(const SessionManager& store, const Session& session, bool running,
                        std::optional<fs::path>& worktree) {
  FleetRowDto row;
  row.session_id = session.id;
  row.title = session.title;
  row.profile = session.profile;
  row.agent_command = session.agent_command;
  row.updated_at = base::format_rfc3339_offset(session.updated_at);

  std::optional<std::string> exit_label;
  try {
    tolva_core::session::SessionData data = store.get_session(session.id);
    if (data.converge) {
      row.needs_decision = data.converge->queue.open_count();
      if (data.converge->ledger.exit) {
        exit_label =
            tolva_core::converge::exit_as_now(*data.converge->ledger.exit, row.needs_decision)
                .label;
      }
      if (!data.converge->ledger.rows.empty()) {
        row.verify = verify_text(data.converge->ledger.rows.back().verify);
      }
    }
  } catch (const std::exception&) {
    // A record that cannot be read still has its row, with nothing known of its converge state.
  }
  if (row.needs_decision > 0) {
    row.state = "needs-decision";
  } else if (running) {
    row.state = "running";
  } else if (exit_label) {
    row.state = *exit_label;
  }

  if (!session.project_root) return row;
  row.repo_path = *session.project_root;
  row.repo = repo_name(*session.project_root);
  try {
    WorktreeManager manager{fs::path(*session.project_root)};
    if (!manager.exists(session.id)) return row;
    row.adopted = manager.is_adopted(session.id);
    worktree = manager.path_for(session.id);
  } catch (const std::exception&) {
    return row;  // no home folder: no worktree to look at
  }
  return row;
}

// What the agent working in the row's worktree is doing, as the live index has it.
void fill_live(FleetRowDto& row, const fs::path& worktree,
               const tolva_core::cockpit::LiveIndex& live) {
  if (const tolva_core::cockpit::AgentLive* agent = live.find(worktree)) {
    row.live_state = live_state_text(agent->live_code);
    row.ctx_tokens = agent->ctx_tokens;
    row.ctx_window = agent->ctx_window;
  }
}

void fill_row(FleetRowDto& row, const RowJobResult& result) {
  row.added = result.added;
  row.removed = result.removed;
  if (result.branch) row.branch = result.branch;
}

}  // namespace

int fleet_rank(std::string_view state) { return tolva_core::converge::session_state_rank(state); }

std::string_view verify_text(VerifyStatus status) {
  switch (status) {
    case VerifyStatus::Passed:
      return "pass";
    case VerifyStatus::Failed:
      return "fail";
    case VerifyStatus::TimedOut:
      return "timeout";
    case VerifyStatus::NoChecks:
      return "no-checks";
    case VerifyStatus::Skipped:
      return "skipped";
    case VerifyStatus::NotRun:
      return "not-run";
  }
  return "none";
}

std::optional<std::string> live_state_text(uint8_t code) {
  namespace liveness = tolva_core::cockpit::liveness;
  switch (code) {
    case liveness::kWaiting:
      return "waiting";
    case liveness::kIdle:
      return "idle";
    case liveness::kRunning:
      return "running";
    case liveness::kNoRecord:
      return "\u2014";
    case liveness::kGone:
      return "gone";
  }
  return std::nullopt;
}

LineCounts sum_numstat(std::string_view numstat) {
  LineCounts counts;
  for (std::string_view line : base::split_lines(numstat, base::FinalCarriageReturn::Dropped)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view removed = line.substr(tab + 1);
    removed = removed.substr(0, removed.find('\t'));
    counts.added = saturating_add(counts.added, numstat_field(line.substr(0, tab)));
    counts.removed = saturating_add(counts.removed, numstat_field(removed));
  }
  return counts;
}

namespace {

// The environment in which a diff of `worktree` also counts the files git does not track yet, as
// the session's diff and merge do: a scratch copy of the worktree's index with them marked as
// intended (the real index is never written). Empty (the worktree's own index) when no copy can
// be made; `scratch` holds the copy for as long as the diff runs.
std::map<std::string, std::string> untracked_env(const tolva_core::worktree::WorktreeGit& at,
                                                 std::optional<base::ScratchIndex>& scratch) {
  try {
    scratch.emplace(at.work_tree, [&] {
      tolva_core::worktree::GitOutput located =
          tolva_core::worktree::run_git(at, {"rev-parse", "--git-path", "index"});
      if (!located.success) throw base::Error(base::trim(located.err));
      return located.out;
    });
    tolva_core::worktree::run_git(at, {"add", "-A", "-N"}, scratch->env());
  } catch (const std::exception&) {
    if (!scratch) return {};
  }
  return scratch->env();
}

// The branch a worktree's HEAD file names, read without starting git (the fleet reads it for
// every row); none for a detached HEAD, or when the file says something else or cannot be read
// (then git is asked).
std::optional<std::string> head_file_branch(const fs::path& git_dir) {
  std::ifstream in(git_dir / "HEAD", std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  constexpr std::string_view kRef = "ref: refs/heads/";
  const std::string name = base::trim(std::string_view(line));
  if (!std::string_view(name).starts_with(kRef) || name.size() == kRef.size()) return std::nullopt;
  return name.substr(kRef.size());
}

// The worktree's lines added and removed against the merge base of its HEAD and `base_branch`
// (against HEAD when there is none), or none when git fails. One git finds the merge base and
// diffs against it where git can tell one; where it finds none or several, the merge base
// `git merge-base` names is looked up apart, as the diff of the session does.
std::optional<LineCounts> numstat_from_base(const tolva_core::worktree::WorktreeGit& at,
                                            const std::optional<std::string>& base_branch,
                                            const std::map<std::string, std::string>& env) {
  using tolva_core::worktree::run_git;
  if (base_branch) {
    tolva_core::worktree::GitOutput out = run_git(
        at, base::git_parsed_diff_args("diff", {"--numstat", "--merge-base", *base_branch, "--"}),
        env);
    if (out.success) return sum_numstat(out.out);
  }
  const std::optional<std::string> base = WorktreeManager::merge_base_with(at, base_branch);
  tolva_core::worktree::GitOutput out = run_git(
      at, base::git_parsed_diff_args("diff", {"--numstat", base.value_or("HEAD"), "--"}), env);
  if (!out.success) return std::nullopt;
  return sum_numstat(out.out);
}

}  // namespace

void RepoAnswers::ask(const fs::path& project_root) {
  std::call_once(asked_, [&] {
    common_dir_ = tolva_core::worktree::repo_common_git_dir(project_root);
    // The main checkout is the folder above the common git folder.
    if (!common_dir_ || !common_dir_->has_parent_path()) return;
    try {
      base_branch_ = WorktreeManager(project_root).branch_at(common_dir_->parent_path());
    } catch (const std::exception&) {
    }
  });
}

const std::optional<fs::path>& RepoAnswers::common_dir(const fs::path& project_root) {
  ask(project_root);
  return common_dir_;
}

const std::optional<std::string>& RepoAnswers::base_branch(const fs::path& project_root) {
  ask(project_root);
  return base_branch_;
}

RowJobResult fleet_row_job(const RowJob& job) {
  RowJobResult result{.index = job.index};
  std::optional<WorktreeManager> manager;
  try {
    manager.emplace(job.project_root);
  } catch (const std::exception&) {
  }
  std::optional<tolva_core::worktree::WorktreeGit> at;
  if (manager) {
    try {
      if (!job.repo) {
        at = manager->git_for(job.session_id);
      } else if (const auto& common = job.repo->common_dir(job.project_root)) {
        at = tolva_core::worktree::WorktreeGit{
            job.worktree, tolva_core::worktree::registered_git_dir(*common, job.worktree)};
      }
    } catch (const std::exception&) {
    }
    try {
      std::optional<std::string> checked_out;
      if (at) checked_out = head_file_branch(at->git_dir);
      if (at && !checked_out) checked_out = manager->branch_at(*at);
      result.branch = checked_out.value_or(manager->branch_for(job.session_id));
    } catch (const std::exception&) {
    }
  }
  // A worktree whose `.git` points elsewhere shows no figures: git never runs there.
  if (!at) return result;
  const std::optional<std::string> base_branch = job.repo
                                                     ? job.repo->base_branch(job.project_root)
                                                     : tolva_core::worktree::gate_base_branch(*at);
  try {
    std::optional<base::ScratchIndex> scratch;
    const std::map<std::string, std::string> env = untracked_env(*at, scratch);
    if (std::optional<LineCounts> counts = numstat_from_base(*at, base_branch, env)) {
      result.added = counts->added;
      result.removed = counts->removed;
    }
  } catch (const std::exception&) {
    // git could not start: the row shows no changes.
  }
  return result;
}

std::vector<std::optional<RowJobResult>> run_row_jobs(const std::vector<RowJob>& jobs,
                                                      const RowJobFn& fn, size_t parallel) {
  std::vector<std::optional<RowJobResult>> results(jobs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      try {
        results[i] = fn(jobs[i]);
      } catch (...) {
        // Only this job's row goes without its figures.
      }
    }
  };
  base::TaskGroup workers;
  const size_t threads = std::min(std::max<size_t>(parallel, 1), jobs.size());
  for (size_t i = 0; i < threads; ++i) workers.spawn(work);
  workers.join();
  return results;
}

void sort_fleet_rows(std::vector<FleetRowDto>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const FleetRowDto& a, const FleetRowDto& b) {
    const int ra = fleet_rank(a.state), rb = fleet_rank(b.state);
    if (ra != rb) return ra < rb;
    if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
    return a.updated_at && *a.updated_at > *b.updated_at;
  });
}

FleetDto build_fleet(const SessionManager& store, const std::vector<Session>& sessions,
                     const std::set<std::string>& in_flight,
                     const tolva_core::cockpit::LiveIndex& live, const RowJobFn& job) {
  return build_fleet(
      store, sessions, in_flight, [&]() -> const tolva_core::cockpit::LiveIndex& { return live; },
      job);
}

FleetDto build_fleet(const SessionManager& store, const std::vector<Session>& sessions,
                     const std::set<std::string>& in_flight, const LiveIndexFn& live,
                     const RowJobFn& job) {
  FleetDto fleet;
  std::vector<RowJob> jobs;
  std::set<std::string> roots;
  std::map<std::string, std::shared_ptr<RepoAnswers>> repos;
  for (const Session& session : sessions) {
    std::optional<fs::path> worktree;
    fleet.rows.push_back(session_row(store, session, in_flight.contains(session.id), worktree));
    if (session.project_root) roots.insert(*session.project_root);
    if (worktree) {
      std::shared_ptr<RepoAnswers>& repo = repos[*session.project_root];
      if (!repo) repo = std::make_shared<RepoAnswers>();
      jobs.push_back(RowJob{.project_root = fs::path(*session.project_root),
                            .session_id = session.id,
                            .worktree = std::move(*worktree),
                            .index = fleet.rows.size() - 1,
                            .repo = repo});
    }
  }

  std::vector<std::optional<RowJobResult>> results = run_row_jobs(jobs, job);
  const tolva_core::cockpit::LiveIndex& agents = live();
  for (size_t i = 0; i < jobs.size(); ++i) {
    FleetRowDto& row = fleet.rows[jobs[i].index];
    fill_live(row, jobs[i].worktree, agents);
    if (results[i]) fill_row(row, *results[i]);
  }

  sort_fleet_rows(fleet.rows);
  for (const FleetRowDto& row : fleet.rows) {
    if (row.needs_decision > 0) ++fleet.need_you;
    if (row.state == "running") ++fleet.running;
    if (row.state == "converged") ++fleet.converged;
  }
  fleet.repos = roots.size();
  fleet.total = fleet.rows.size();
  return fleet;
}

FleetDto fleet_state(app::AppState& state) {
  SessionManager store;
  const std::vector<Session> sessions = store.list_sessions(kListLimit, 0);
  const std::set<std::string> in_flight = sessions_in_flight(state);
  // The live index is built beside the rows' git, which does not need it.
  std::shared_ptr<const tolva_core::cockpit::LiveIndex> live;
  base::TaskGroup gathering;
  gathering.spawn([&] { live = tolva_core::cockpit::LiveIndex::cached(*state.live_cache); });
  return build_fleet(store, sessions, in_flight, [&]() -> const tolva_core::cockpit::LiveIndex& {
    gathering.join();
    return *live;
  });
}

std::optional<FleetRowDto> fleet_row(app::AppState& state, std::string_view session_id,
                                     const RowJobFn& job) {
  SessionManager store;
  const std::vector<Session> sessions = store.list_sessions(kListLimit, 0);
  auto it = std::find_if(sessions.begin(), sessions.end(),
                         [&](const Session& s) { return s.id == session_id; });
  if (it == sessions.end()) return std::nullopt;
  const bool running = sessions_in_flight(state).contains(it->id);
  const std::shared_ptr<const tolva_core::cockpit::LiveIndex> live =
      tolva_core::cockpit::LiveIndex::cached(*state.live_cache);
  std::optional<fs::path> worktree;
  FleetRowDto row = session_row(store, *it, running, worktree);
  if (worktree) {
    fill_live(row, *worktree, *live);
    try {
      // The repository's facts are asked once for the row, as for the fleet's rows.
      fill_row(row, job(RowJob{.project_root = fs::path(*it->project_root),
                               .session_id = it->id,
                               .worktree = std::move(*worktree),
                               .repo = std::make_shared<RepoAnswers>()}));
    } catch (...) {
      // As in the fleet: a failed job leaves the row without its figures.
    }
  }
  return row;
}

void add_fleet_commands(ipc::CommandTable& table) {
  table.add(ipc::async("fleet_state", [](ipc::Context& ctx) {
    FleetDto fleet = fleet_state(ctx.state);
    // The page hears when another window's run it now shows as running ends.
    follow_foreign_runs(ctx.state, ctx.events);
    return fleet;
  }));
  table.add(ipc::async("fleet_row", {"sessionId"}, [](ipc::Context& ctx, std::string session_id) {
    return fleet_row(ctx.state, session_id);
  }));
}

}  // namespace tolva_desktop::commands
