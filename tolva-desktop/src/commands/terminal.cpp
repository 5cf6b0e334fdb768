// Commands of the session panes' terminals and of the tmux sessions behind them.
#include <cstdint>
#include <optional>
#include <string>

#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/ipc/command.hpp"
#include "tolva-desktop/src/pty/registry.hpp"

namespace tolva_desktop::commands {

// Each body only passes its arguments on to the shared terminal registry in the application state.
// The names in braces are matched by position with the parameters after the context, so both lists
// must keep the same order.
void add_terminal_commands(ipc::CommandTable& table) {
  // The registry gets the event sink as well, because the terminal's exit is reported as an event
  // after this call has been answered. The command may be null.
  table.add(ipc::sync("pty_open", {"sessionId", "cwd", "command", "cols", "rows"},
                      [](ipc::Context& ctx, std::string session_id, std::string cwd,
                         std::optional<std::string> command, uint16_t cols, uint16_t rows) {
                        ctx.state.terminals->pty_open(ctx.events, session_id, cwd, command, cols,
                                                      rows);
                      }));

  table.add(ipc::sync("pty_write", {"sessionId", "data"},
                      [](ipc::Context& ctx, std::string session_id, std::string data) {
                        ctx.state.terminals->pty_write(session_id, data);
                      }));

  table.add(ipc::sync("pty_resize", {"sessionId", "cols", "rows"},
                      [](ipc::Context& ctx, std::string session_id, uint16_t cols, uint16_t rows) {
                        ctx.state.terminals->pty_resize(session_id, cols, rows);
                      }));

  table.add(ipc::sync("pty_close", {"sessionId"}, [](ipc::Context& ctx, std::string session_id) {
    ctx.state.terminals->pty_close(session_id);
  }));

  // Discarding a worktree makes this same registry call first, so that no agent goes on in a
  // removed folder.
  table.add(ipc::sync("pty_end", {"sessionId"}, [](ipc::Context& ctx, std::string session_id) {
    ctx.state.terminals->pty_end(session_id);
  }));

  // What the body returns becomes the answer, here true or false.
  table.add(ipc::sync("pty_alive", {"sessionId"}, [](ipc::Context& ctx, std::string session_id) {
    return ctx.state.terminals->pty_alive(session_id);
  }));

  table.add(ipc::sync("agent_status", {"sessionId"}, [](ipc::Context& ctx, std::string session_id) {
    return ctx.state.terminals->agent_status(session_id);
  }));

  // Takes no arguments, so it has no name list. It goes through the registry to tmux itself and
  // concerns no single session.
  table.add(ipc::sync("clean_orphan_agents", [](ipc::Context& ctx) {
    return ctx.state.terminals->tmux().clean_orphan_agents();
  }));
}

}  // namespace tolva_desktop::commands
