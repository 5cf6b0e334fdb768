#pragma once
// The converge run task: one background run of the loop on a session's worktree, reporting to the
// page through events only.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/converge/interfaces.hpp"
#include "tolva-core/src/converge/verify.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/records.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {

// What start_converge hands the run once its checks have passed.
struct RunStart {
  tolva_core::config::Config config;         // a copy: later changes do not reach the run
  tolva_core::session::ConvergeState state;  // as start_converge read it
  std::filesystem::path project_root;
  std::filesystem::path worktree;
  std::string session_id;
  tolva_core::converge::CancelFlag cancel;  // the one registered in the runs map
  // The session's run lock, held until the run's end is stored.
  std::shared_ptr<tolva_core::session::RunLock> lock;
};

// Starts the run task on the state's run tasks. The session must already be registered in the
// runs map; the task removes it when the run is over, before its final event, so a page that
// reads the state on that event sees the run ended.
void start_run(app::AppState& state, ipc::EventSink& events, RunStart start);

// Ends the session's run that its record still shows in flight though no run holds it any more
// (the caller holds its lock): with the error a run of this process ended in, when the store
// could not keep that then, else as interrupted (its process died). Throws when the store
// cannot keep it.
void end_run_found_in_flight(const tolva_core::session::SessionManager& store,
                             const std::string& session_id);

// The verify commands of the worktree's tolva.toml, or none (the loop then discovers them). A
// file that cannot be read or is not valid is reported as "converge:repo-config" and read as none.
std::optional<std::vector<tolva_core::converge::Command>> repo_verify_commands(
    const std::filesystem::path& worktree, ipc::EventSink& events, const std::string& session_id);

}  // namespace tolva_desktop::commands
