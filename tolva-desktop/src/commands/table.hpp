#pragma once
// The table of every command the page can call.

#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {

// A fresh table of all the commands, area by area.
ipc::CommandTable build_command_table();

// The one table of this process, built on first use and only read afterwards.
const ipc::CommandTable& command_table();

}  // namespace tolva_desktop::commands
