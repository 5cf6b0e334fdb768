// Commands over the application configuration: load it when the page starts, report the agent
// profile and model, and change them.
//
// The configuration in memory is the one in AppState. It is written back to the global file only
// once it came from that file: a value that was never loaded (before `initialize`, or after it
// failed) would otherwise replace the user's settings with defaults, so `update_config` first
// loads the file then, and fails without writing when the file cannot be read.
#include "tolva-core/src/config/config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/config_save.hpp"
#include "tolva-desktop/src/commands/support/records.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using tolva_core::config::Config;

// Null clears the profile where absent leaves it; the model is only ever set.
void apply(Config& config, const ConfigUpdateRequest& request) {
  if (request.claude_profile.given) {
    if (!config.claude_code) config.claude_code.emplace();
    config.claude_code->profile = request.claude_profile.value;
  }
  if (request.claude_model) {
    if (!config.claude_code) config.claude_code.emplace();
    config.claude_code->model = *request.claude_model;
  }
}

}  // namespace

void add_config_commands(ipc::CommandTable& table) {
  table.add(ipc::async("initialize", [](ipc::Context& ctx) {
    fs::path path = Config::global_config_path();
    create_config_parent(path);
    Config loaded = Config::load(path);
    if (loaded.project_root &&
        !tolva_core::config::set_project_root_env_if_unset(*loaded.project_root)) {
      fmt::print(stderr, "📂 Keeping the launch folder; ignoring persisted project_root {}\n",
                 base::lossy_utf8(loaded.project_root->native()));
    }
    ConfigInfo info = config_info(loaded);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) fmt::print(stderr, "📂 Desktop app working directory: {}\n", base::debug_quote(cwd));
    {
      std::lock_guard lock(ctx.state.config->mu);
      ctx.state.config->value = std::move(loaded);
      ctx.state.config->unsaved.clear();
    }
    return info;
  }));

  // Read from the file as it is now: another window may have saved to it.
  table.add(ipc::async("get_config", [](ipc::Context& ctx) {
    std::lock_guard lock(ctx.state.config->mu);
    refresh_global_config(*ctx.state.config);
    return config_info(ctx.state.config->value);
  }));

  // The lock is held across the file's write, so concurrent changes are saved one after another;
  // the file's own lock does the same between windows. A change stays in memory when the save
  // fails, and a later `get_config` reports it.
  table.add(
      ipc::async("update_config", {"request"}, [](ipc::Context& ctx, ConfigUpdateRequest request) {
        fmt::print(stderr, "📥 update_config received request: {}\n", debug_text(request));
        std::lock_guard lock(ctx.state.config->mu);
        change_global_config(*ctx.state.config, [request](Config& c) {
          apply(c, request);
          return true;
        });
        return config_info(ctx.state.config->value);
      }));
}

}  // namespace tolva_desktop::commands
