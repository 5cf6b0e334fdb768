#pragma once
// The converge runs in flight as the commands see them: whether a session has one, and the
// refusal of the commands that must not touch a session's worktree while a run works in it; and
// the short form of an error that the converge and fix commands report.

#include <exception>
#include <set>
#include <string>
#include <string_view>

#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/ipc/events.hpp"

namespace tolva_desktop::commands {

// True while the session's id is a key of the runs map, or a run of another Tolva process holds
// the session's run lock (that run is then followed, see follow_foreign_runs).
bool run_in_flight(app::AppState& state, std::string_view session_id);

// The ids of the sessions whose converge run is in flight, in this process or another.
std::set<std::string> sessions_in_flight(app::AppState& state);

// Follows the other processes' runs that were shown as running until each ends, then tells the
// page as its own run's end would ("converge:done" with the stored exit). A run whose process
// is gone is ended first as interrupted, with its row.
void follow_foreign_runs(app::AppState& state, ipc::EventSink& events);

// Throws "<what> is not possible while a converge run is in flight for this session; cancel it or
// wait for it to finish" when one is: a merge would commit a fixer's half-done edits, and a
// discard or rename would pull the folder or branch out from under the running loop.
void refuse_while_running(app::AppState& state, std::string_view session_id, std::string_view what);

// The short form of an error, its outermost message; what() for an error that is not ours.
std::string outermost_message(const std::exception& e);

}  // namespace tolva_desktop::commands
