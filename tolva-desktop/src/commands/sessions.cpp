// Commands over the session store: create, list, read, retitle, message, delete and prune
// sessions (the count and the agent CLI session id are in session_ids.cpp).
//
// Every command opens the store afresh: the store caches nothing and the MCP server processes
// rewrite the same files. Ids and prefixes from the page are checked by the store itself, so a
// text that could leave the sessions folder names no session.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/ids.hpp"
#include "base/src/time.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"
#include "tolva-desktop/src/commands/support/records.hpp"
#include "tolva-desktop/src/commands/support/session_prune.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

using tolva_core::session::SessionManager;

constexpr uint64_t kDefaultPageSize = 20;

}  // namespace

void add_session_commands(ipc::CommandTable& table) {
  // The new session belongs to the project the application is on now. When that cannot be stored
  // the session is still answered: it then falls back to the current project wherever it is used.
  table.add(
      ipc::sync("create_session", {"title"}, [](ipc::Context&, std::optional<std::string> title) {
        SessionManager store;
        tolva_core::session::Session session = store.create_session(std::move(title));
        try {
          store.set_project_root(session.id, tolva_core::config::get_project_root());
        } catch (const std::exception&) {
        }
        return CreateSessionResponse{.session = session_info(session)};
      }));

  table.add(ipc::sync(
      "list_sessions", {"limit", "offset"},
      [](ipc::Context&, std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
        SessionManager store;
        uint64_t skip = offset.value_or(0);
        SessionListResponse out;
        for (const auto& s : store.list_sessions(limit.value_or(kDefaultPageSize), skip)) {
          out.sessions.push_back(session_info(s));
        }
        // A count that cannot be read only means the page offers no next page.
        try {
          uint64_t count = store.session_count();
          out.has_more = skip < count && out.sessions.size() < count - skip;
        } catch (const std::exception&) {
          out.has_more = false;
        }
        return out;
      }));

  table.add(ipc::sync("get_session", {"sessionId"}, [](ipc::Context&, std::string session_id) {
    tolva_core::session::SessionData data = SessionManager().get_session(session_id);
    SessionView view{.info = session_info(data.session)};
    view.messages.reserve(data.messages.size());
    for (const auto& m : data.messages) view.messages.push_back(session_message_info(m));
    return view;
  }));

  // The session's worktree, branch and terminal are left as they are.
  table.add(
      ipc::sync("delete_session", {"sessionKey"}, [](ipc::Context& ctx, std::string session_key) {
        SessionManager store;
        refuse_while_running(ctx.state, store.resolve_session_id(session_key),
                             "deleting the session");
        store.delete_session(session_key);
      }));

  // The title is stored as given: not trimmed, and it may be empty.
  table.add(ipc::sync("update_session_title", {"sessionId", "title"},
                      [](ipc::Context&, std::string session_id, std::string title) {
                        SessionManager().update_title(session_id, std::move(title));
                      }));

  table.add(
      ipc::sync("add_session_message", {"sessionId", "role", "content"},
                [](ipc::Context&, std::string session_id, std::string role, std::string content) {
                  SessionManager store;
                  tolva_core::session::SessionMessage message{
                      .id = base::uuid_v4(),
                      .role = std::move(role),
                      .content = std::move(content),
                      .timestamp = base::now(),
                  };
                  SessionMessageInfo info = session_message_info(message);
                  store.add_message(session_id, std::move(message));
                  return info;
                }));

  // A session the page made has no messages (the page adds none), so "empty" alone would take
  // sessions with work in their worktrees or agents running: only those with nothing to lose go.
  table.add(ipc::sync("cleanup_empty_sessions",
                      [](ipc::Context& ctx) { return prune_empty_sessions(ctx.state); }));

  // The same work off the main thread, for the page's command palette.
  table.add(ipc::async("prune_empty_sessions",
                       [](ipc::Context& ctx) { return prune_empty_sessions(ctx.state); }));
}

}  // namespace tolva_desktop::commands
