#include "tolva-core/src/tools/served.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "base/src/files.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/worktree/git.hpp"

namespace tolva_core::tools {
namespace {

namespace fs = std::filesystem;

// The main checkout of the repository that holds `folder`; none outside a repository.
std::optional<fs::path> repository_of(const fs::path& folder) {
  try {
    worktree::GitOutput common =
        worktree::run_git(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common.success) return std::nullopt;
    fs::path dir(base::trim(common.out));
    if (dir.filename() == ".git") return base::canonical_or_same(dir.parent_path());
    worktree::GitOutput top = worktree::run_git(folder, {"rev-parse", "--show-toplevel"});
    if (!top.success || base::trim(top.out).empty()) return std::nullopt;
    return base::canonical_or_same(fs::path(base::trim(top.out)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

CockpitScope cockpit_scope_for(const agent::BackendRequest& request) {
  if (request.working_dir) {
    if (auto repo = repository_of(*request.working_dir)) {
      return CockpitScope::for_repository(*repo);
    }
  }
  return CockpitScope::unscoped();
}

agent::ServedTools served_cockpit(CockpitScope scope) {
  agent::ServedTools served{.server_name = std::string(kCockpitServerName),
                            .server_version = std::string(kCockpitServerVersion),
                            .tools = {},
                            .allowed_tool_names = {}};
  for (auto& tool : cockpit_tools(std::move(scope))) served.tools.push_back(std::move(tool));
  for (std::string_view name : kAllowedToolNames) served.allowed_tool_names.emplace_back(name);
  return served;
}

agent::ToolsForRun cockpit_for_runs() {
  return [](const agent::BackendRequest& request) {
    return served_cockpit(cockpit_scope_for(request));
  };
}

}  // namespace tolva_core::tools
