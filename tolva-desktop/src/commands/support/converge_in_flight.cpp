#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/run_lock.hpp"

namespace tolva_desktop::commands {

namespace {

using tolva_core::session::RunLock;
using tolva_core::session::SessionManager;

std::optional<std::filesystem::path> sessions_dir() {
  try {
    return SessionManager::default_sessions_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Ends what a followed run left once no process holds its lock, and tells the page; false while
// a run (the same, or a new one) holds it.
bool settle(const std::filesystem::path& dir, ipc::EventSink& events, const std::string& id) {
  if (RunLock::held(dir, id)) return false;
  std::optional<tolva_core::converge::LedgerExit> exit;
  try {
    SessionManager store(dir);
    auto state = tolva_core::converge::get_converge(store, id);
    if (state && state->in_flight) {
      // Its process died: nobody else will end it.
      auto lock = RunLock::try_take(dir, id);
      if (!lock) return false;
      tolva_core::converge::end_run_left_in_flight(store, id);
      state = tolva_core::converge::get_converge(store, id);
    }
    if (state) exit = state->ledger.exit;
  } catch (const std::exception&) {
  }
  events.try_send(ipc::events::kConvergeDone, {.session_id = id,
                                               .exit_label = exit ? exit->label : "",
                                               .exit_description = exit ? exit->description : "",
                                               .exit_is_clean = exit && exit->is_clean});
  return true;
}

void follow(app::AppState::Runs& runs, ipc::EventSink& events, std::filesystem::path dir) {
  std::unique_lock lock(runs.mu);
  while (!runs.stopping && !runs.foreign.empty()) {
    // The lock of a run that ends tells nobody: it is asked again every second.
    runs.wake.wait_for(lock, std::chrono::seconds(1));
    if (runs.stopping) break;
    std::set<std::string> ids = runs.foreign;
    lock.unlock();
    std::set<std::string> ended;
    for (const std::string& id : ids) {
      if (settle(dir, events, id)) ended.insert(id);
    }
    lock.lock();
    for (const std::string& id : ended) runs.foreign.erase(id);
  }
  runs.following = false;
}

}  // namespace

bool run_in_flight(app::AppState& state, std::string_view session_id) {
  const std::string id(session_id);
  {
    std::lock_guard lock(state.runs->mu);
    if (state.runs->by_session.contains(id)) return true;
  }
  std::optional<std::filesystem::path> dir = sessions_dir();
  if (!dir || !RunLock::held(*dir, id)) return false;
  std::lock_guard lock(state.runs->mu);
  // The lock of a run of ours that just started is held before its id is listed, never after.
  if (!state.runs->by_session.contains(id)) state.runs->foreign.insert(id);
  return true;
}

std::set<std::string> sessions_in_flight(app::AppState& state) {
  std::optional<std::filesystem::path> dir = sessions_dir();
  std::set<std::string> held = dir ? RunLock::held_ids(*dir) : std::set<std::string>{};
  std::set<std::string> ids;
  std::lock_guard lock(state.runs->mu);
  for (const auto& [id, cancel] : state.runs->by_session) ids.insert(id);
  for (const std::string& id : held) {
    if (ids.insert(id).second) state.runs->foreign.insert(id);
  }
  return ids;
}

void follow_foreign_runs(app::AppState& state, ipc::EventSink& events) {
  std::optional<std::filesystem::path> dir = sessions_dir();
  if (!dir) return;
  std::shared_ptr<app::AppState::Runs> runs = state.runs;
  {
    std::lock_guard lock(runs->mu);
    if (runs->following || runs->stopping || runs->foreign.empty()) return;
    runs->following = true;
  }
  // The state joins its run tasks before the event sink goes.
  state.run_tasks->spawn(
      [runs, &events, dir = std::move(*dir)] { follow(*runs, events, std::move(dir)); });
}

void refuse_while_running(app::AppState& state, std::string_view session_id,
                          std::string_view what) {
  if (!run_in_flight(state, session_id)) return;
  throw base::Error(fmt::format(
      "{} is not possible while a converge run is in flight for this session; cancel it or wait "
      "for it to finish",
      what));
}

std::string outermost_message(const std::exception& e) {
  if (const auto* error = dynamic_cast<const base::Error*>(&e)) return error->outermost();
  return e.what();
}

}  // namespace tolva_desktop::commands
