// Commands over the agent command lines the page starts in session panes: which agent programs
// are installed, the command per project (kept in the configuration) and a session's own command
// (kept in its record).
#include <array>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/shell/login.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/config_save.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

using tolva_core::config::Config;
using CommandMap = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 4> kProbedAgents = {"claude", "codex", "gemini", "opencode"};

// Whether the login shell finds `name`; a look-up that fails counts as not found.
bool agent_on_path(std::string_view name) {
  try {
    return tolva_core::shell::which_login(name).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void add_agent_command_commands(ipc::CommandTable& table) {
  // Each look-up starts the user's login shell, so the four run side by side.
  table.add(ipc::async("installed_agents", [](ipc::Context&) {
    std::vector<std::future<bool>> found;
    for (std::string_view name : kProbedAgents) {
      found.push_back(std::async(std::launch::async, [name] { return agent_on_path(name); }));
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < kProbedAgents.size(); ++i) {
      if (found[i].get()) names.emplace_back(kProbedAgents[i]);
    }
    return names;
  }));

  // Read from the file as it is now: another window may have saved to it.
  table.add(ipc::async("agent_commands", [](ipc::Context& ctx) {
    std::lock_guard lock(ctx.state.config->mu);
    refresh_global_config(*ctx.state.config);
    return CommandMap(ctx.state.config->value.agent_commands);
  }));

  // The configuration lock is held across the save, so concurrent edits are written one after
  // another (the file's own lock does the same between windows); an edit whose save fails stays
  // in memory.
  table.add(
      ipc::async("set_agent_command", {"project", "command"},
                 [](ipc::Context& ctx, std::optional<std::string> project, std::string command) {
                   std::lock_guard lock(ctx.state.config->mu);
                   change_global_config(*ctx.state.config, [project, command](Config& c) {
                     c.set_agent_command(project, command);
                     return true;
                   });
                 }));

  // Saves even when the key was not there, like any other edit.
  table.add(
      ipc::async("clear_agent_command", {"project"}, [](ipc::Context& ctx, std::string project) {
        std::lock_guard lock(ctx.state.config->mu);
        change_global_config(*ctx.state.config, [project](Config& c) {
          c.clear_agent_command(project);
          return true;
        });
      }));

  // The page hands over, once, the map it kept itself in older versions; a configuration that
  // already has commands of its own, in the file as it is now, keeps them.
  table.add(
      ipc::async("adopt_agent_commands", {"commands"}, [](ipc::Context& ctx, CommandMap commands) {
        std::lock_guard lock(ctx.state.config->mu);
        return change_global_config(
            *ctx.state.config, [commands](Config& c) { return c.adopt_agent_commands(commands); });
      }));

  // Stored as given, without trimming; the configuration is not touched.
  table.add(ipc::async(
      "set_session_agent", {"sessionId", "command"},
      [](ipc::Context&, std::string session_id, std::optional<std::string> command) {
        tolva_core::session::SessionManager().set_agent_command(session_id, std::move(command));
      }));
}

}  // namespace tolva_desktop::commands
