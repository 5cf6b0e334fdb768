// Commands about this launch: the machine identifier and the launch parameters.
#include <string>

#include "tolva-desktop/src/app/init_params.hpp"
#include "tolva-desktop/src/ipc/command.hpp"
#include "tolva-desktop/src/webview/machine_id.hpp"

namespace tolva_desktop::commands {

void add_launch_commands(ipc::CommandTable& table) {
  // Asked afresh on every call: without a machine identifier every answer is a new "virtual-" one.
  table.add(ipc::sync("get_machine_id",
                      [](ipc::Context&) { return webview::get_machine_id_internal(); }));

  // For a page that loaded after the one "init-params" event went out.
  table.add(ipc::sync("get_init_params", [](ipc::Context& ctx) { return ctx.init_params; }));
}

}  // namespace tolva_desktop::commands
