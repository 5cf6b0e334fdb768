/*
 * Turns a run request into the set of cockpit tools it is served. The request's working folder is
 * resolved to a repository, by git or from a folder known beforehand, that repository becomes the
 * scope, and the tools are built for it. Failure to find a repository widens the scope to unscoped
 * rather than failing the run.
 */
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

// The main checkout above a common git folder named `.git`; none for any other name.
std::optional<fs::path> main_checkout_of(const fs::path& common_dir) {
  // "/r/.git" gives "/r", while a submodule's "/r/.git/modules/x" ends in "x" and gives none.
  if (common_dir.filename() != ".git") return std::nullopt;
  return base::canonical_or_same(common_dir.parent_path());
}

// The main checkout of the repository that holds `folder`; none outside a repository.
std::optional<fs::path> repository_of(const fs::path& folder) {
  try {
    // Without the absolute format git may print just ".git", which has no parent folder to take.
    worktree::GitOutput common =
        worktree::run_git(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common.success) return std::nullopt;
    // Git ends its output with a newline, which would defeat the ".git" name test if left on.
    if (auto main = main_checkout_of(fs::path(base::trim(common.out)))) return main;
    // Reached for submodules, for example, whose own top folder then stands for the repository.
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

CockpitScope cockpit_scope_for(const agent::BackendRequest& request, const KnownFolder& known) {
  // Paths are compared as spelled, so a subfolder of the known folder goes to git.
  if (request.working_dir && *request.working_dir == known.folder) {
    if (auto repo = main_checkout_of(known.common_git_dir)) {
      return CockpitScope::for_repository(*repo);
    }
  }
  return cockpit_scope_for(request);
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

agent::ToolsForRun cockpit_for_runs(KnownFolder known) {
  // The closure owns its copy of the known folder, and the scope is worked out anew for each
  // request.
  return [known = std::move(known)](const agent::BackendRequest& request) {
    return served_cockpit(cockpit_scope_for(request, known));
  };
}

}  // namespace tolva_core::tools
