#pragma once
// The cockpit's read-only tools over the session store: their scope and the fixed list of them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/agent/tool.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/records.hpp"

namespace tolva_core::tools {

// The cockpit's MCP server, on standard input and output as in a headless run's own process.
inline constexpr std::string_view kCockpitServerName = "tolva-cockpit";
inline constexpr std::string_view kCockpitServerVersion = "0.25.1";

// Which sessions a cockpit may show. Unscoped admits everything; a scoped cockpit admits the
// session it belongs to and the sessions bound to its repository: those whose project root is
// `repo`, or, with `within`, any folder inside it. A plain value, copied into every tool.
struct CockpitScope {
  std::optional<std::filesystem::path> repo;
  std::optional<std::string> session;
  bool scoped = false;
  bool within = false;

  // Every session of every repository.
  static CockpitScope unscoped() { return {}; }
  // The cockpit of the session that `id` (a whole id or an unambiguous prefix) names: its full
  // id and its project root. Never fails: when the session cannot be read the scope keeps `id`
  // as given and has no repository, so it admits in practice nothing.
  static CockpitScope for_session(const session::SessionManager& store, std::string_view id);
  // The sessions whose project root lies in `repo` (its top folder or one inside it, as in a
  // monorepo whose projects are its subfolders), and no session of its own.
  static CockpitScope for_repository(std::filesystem::path repo);

  bool admits(const session::Session& session) const;
};

// Whether two project roots name the same folder by their text: repeated separators, a trailing
// separator and inner "." components make no difference; ".." is not resolved, links are not
// followed and letter case counts.
bool same_project_root(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `root` is `folder` or lies inside it, by the same rules, or else once `root` is made
// canonical. A root that still goes up through ".." lies nowhere but where it equals `folder`.
bool project_root_within(const std::filesystem::path& root, const std::filesystem::path& folder);

// The record `id` names, looked up as the tools do. Unscoped, any whole id or unambiguous prefix
// of the store. Scoped, a whole id names its session wherever it lives (the caller refuses it
// when the scope does not admit it), while a prefix is matched only against the sessions the
// scope admits, so sessions of other repositories neither make a prefix ambiguous nor answer
// to one. Throws the store's errors ("Session not found: …", "Ambiguous session ID …").
session::SessionData find_session(const session::SessionManager& store, const CockpitScope& scope,
                                  std::string_view id);

// The four tools, in the order cockpit_sessions, cockpit_ledger, cockpit_findings,
// cockpit_decisions, each with its own copy of `scope`. Never fails.
std::vector<std::unique_ptr<agent::Tool>> cockpit_tools(CockpitScope scope);

}  // namespace tolva_core::tools
