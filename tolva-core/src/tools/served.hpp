#pragma once
// The cockpit tools as every headless agent run serves them: the "tolva-cockpit" server in the
// run's own process, showing the sessions of the run's repository.

#include <array>
#include <filesystem>
#include <string_view>

#include "tolva-core/src/agent/backend.hpp"
#include "tolva-core/src/agent/sdk_tools.hpp"
#include "tolva-core/src/tools/cockpit.hpp"

namespace tolva_core::tools {

// Added to the allowed tools of every headless run. cockpit_findings is served but left to the
// run's permission mode.
inline constexpr std::array<std::string_view, 3> kAllowedToolNames = {
    "mcp__tolva-cockpit__cockpit_sessions",
    "mcp__tolva-cockpit__cockpit_ledger",
    "mcp__tolva-cockpit__cockpit_decisions",
};

// The cockpit a run's tools show: the repository that holds the run's working folder (the main
// checkout when the folder is a linked worktree), else every session.
CockpitScope cockpit_scope_for(const agent::BackendRequest& request);

// A folder whose repository's common git folder the caller has already asked git for (and
// checked the folder against), so that the cockpit of runs there needs no git of its own.
struct KnownFolder {
  std::filesystem::path folder;
  std::filesystem::path common_git_dir;
};

// The same scope, taken from `known` for a run whose working folder is `known.folder` and whose
// common git folder is a main checkout's `.git`; git is asked for any other run.
CockpitScope cockpit_scope_for(const agent::BackendRequest& request, const KnownFolder& known);

// The "tolva-cockpit" server, version "0.25.1", serving the four cockpit tools in their order for
// `scope`, with kAllowedToolNames allowed.
agent::ServedTools served_cockpit(CockpitScope scope);

// What the makers of agent backends hand them: each run serves the cockpit of its own repository.
agent::ToolsForRun cockpit_for_runs();
// The same, with the scope of runs in `known.folder` taken from `known`.
agent::ToolsForRun cockpit_for_runs(KnownFolder known);

}  // namespace tolva_core::tools
