// The converge commands: switching converge mode, reading what the page shows of it, starting and
// cancelling a run, deciding queued findings and exporting the ledger.
//
// A session is running exactly while its id is a key of the runs map. start_converge registers
// the id before its slower checks, so the in-flight test and the registration are one step; the
// run task (support/converge_task.cpp) removes it when the run is over.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"
#include "tolva-desktop/src/commands/support/converge_records.hpp"
#include "tolva-desktop/src/commands/support/converge_task.hpp"
#include "tolva-desktop/src/commands/support/session_root.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

using tolva_core::converge::ConvergeConfig;
using tolva_core::converge::Decision;
using tolva_core::session::SessionManager;
using tolva_core::worktree::WorktreeManager;

ConvergeStateDto state_dto(ipc::Context& ctx, const SessionManager& store,
                           const std::string& session_id) {
  bool running = run_in_flight(ctx.state, session_id);
  follow_foreign_runs(ctx.state, ctx.events);
  return converge_state_dto(tolva_core::converge::get_converge(store, session_id), running);
}

// Removes the registration unless the run task has taken it over.
class RunRegistration {
 public:
  RunRegistration(app::AppState::Runs& runs, std::string session_id)
      : runs_(runs), session_id_(std::move(session_id)) {}
  ~RunRegistration() {
    if (!handed_over_) {
      std::lock_guard lock(runs_.mu);
      runs_.by_session.erase(session_id_);
    }
  }
  void hand_over() { handed_over_ = true; }

 private:
  app::AppState::Runs& runs_;
  std::string session_id_;
  bool handed_over_ = false;
};
ConvergeStateDto set_converge_enabled(ipc::Context& ctx, const std::string& session_id,
                                      bool enabled, std::optional<uint64_t> max_rounds,
                                      std::optional<bool> headless) {
  SessionManager store;
  if (!enabled) {
    // The settings, ledger and queue stay, for when it is switched on again.
    tolva_core::converge::set_converge_enabled(store, session_id, false);
  } else {
    auto stored = tolva_core::converge::get_converge(store, session_id);
    ConvergeConfig config = stored ? stored->config : ConvergeConfig{};
    // Stored as sent; the clamp applies where the value is read.
    if (max_rounds) config.max_rounds = *max_rounds;
    if (headless) config.headless_fixer = *headless;
    tolva_core::converge::set_converge_config(store, session_id, config);
  }
  return state_dto(ctx, store, session_id);
}

// The session's converge state for a new run, once this process holds the session's run lock.
// A run still marked in flight is no process's any more: it ends first, with its rows and what
// its last pass did, so the new run erases none of it.
tolva_core::session::ConvergeState state_for_run(SessionManager& store,
                                                 const std::string& session_id,
                                                 const std::string& full_id) {
  auto state = tolva_core::converge::get_converge(store, session_id);
  if (state && state->in_flight) {
    end_run_found_in_flight(store, full_id);
    state = tolva_core::converge::get_converge(store, session_id);
  }
  if (!state || !state->enabled) throw base::Error("converge mode is off for this session");
  return std::move(*state);
}

// The session's worktree, made when it is missing, for a run in the repository at `root`.
std::filesystem::path worktree_for_run(const std::filesystem::path& root,
                                       const std::string& session_id) {
  std::optional<WorktreeManager> manager;
  try {
    manager.emplace(root);
  } catch (const std::exception& e) {
    throw base::Error(outermost_message(e));
  }
  if (!manager->is_git_repo()) throw base::Error("converge needs a git repository");
  std::filesystem::path worktree;
  try {
    worktree = manager->ensure(session_id);
  } catch (const std::exception& e) {
    throw base::Error("could not prepare a worktree: " + outermost_message(e));
  }
  // A worktree whose `.git` was pointed elsewhere is refused before the run starts; each
  // review checks again, as a fix pass could point it elsewhere meanwhile.
  manager->git_for(session_id);
  return worktree;
}

void start_converge(ipc::Context& ctx, const std::string& session_id) {
  if (session_id.empty()) throw base::Error("a converge run needs a session");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(ctx.state.runs->mu);
    if (!ctx.state.runs->by_session.emplace(session_id, cancel).second) {
      throw base::Error("this session already has a run in flight");
    }
  }
  RunRegistration registration(*ctx.state.runs, session_id);

  std::optional<SessionManager> store;
  try {
    store.emplace();
  } catch (const std::exception& e) {
    throw base::Error(outermost_message(e));
  }
  // One run per session across every Tolva process: the lock is the test.
  std::string full_id = store->resolve_session_id(session_id);
  std::optional<tolva_core::session::RunLock> lock =
      tolva_core::session::RunLock::try_take(store->sessions_dir(), full_id);
  if (!lock) {
    run_in_flight(ctx.state, full_id);
    follow_foreign_runs(ctx.state, ctx.events);
    throw base::Error("this session already has a run in flight");
  }
  tolva_core::session::ConvergeState state = state_for_run(*store, session_id, full_id);
  std::filesystem::path root = session_root(session_id);
  std::filesystem::path worktree = worktree_for_run(root, session_id);

  tolva_core::config::Config config;
  {
    std::lock_guard config_lock(ctx.state.config->mu);
    config = ctx.state.config->value;
  }
  start_run(ctx.state, ctx.events,
            RunStart{
                .config = std::move(config),
                .state = std::move(state),
                .project_root = std::move(root),
                .worktree = std::move(worktree),
                .session_id = session_id,
                .cancel = cancel,
                .lock = std::make_shared<tolva_core::session::RunLock>(std::move(*lock)),
            });
  registration.hand_over();
}

void cancel_message(ipc::Context& ctx, const std::string& session_id) {
  fmt::print(stderr, "🛑 Cancel requested for session '{}'\n", session_id);
  std::lock_guard lock(ctx.state.runs->mu);
  auto it = ctx.state.runs->by_session.find(session_id);
  if (it != ctx.state.runs->by_session.end()) {
    it->second->store(true, std::memory_order_relaxed);
  }
}

ConvergeStateDto decide_converge_finding(ipc::Context& ctx, const std::string& session_id,
                                         const std::string& fingerprint,
                                         const std::string& decision,
                                         const std::optional<std::string>& reason) {
  std::optional<Decision> parsed;
  if (decision == "approve")
    parsed = tolva_core::converge::Approve{};
  else if (decision == "defer")
    parsed = tolva_core::converge::Defer{};
  else if (decision == "deny")
    parsed = tolva_core::converge::Deny{reason.value_or("denied")};
  else
    throw base::Error("unknown decision '" + decision + "'");

  SessionManager store;
  // Looked up and decided under the store's lock.
  if (!tolva_core::converge::decide(store, session_id, fingerprint, *parsed))
    throw base::Error("no queued finding " + fingerprint);
  return state_dto(ctx, store, session_id);
}

nlohmann::json export_converge_ledger(const std::string& session_id) {
  SessionManager store;
  auto state = tolva_core::converge::get_converge(store, session_id);
  if (!state) return nlohmann::json{{"exit", nullptr}, {"rounds", nlohmann::json::array()}};
  return state->ledger.to_bench_json();
}

}  // namespace

void add_converge_commands(ipc::CommandTable& table) {
  table.add(ipc::async("set_converge_enabled", {"sessionId", "enabled", "maxRounds", "headless"},
                       [](ipc::Context& ctx, std::string session_id, bool enabled,
                          std::optional<uint64_t> max_rounds, std::optional<bool> headless) {
                         return set_converge_enabled(ctx, session_id, enabled, max_rounds,
                                                     headless);
                       }));
  table.add(ipc::async("get_converge_state", {"sessionId"},
                       [](ipc::Context& ctx, std::string session_id) {
                         SessionManager store;
                         return state_dto(ctx, store, session_id);
                       }));
  table.add(ipc::async(
      "start_converge", {"sessionId"},
      [](ipc::Context& ctx, std::string session_id) { start_converge(ctx, session_id); }));
  table.add(ipc::async(
      "cancel_message", {"sessionId"},
      [](ipc::Context& ctx, std::string session_id) { cancel_message(ctx, session_id); }));
  table.add(
      ipc::async("decide_converge_finding", {"sessionId", "fingerprint", "decision", "reason"},
                 [](ipc::Context& ctx, std::string session_id, std::string fingerprint,
                    std::string decision, std::optional<std::string> reason) {
                   return decide_converge_finding(ctx, session_id, fingerprint, decision, reason);
                 }));
  table.add(ipc::async(
      "export_converge_ledger", {"sessionId"},
      [](ipc::Context&, std::string session_id) { return export_converge_ledger(session_id); }));
}

}  // namespace tolva_desktop::commands
