// fix_finding: a fix of review findings, typed into the session's agent pane when that agent is
// quiet, else run headless by the agent fixer in the session's folder.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/converge/adapters.hpp"
#include "tolva-core/src/tools/served.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/converge_in_flight.hpp"
#include "tolva-desktop/src/commands/support/review_records.hpp"
#include "tolva-desktop/src/commands/support/review_session.hpp"
#include "tolva-desktop/src/commands/support/session_root.hpp"
#include "tolva-desktop/src/ipc/command.hpp"
#include "tolva-desktop/src/pty/registry.hpp"

namespace tolva_desktop::commands {
namespace {

namespace converge = tolva_core::converge;

// The severity a fix request names: the finding's own, as one trimmed line, else "MEDIUM".
std::string fix_severity(const std::optional<std::string>& given) {
  if (!given) return "MEDIUM";
  std::string_view text = *given;
  std::string line = base::trim(text.substr(0, text.find_first_of("\r\n")));
  return line.empty() ? "MEDIUM" : line;
}
}  // namespace

void add_fix_commands(ipc::CommandTable& table) {
  table.add(ipc::async(
      "fix_finding", {"sessionId", "findings"},
      [](ipc::Context& ctx, std::string session_id, std::vector<FindingInput> inputs) {
        tolva_core::config::Config config;
        {
          std::lock_guard lock(ctx.state.config->mu);
          config = ctx.state.config->value;
        }
        // Fails first when no worktree manager can be built for the session.
        (void)worktree_manager(session_id);
        if (inputs.empty()) throw base::Error("nothing to fix");

        std::vector<converge::Finding> findings;
        findings.reserve(inputs.size());
        for (auto& input : inputs) {
          std::string severity = fix_severity(input.severity);
          findings.push_back(converge::Finding{.line = input.line,
                                               .severity = std::move(severity),
                                               .file = std::move(input.file),
                                               .message = std::move(input.question)});
        }
        std::string request = converge::fix_prompt(findings);

        pty::Handoff handoff;
        try {
          handoff = ctx.state.terminals->tmux().send_to_agent(session_id, request);
        } catch (const std::exception& e) {
          throw base::Error(std::string("checking the agent's pane failed: ") + e.what());
        }
        switch (handoff) {
          case pty::Handoff::Sent:
            return FixRoute::HandedToAgent;
          case pty::Handoff::Busy:
            return FixRoute::AgentBusy;
          case pty::Handoff::NoSession:
            break;
        }
        refuse_while_running(ctx.state, session_id, "a headless fix");
        // The folder the session's review looked at: its worktree when it has one, else its root,
        // where its changes are. Nothing is created for the fix.
        std::filesystem::path folder = session_folder(session_id);
        converge::AgentFixer fixer =
            converge::AgentFixer(std::move(config), tolva_core::tools::cockpit_for_runs())
                .as_profile(session_profile(session_id));
        fixer.apply(folder, findings);
        return FixRoute::Applied;
      }));
}

}  // namespace tolva_desktop::commands
