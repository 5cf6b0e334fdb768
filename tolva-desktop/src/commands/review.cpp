// The review commands: a one-off review of a branch range or the staged changes, and the review of
// a session's folder that is stored on the session under the page's diff key.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "pelrin-core/src/review/request.hpp"
#include "pelrin-core/src/review/run.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/converge/adapters.hpp"
#include "tolva-core/src/review/backend.hpp"
#include "tolva-core/src/review/render.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/tools/served.hpp"
#include "tolva-core/src/worktree/git_dirs.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/review_records.hpp"
#include "tolva-desktop/src/commands/support/review_session.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

using tolva_core::session::ReviewRun;
using tolva_core::session::SessionManager;
namespace render = tolva_core::review::render;

// Holds the lock only for the copy. A review waits for an agent, and set_project_root needs the
// same mutex, so reading the shared value during the review would block switching projects. A
// change made after the copy does not reach a review that has begun.
tolva_core::config::Config config_copy(ipc::Context& ctx) {
  std::lock_guard lock(ctx.state.config->mu);
  return ctx.state.config->value;
}

// The cockpit a review of `folder` serves: the worktree's common git folder, once found, is
// all its runs need to know their repository.
tolva_core::agent::ToolsForRun cockpit_of(const SessionFolder& folder) {
  if (!folder.common_git_dir) return tolva_core::tools::cockpit_for_runs();
  return tolva_core::tools::cockpit_for_runs({folder.path, *folder.common_git_dir});
}
// The cockpit a branch review of the project `root` serves: its common git folder, known to the
// process after its first review (or any session command), where each of its agent runs (the
// review and its self-critique) would ask git again.
tolva_core::agent::ToolsForRun cockpit_of_root(const std::filesystem::path& root) {
  try {
    // An empty result and an exception end the same way, at the plain cockpit below: a failed
    // lookup costs the shortcut, not the review.
    if (std::optional<std::filesystem::path> common =
            tolva_core::worktree::repo_common_git_dir(root)) {
      return tolva_core::tools::cockpit_for_runs({root, *common});
    }
  } catch (const std::exception&) {
    // Each run asks for itself.
  }
  return tolva_core::tools::cockpit_for_runs();
}
}  // namespace

// prepare_review only answers; it keeps nothing. The other three meet in the session store:
// review_session_diff writes the run, session_review reads it back by diff key, and
// dismiss_review_finding adds to its dismissals.
void add_review_commands(ipc::CommandTable& table) {
  table.add(ipc::async(
      "prepare_review", {"branch", "base", "staged"},
      [](ipc::Context& ctx, std::optional<std::string> branch, std::optional<std::string> base,
         bool staged) {
        // Read once and used for the diff, the backend and the cockpit, so that a project switch
        // during the review cannot mix two folders.
        std::filesystem::path root = tolva_core::config::get_project_root();
        pelrin_core::review::ReviewOptions options;
        // Staged changes win: with `staged` set, branch and base are ignored and not even checked.
        // Nothing to review is an error here, before an agent is set up.
        pelrin_core::review::ReviewRequest request =
            staged ? pelrin_core::review::prepare_staged_review(root, options)
                   : pelrin_core::review::prepare_branch_review(root, branch, base, options);
        tolva_core::config::Config config = config_copy(ctx);
        auto backend = tolva_core::review::TolvaReviewBackend::from_config(config, root,
                                                                           cockpit_of_root(root));
        pelrin_core::review::RunReviewOutput output = pelrin_core::review::review_diff(
            pelrin_core::review::engine_config(options),
            pelrin_core::review::LocalReviewInput{request.diff, request.title, root}, backend);
        render::SeverityCounts counts = render::SeverityCounts::tally(output.findings);
        // Counted before the list is moved away below; the label and the file count both need the
        // number.
        uint64_t over_budget = output.over_budget.size();
        pelrin_core::review::LeftOut not_reviewed = std::move(request.left_out);
        // Files the run had no budget for join those left out while preparing, so the page gets a
        // single record of what was not reviewed.
        not_reviewed.over_budget = std::move(output.over_budget);
        // The file count is what was selected less what went over budget: 5 selected and 2 over
        // give 3. The subtraction is unsigned, so it is capped: 2 selected and 3 over give 0, not
        // a huge number.
        return ReviewResponse{
            .review = render::render_review(output),
            .summary = pelrin_core::review::review_label(request, over_budget),
            .file_count = request.selected - std::min(over_budget, request.selected),
            .recommendation = output.recommendation,
            .blocking = counts.blocking,
            .high = counts.high,
            .medium = counts.medium,
            .low = counts.low,
            .not_reviewed = std::move(not_reviewed),
        };
      }));

  table.add(ipc::async(
      "review_session_diff", {"sessionId", "diffKey"},
      [](ipc::Context& ctx, std::string session_id, std::string diff_key) {
        // Started before the folder is looked up, so the stored time covers the preparation as
        // well as the agent, but not the saving. A steady clock is not moved by changes to the
        // system time.
        auto started = std::chrono::steady_clock::now();
        tolva_core::config::Config config = config_copy(ctx);
        SessionFolder folder = session_folder_of(session_id);
        // A session without a profile, or one that cannot be loaded, passes an empty optional here
        // and is reviewed all the same.
        tolva_core::converge::EngineReviewer reviewer =
            tolva_core::converge::EngineReviewer(std::move(config), cockpit_of(folder))
                .reviewing_as(session_profile(session_id));
        if (folder.common_git_dir) {
          // The step consumes the reviewer and hands back the changed one, so the result has to be
          // assigned again.
          reviewer = std::move(reviewer).checking_against(*folder.common_git_dir);
        }
        // A failure leaves the command here, before the store is touched, so the session keeps the
        // run it had.
        tolva_core::converge::ReviewOutcome outcome = reviewer.review(folder.path);

        std::vector<tolva_core::session::ReviewFinding> findings;
        findings.reserve(outcome.findings.size());
        for (const auto& finding : outcome.findings) findings.push_back(review_finding(finding));

        // Opened only now, when the agent's work is done. The added context tells the user that
        // the review itself succeeded and only keeping it failed.
        SessionManager store = base::with_context(
            "the review ran but the session store is unavailable", [] { return SessionManager(); });
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // Starts with no dismissals, so a repeated review shows everything again. `not_reviewed`
        // stays empty when nothing was left out, rather than holding an empty record.
        ReviewRun run{
            .findings = std::move(findings),
            .summary = std::move(outcome.summary),
            .recommendation = std::move(outcome.recommendation),
            .diff_key = std::move(diff_key),
            .elapsed_ms = static_cast<uint64_t>(elapsed.count()),
            .dismissed = {},
            .not_reviewed = outcome.left_out.empty() ? std::nullopt
                                                     : std::optional(std::move(outcome.left_out)),
        };
        // Stored before it is returned: a run the page receives is one that session_review can
        // find again under the same key.
        base::with_context("the review ran but could not be saved",
                           [&] { store.set_review(session_id, run); });
        return run;
      }));

  table.add(ipc::async("session_review", {"sessionId", "diffKey"},
                       [](ipc::Context&, std::string session_id, std::string diff_key) {
                         // The key must match exactly. Another key, a session without a run and an
                         // unknown session all give null, not an error.
                         return SessionManager().review_for(session_id, diff_key);
                       }));

  // Any text can be dismissed: the fingerprint is not checked against the run's findings.
  table.add(ipc::async("dismiss_review_finding", {"sessionId", "fingerprint"},
                       [](ipc::Context&, std::string session_id, std::string fingerprint) {
                         // Dismissing the same fingerprint again keeps one entry. An unknown
                         // session is an error, unlike in session_review.
                         SessionManager().dismiss_finding(session_id, fingerprint);
                       }));
}

}  // namespace tolva_desktop::commands
