#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "base/src/error.hpp"

namespace tolva_desktop::commands {

bool run_in_flight(app::AppState& state, std::string_view session_id) {
  std::lock_guard lock(state.runs->mu);
  return state.runs->by_session.contains(std::string(session_id));
}

std::set<std::string> sessions_in_flight(app::AppState& state) {
  std::set<std::string> ids;
  std::lock_guard lock(state.runs->mu);
  for (const auto& [id, cancel] : state.runs->by_session) ids.insert(id);
  return ids;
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
