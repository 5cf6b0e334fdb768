#include "tolva-desktop/src/commands/support/converge_task.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/record.hpp"
#include "tolva-core/src/converge/adapters.hpp"
#include "tolva-core/src/converge/loop_run.hpp"
#include "tolva-core/src/converge/outside.hpp"
#include "tolva-core/src/converge/repo_config.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/converge/writeset.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-core/src/tools/served.hpp"
#include "tolva-core/src/worktree/layout.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"
#include "tolva-desktop/src/commands/support/converge_records.hpp"
#include "tolva-desktop/src/commands/support/review_session.hpp"

namespace tolva_desktop::commands {
namespace {

namespace converge = tolva_core::converge;
using tolva_core::session::SessionManager;

std::string message_of(const std::exception& e) { return e.what(); }

// The ends of this process's runs that the store could not keep when they came (a full disk):
// the next start of the session stores them before anything else.
struct UnstoredEnds {
  std::mutex mu;
  std::map<std::string, converge::LedgerExit> by_session;
};
UnstoredEnds& unstored_ends() {
  static UnstoredEnds* ends = new UnstoredEnds;
  return *ends;
}

// Ends this run in the store with its error, its rows and the pass it was in kept; remembered
// for the next start when the store cannot keep it now.
void end_with_error(const std::string& id, const std::string& error) {
  converge::LedgerExit exit = converge::LedgerExit::failed(error);
  try {
    tolva_core::converge::end_run_left_in_flight(SessionManager(), id, exit);
    return;
  } catch (const std::exception&) {
  }
  std::lock_guard lock(unstored_ends().mu);
  unstored_ends().by_session.insert_or_assign(id, std::move(exit));
}

std::unique_ptr<converge::Fixer> make_fixer(const RunStart& start,
                                            const std::optional<std::string>& profile) {
  if (start.state.config.headless_fixer) {
    return std::make_unique<converge::CliFixer>(
        converge::CliFixer::claude_code().as_profile(profile).finding_cli_by(
            start.config.claude_code.value_or(tolva_core::config::ClaudeCodeConfig{})));
  }
  return std::make_unique<converge::AgentFixer>(
      converge::AgentFixer(start.config, tolva_core::tools::cockpit_for_runs())
          .as_profile(profile));
}

// Records the exit and the decisions the run raised that its rounds did not store already (a
// stored question may have been decided since); throws when any of it cannot be stored.
void save_outcome(const std::string& session_id, const converge::ConvergeOutcome& outcome,
                  const std::set<std::string>& stored) {
  SessionManager store;
  tolva_core::converge::finish_ledger(store, session_id, outcome.exit);
  for (const auto& item : outcome.queue.items) {
    if (!stored.contains(item.fingerprint))
      tolva_core::converge::raise_decision(store, session_id, item);
  }
}

std::unique_ptr<converge::EngineReviewer> make_reviewer(const RunStart& start,
                                                        const std::optional<std::string>& profile) {
  converge::EngineReviewer engine =
      converge::EngineReviewer(start.config, tolva_core::tools::cockpit_for_runs())
          .reviewing_as(profile);
  if (auto common = tolva_core::worktree::common_git_dir(start.project_root)) {
    engine = std::move(engine).checking_against(*common);
  }
  return std::make_unique<converge::EngineReviewer>(std::move(engine));
}

// The session's deny rules; the page hears how many stale ones, of another identity version,
// were dropped to get them.
std::map<std::string, converge::DenyRule> run_deny_rules(const SessionManager& store,
                                                         const std::string& id,
                                                         ipc::EventSink& events) {
  tolva_core::converge::DenyRules rules = tolva_core::converge::deny_rules(store, id);
  if (rules.dropped != 0) {
    events.try_send(ipc::events::kConvergeMigrated, {.session_id = id, .dropped = rules.dropped});
  }
  return std::move(rules.rules);
}

std::optional<std::filesystem::path> run_build_cache(const std::filesystem::path& project_root) {
  try {
    return tolva_core::worktree::build_cache_dir(project_root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What a run keeps in the store as it goes: each fix pass's in-flight mark and each round's row
// and questions, numbered after the `kept` rows of a run that was cut off before it.
class RunRecorder {
 public:
  RunRecorder(const SessionManager& store, const RunStart& start, ipc::EventSink& events,
              uint64_t kept)
      : store_(store), start_(start), events_(events), kept_(kept) {}

  // A process that dies during the pass leaves the round to the next start.
  void note_pass(const converge::PassStart& pass) const {
    tolva_core::converge::note_pass(
        store_, start_.session_id,
        tolva_core::session::RunInFlight::Baseline{.worktree = start_.worktree.string(),
                                                   .stash = pass.before.stash,
                                                   .untracked = pass.before.untracked,
                                                   .ignored = pass.before.ignored},
        tolva_core::session::RunInFlight::Pass{.round = pass.round + kept_,
                                               .found = pass.found,
                                               .needs_decision = pass.needs_decision,
                                               .suppressed = pass.suppressed,
                                               .outside = pass.outside.to_text()});
  }

  // A round the store cannot keep ends the run with the store's error; the page hears only of
  // rounds that were stored.
  void record_round(const converge::LedgerRow& loop_row,
                    const std::vector<converge::QueueItem>& asked) {
    const std::string& id = start_.session_id;
    converge::LedgerRow row = loop_row;
    row.round += kept_;
    std::vector<converge::QueueItem> raised = asked;
    for (auto& item : raised) item.round += kept_;
    tolva_core::converge::record_round(store_, id, row, raised);
    for (const auto& item : raised) stored_.insert(item.fingerprint);
    // A start after this process dies counts what changed after this row.
    tolva_core::converge::note_run_baseline(store_, id, start_.worktree);
    events_.try_send(ipc::events::kConvergeRound, {.session_id = id, .row = ledger_row_dto(row)});
  }

  // The fingerprints of the questions already stored with their round's row.
  const std::set<std::string>& stored() const { return stored_; }

 private:
  const SessionManager& store_;
  const RunStart& start_;
  ipc::EventSink& events_;
  const uint64_t kept_;
  std::set<std::string> stored_;
};

// Runs the loop with its start, rounds and outcome kept in the store, and returns its exit.
// `started` is set once the store holds this run's reset ledger and its in-flight mark.
converge::LedgerExit run_stored(const RunStart& start, ipc::EventSink& events, bool& started) {
  const std::string& id = start.session_id;
  std::optional<std::string> profile = session_profile(id);
  std::unique_ptr<converge::EngineReviewer> reviewer = make_reviewer(start, profile);
  std::unique_ptr<converge::Fixer> fixer = make_fixer(start, profile);

  // A run keeps every round in the store as it ends. One whose start cannot be stored there
  // would leave the previous run's ledger standing as its own, and its rounds could not be
  // kept either: it ends before it begins, with the store's error.
  SessionManager store;
  try {
    store.set_project_root(id, start.project_root);
  } catch (const std::exception&) {
  }
  // After a run that was cut off, this one's rounds follow its rows.
  const uint64_t kept = tolva_core::converge::start_ledger(store, id);
  started = true;
  tolva_core::converge::note_run_baseline(store, id, start.worktree);
  std::map<std::string, converge::DenyRule> deny_rules = run_deny_rules(store, id, events);
  RunRecorder recorder(store, start, events, kept);

  converge::ConvergeRun run{
      .worktree = start.worktree,
      .repo = start.project_root,
      .build_cache = run_build_cache(start.project_root),
      .commands = repo_verify_commands(start.worktree, events, id),
      .config = start.state.config,
      .reviewer = std::move(reviewer),
      .fixer = std::move(fixer),
      .cancel = start.cancel,
      .deny_rules = std::move(deny_rules),
      .on_phase = {},
      .on_pass = [&](const converge::PassStart& pass) { recorder.note_pass(pass); },
  };
  converge::ConvergeOutcome outcome = converge::run_converge(
      std::move(run),
      [&](const converge::LedgerRow& row, const std::vector<converge::QueueItem>& asked) {
        recorder.record_round(row, asked);
      });

  // A result the page cannot read back later is not reported as one.
  save_outcome(id, outcome, recorder.stored());
  return converge::ledger_exit(outcome.exit);
}

void run_task(app::AppState::Runs& runs, ipc::EventSink& events, RunStart start) {
  const std::string& id = start.session_id;
  // The final event, sent only once the id has left the runs map.
  std::function<void()> final_event;
  bool started = false;  // the store holds this run's reset ledger and its in-flight mark
  try {
    converge::LedgerExit exit = run_stored(start, events, started);
    final_event = [&events, id, exit] {
      events.try_send(ipc::events::kConvergeDone, {.session_id = id,
                                                   .exit_label = exit.label,
                                                   .exit_description = exit.description,
                                                   .exit_is_clean = exit.is_clean});
    };
  } catch (const std::exception& e) {
    std::string error = "converge run failed: " + message_of(e);
    final_event = [&events, id, error] {
      events.try_send(ipc::events::kStreamError, {.session_id = id, .error = error});
    };
    // A mark this run did not set (its start was not stored) is not its to end. The error is
    // the run's outcome, kept with its rows and what its last pass changed.
    if (started) end_with_error(id, error);
  }
  // Only now may another process start a run of the session.
  start.lock.reset();
  {
    std::lock_guard lock(runs.mu);
    runs.by_session.erase(id);
  }
  final_event();
}

}  // namespace

void end_run_found_in_flight(const SessionManager& store, const std::string& session_id) {
  std::optional<converge::LedgerExit> exit;
  {
    std::lock_guard lock(unstored_ends().mu);
    auto it = unstored_ends().by_session.find(session_id);
    if (it != unstored_ends().by_session.end()) exit = it->second;
  }
  tolva_core::converge::end_run_left_in_flight(store, session_id, exit);
  std::lock_guard lock(unstored_ends().mu);
  unstored_ends().by_session.erase(session_id);
}

std::optional<std::vector<converge::Command>> repo_verify_commands(
    const std::filesystem::path& worktree, ipc::EventSink& events, const std::string& session_id) {
  try {
    return converge::verify_commands_for(worktree);
  } catch (const std::exception& e) {
    events.try_send(ipc::events::kConvergeRepoConfig,
                    {.session_id = session_id, .message = outermost_message(e)});
    return std::nullopt;
  }
}

void start_run(app::AppState& state, ipc::EventSink& events, RunStart start) {
  // The task holds the runs map by its shared handle; the state joins the task before it goes.
  std::shared_ptr<app::AppState::Runs> runs = state.runs;
  state.run_tasks->spawn([runs, &events, start = std::move(start)]() mutable {
    run_task(*runs, events, std::move(start));
  });
}

}  // namespace tolva_desktop::commands
