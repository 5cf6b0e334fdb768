// Every command the page can call, area by area.
//
// An area of commands lives in its own file, commands/<area>.cpp, and adds its commands to the
// table in one function, `void add_<area>_commands(ipc::CommandTable& table)`, that calls
// `table.add(ipc::sync(...))` or `table.add(ipc::async(...))` once per command. A new area
// declares its function below and calls it from build_command_table(); nothing else registers
// commands.
#include "tolva-desktop/src/commands/table.hpp"

namespace tolva_desktop::commands {

void add_launch_commands(ipc::CommandTable& table);
void add_agent_commands(ipc::CommandTable& table);
void add_agent_command_commands(ipc::CommandTable& table);
void add_session_commands(ipc::CommandTable& table);
void add_session_id_commands(ipc::CommandTable& table);
void add_config_commands(ipc::CommandTable& table);
void add_project_commands(ipc::CommandTable& table);
void add_worktree_commands(ipc::CommandTable& table);
void add_terminal_commands(ipc::CommandTable& table);
void add_watch_commands(ipc::CommandTable& table);
void add_fleet_commands(ipc::CommandTable& table);
void add_inbox_commands(ipc::CommandTable& table);

ipc::CommandTable build_command_table() {
  ipc::CommandTable table;
  add_launch_commands(table);
  add_agent_commands(table);
  add_agent_command_commands(table);
  add_session_commands(table);
  add_session_id_commands(table);
  add_config_commands(table);
  add_project_commands(table);
  add_worktree_commands(table);
  add_terminal_commands(table);
  add_watch_commands(table);
  add_fleet_commands(table);
  add_inbox_commands(table);
  return table;
}

const ipc::CommandTable& command_table() {
  static const ipc::CommandTable table = build_command_table();
  return table;
}

}  // namespace tolva_desktop::commands
