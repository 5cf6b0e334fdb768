// Commands over the session store that belong to no session view: the count, and the agent CLI's
// own session id kept on a session.
#include <optional>
#include <string>

#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

using tolva_core::session::SessionManager;

}  // namespace

void add_session_id_commands(ipc::CommandTable& table) {
  table.add(ipc::sync("get_session_count",
                      [](ipc::Context&) { return SessionManager().session_count(); }));

  // None (null) when the session has no agent CLI session id yet; an unknown session is an error.
  table.add(ipc::sync("get_claude_sdk_session_id", {"sessionId"},
                      [](ipc::Context&, std::string session_id) {
                        return SessionManager().get_claude_sdk_session_id(session_id);
                      }));

  // Rewrites only the session's own record, and nothing when the id is already stored.
  table.add(ipc::sync("update_claude_sdk_session_id", {"sessionId", "sdkSessionId"},
                      [](ipc::Context&, std::string session_id, std::string sdk_session_id) {
                        SessionManager().update_claude_sdk_session_id(session_id,
                                                                      std::move(sdk_session_id));
                      }));
}

}  // namespace tolva_desktop::commands
