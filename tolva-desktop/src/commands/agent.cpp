// Commands about the agent CLI on this machine: whether it is installed, and its profiles.
#include <vector>

#include "tolva-core/src/agent/profile.hpp"
#include "tolva-core/src/shell/login.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {

void add_agent_commands(ipc::CommandTable& table) {
  // A miss is looked up again on the next call, so installing the CLI needs no restart.
  table.add(ipc::sync("check_claude_code_available", [](ipc::Context&) {
    return tolva_core::shell::claude_cli_path().has_value();
  }));

  table.add(ipc::sync("claude_profiles",
                      [](ipc::Context&) { return tolva_core::agent::claude_profiles(); }));
}

}  // namespace tolva_desktop::commands
