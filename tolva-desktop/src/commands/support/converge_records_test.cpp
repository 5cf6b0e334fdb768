// The converge records the page reads, from the stored session state.
#include "tolva-desktop/src/commands/support/converge_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolva_desktop::commands {
namespace {

using base::json::from_json;
using base::json::to_compact;
using ipc::ConvergeDoneEvent;
using ipc::ConvergeMigratedEvent;
using ipc::ConvergeRepoConfigEvent;
using ipc::ConvergeRoundEvent;
using ipc::StreamErrorEvent;
using tolva_core::session::ConvergeState;

// Each case loads a row from its stored JSON, converts it and compares the whole compact text, so
// a renamed, missing or reordered key fails as surely as a wrong value. Together the cases cover
// the verify words whose label differs from the stored form, such as "timed_out" shown as
// "timeout" and "passed" as "pass".
TEST(LedgerRowDto, StoredRowsAsThePageSeesThem) {
  struct Case {
    std::string stored;  // a LedgerRow as the session file holds it
    std::string dto;
  };
  // Keys absent from a stored row load as zero or empty, which is why the first case can give only
  // round and verify. In the second, found adds up to 1+2+3+4 = 10 and churn to 7+7 = 14 while the
  // net is "+0"; its cost_usd, review_turns and replicates are stored but have no place in the
  // page's row.
  const std::vector<Case> cases = {
      // No findings, nothing changed.
      {R"({"round":1,"verify":"no_checks"})",
       R"({"round":1,"found_total":0,"found":"0/0/0/0","fixed":0,"recurrent":0,)"
       R"("needs_decision":0,"suppressed":0,"added_lines":0,"removed_lines":0,"net_lines":"+0",)"
       R"("churn":0,"verify":"no checks","failing_tests":[],"duration_secs":0,"checks":[],"ignored_files":[]})"},
      // Equal added and removed lines; the older count form of recurrent.
      {R"({"round":2,"found":{"blocking":1,"high":2,"medium":3,"low":4},"fixed":3,)"
       R"("recurrent":5,"needs_decision":2,"suppressed":1,"added_lines":7,"removed_lines":7,)"
       R"("verify":"failed","failing_tests":["t::a","t::b"],"cost_usd":0.5,"review_turns":3,)"
       R"("replicates":2,"duration_secs":41,"checks":[],"ignored_files":[]})",
       R"({"round":2,"found_total":10,"found":"1/2/3/4","fixed":3,"recurrent":5,)"
       R"("needs_decision":2,"suppressed":1,"added_lines":7,"removed_lines":7,"net_lines":"+0",)"
       R"("churn":14,"verify":"fail","failing_tests":["t::a","t::b"],"duration_secs":41,"checks":[],"ignored_files":[]})"},
      // A list of recurrent findings counts its entries; more removed than added.
      {R"({"round":3,"recurrent":[{"fingerprint":"f1","file":"a.rs"},)"
       R"({"fingerprint":"f2","file":"b.rs","symbol":"run"}],"added_lines":2,)"
       R"("removed_lines":9,"verify":"timed_out"})",
       R"({"round":3,"found_total":0,"found":"0/0/0/0","fixed":0,"recurrent":2,)"
       R"("needs_decision":0,"suppressed":0,"added_lines":2,"removed_lines":9,"net_lines":"-7",)"
       R"("churn":11,"verify":"timeout","failing_tests":[],"duration_secs":0,"checks":[],"ignored_files":[]})"},
      {R"({"round":4,"added_lines":12,"verify":"passed"})",
       R"({"round":4,"found_total":0,"found":"0/0/0/0","fixed":0,"recurrent":0,)"
       R"("needs_decision":0,"suppressed":0,"added_lines":12,"removed_lines":0,"net_lines":"+12",)"
       R"("churn":12,"verify":"pass","failing_tests":[],"duration_secs":0,"checks":[],"ignored_files":[]})"},
      // The checks that did not pass, and the ignored files the pass wrote.
      {R"({"round":6,"verify":"not_run","checks":[{"command":"sh t.sh","end":"failed",)"
       R"("signal":9,"output":"dying"},{"command":"npm run --silent lint","end":"not_run",)"
       R"("exit_code":127,"program":"eslint","output":"sh: 1: eslint: not found"}],)"
       R"("ignored_written":[".env"]})",
       R"({"round":6,"found_total":0,"found":"0/0/0/0","fixed":0,"recurrent":0,)"
       R"("needs_decision":0,"suppressed":0,"added_lines":0,"removed_lines":0,"net_lines":"+0",)"
       R"("churn":0,"verify":"not run","failing_tests":[],"duration_secs":0,"checks":[)"
       R"({"command":"sh t.sh","end":"failed","exit_code":null,"signal":"SIGKILL",)"
       R"("program":null,"output":"dying"},{"command":"npm run --silent lint","end":"not_run",)"
       R"("exit_code":127,"signal":null,"program":"eslint","output":"sh: 1: eslint: not found"}],)"
       R"("ignored_files":[".env"]})"},
      {R"({"round":5,"verify":"skipped"})",
       R"({"round":5,"found_total":0,"found":"0/0/0/0","fixed":0,"recurrent":0,)"
       R"("needs_decision":0,"suppressed":0,"added_lines":0,"removed_lines":0,"net_lines":"+0",)"
       R"("churn":0,"verify":"skipped","failing_tests":[],"duration_secs":0,"checks":[],"ignored_files":[]})"},
  };
  // The stored text is printed with a failure to tell which case broke, and EXPECT_EQ lets the
  // remaining cases run.
  for (const auto& c : cases) {
    auto row = from_json<tolva_core::converge::LedgerRow>(c.stored);
    EXPECT_EQ(to_compact(ledger_row_dto(row)), c.dto) << c.stored;
  }
}

// A queue with one item of each reason and decision state.
constexpr const char* kState = R"({
  "enabled": true,
  "config": {"max_rounds": 9, "headless_fixer": true},
  "ledger": {"rows": [{"round": 1, "verify": "passed"}],
             "exit": {"label": "needs-decision", "description": "Waits.", "is_clean": false}},
  "queue": {"identity_version": 2, "items": [
    {"fingerprint": "open", "question": "Is this right?", "severity": "high", "file": "a.rs",
     "line": 3, "reason": {"kind": "uncorroborated"}, "raised_at": "2026-01-02T03:04:05Z",
     "round": 1},
    {"fingerprint": "approved", "question": "q", "severity": "LOW", "file": "b.rs",
     "reason": {"kind": "uncorroborated"}, "decision": {"kind": "approve"},
     "raised_at": "2026-01-02T03:04:05Z", "round": 1},
    {"fingerprint": "deferred", "question": "Rename it?", "severity": "MEDIUM", "file": "c.rs",
     "symbol": "parse", "reason": {"kind": "gated", "category": "public_api"},
     "decision": {"kind": "defer"}, "raised_at": "2026-01-02T03:04:05Z", "round": 2},
    {"fingerprint": "denied", "question": "q", "severity": "LOW", "file": "d.rs",
     "reason": {"kind": "not_auto_applicable", "detail": "Too big."},
     "decision": {"kind": "deny", "reason": "no"}, "raised_at": "2026-01-02T03:04:05Z",
     "round": 2}
  ]}
})";

// Checks the full conversion of an enabled state, then changes only the decisions on its questions
// to show that the exit follows them and not the stored wording.
TEST(ConvergeStateDto, OpenItemsRowsAndExitOfAnEnabledState) {
  // Of the four items, the undecided one and the deferred one count as open; the approved and the
  // denied one must not reach the page.
  auto state = from_json<ConvergeState>(kState);
  // Three values differ from what is stored: max_rounds 9 comes out as 5, each reason becomes a
  // sentence, and the exit description "Waits." gives way to one that counts the 2 open questions.
  // Severity passes through as written, so "high" and "MEDIUM" keep their own case.
  EXPECT_EQ(
      to_compact(converge_state_dto(state, true)),
      R"({"enabled":true,"running":true,"max_rounds":5,"headless_fixer":true,"rows":[{"round":1,)"
      R"("found_total":0,"found":"0/0/0/0","fixed":0,"recurrent":0,"needs_decision":0,)"
      R"("suppressed":0,"added_lines":0,"removed_lines":0,"net_lines":"+0","churn":0,)"
      R"("verify":"pass","failing_tests":[],"duration_secs":0,"checks":[],"ignored_files":[]}],"queue":[{"fingerprint":"open",)"
      R"("question":"Is this right?","severity":"high","file":"a.rs","line":3,"symbol":null,)"
      R"("reason":"No failing test or lint hit backs this. Serious findings that nothing can )"
      R"(corroborate are the shape false positives take, so this is a question rather than an )"
      R"(instruction.","round":1},{"fingerprint":"deferred","question":"Rename it?",)"
      R"("severity":"MEDIUM","file":"c.rs","line":null,"symbol":"parse","reason":"Touches )"
      R"(public API — changing it breaks callers this diff cannot see.","round":2}],)"
      R"("exit_label":"needs-decision","exit_description":"Converged — the loop has nothing left )"
      R"(it can act on, and the project's checks pass. 2 questions are waiting for your )"
      R"(decision.","exit_is_clean":false,"exit_checks":[]})");

  // Every question answered: the run reads as converged, and a new question reopens it.
  for (auto& item : state.queue.items) item.decision = tolva_core::converge::Approve{};
  // With all four items approved the queue is empty, so the exit is worded for zero questions
  // although the ledger still holds "needs-decision". Running is false here, but the exit does not
  // depend on it: the comparison above had an exit with running true.
  nlohmann::json settled = base::json::to_value(converge_state_dto(state, false));
  EXPECT_EQ(settled["exit_label"], "converged");
  EXPECT_EQ(settled["exit_description"],
            "Converged — nothing actionable remains and the project's checks pass.");
  // The stored exit has is_clean false, so this flag too is worked out anew and not copied.
  EXPECT_EQ(settled["exit_is_clean"], true);
  // Dropping one decision leaves one open question, enough to turn the exit back. The stored exit
  // was never altered, so the change works in both directions.
  state.queue.items[0].decision.reset();
  nlohmann::json reopened = base::json::to_value(converge_state_dto(state, false));
  EXPECT_EQ(reopened["exit_label"], "needs-decision");
  EXPECT_EQ(reopened["exit_is_clean"], false);
}

// Both ways of having nothing to show, no state at all and a state switched off, must give the
// same record.
TEST(ConvergeStateDto, AbsentOrSwitchedOffShowsNothingStored) {
  // These are the defaults of ConvergeStateDto. The exit label and description are null, not empty
  // strings, and the lists are present but empty.
  constexpr const char* kEmpty =
      R"({"enabled":false,"running":false,"max_rounds":1,"headless_fixer":false,"rows":[],)"
      R"("queue":[],"exit_label":null,"exit_description":null,"exit_is_clean":false,"exit_checks":[]})";
  EXPECT_EQ(to_compact(converge_state_dto(std::nullopt, false)), kEmpty);
  // The same stored state as in the test above, with rows, questions and an exit, so a field that
  // leaked through the switched-off check would show up here.
  auto off = from_json<ConvergeState>(kState);
  off.enabled = false;
  EXPECT_EQ(to_compact(converge_state_dto(off, false)), kEmpty);
  // The running flag is reported whatever the state.
  EXPECT_EQ(base::json::to_value(converge_state_dto(std::nullopt, true))["running"], true);
}

// Compares event payloads as exact text, which pins the key names and their order for the page
// that reads them.
TEST(ConvergeEvents, PayloadKeysInOrder) {
  // Sent at the start of a run when stale deny rules were dropped, with their number; a count of
  // zero sends no event.
  EXPECT_EQ(to_compact(ConvergeMigratedEvent{.session_id = "s", .dropped = 3}),
            R"({"session_id":"s","dropped":3})");
  // Carries the outermost message of the error that kept the worktree's verify commands from being
  // worked out.
  EXPECT_EQ(to_compact(ConvergeRepoConfigEvent{.session_id = "s", .message = "bad"}),
            R"({"session_id":"s","message":"bad"})");
  // Label and description are plain strings here, unlike the nullable ones of ConvergeStateDto: a
  // followed run that ended without a stored exit sends them empty.
  EXPECT_EQ(to_compact(ConvergeDoneEvent{.session_id = "s",
                                         .exit_label = "converged",
                                         .exit_description = "d",
                                         .exit_is_clean = true}),
            R"({"session_id":"s","exit_label":"converged","exit_description":"d",)"
            R"("exit_is_clean":true})");
  // Sent in place of the done event when a run of this process ends by an exception, so a page
  // that waits for the end has to listen for both.
  EXPECT_EQ(to_compact(StreamErrorEvent{.session_id = "s", .error = "e"}),
            R"({"session_id":"s","error":"e"})");
  // The smallest row that loads; its other fields take their defaults.
  auto row = from_json<tolva_core::converge::LedgerRow>(R"({"round":1,"verify":"passed"})");
  // Only the start is compared, to show that the row is nested under its own key after session_id.
  // The rest of the row's text is already pinned by the LedgerRowDto test.
  EXPECT_TRUE(to_compact(ConvergeRoundEvent{.session_id = "s", .row = ledger_row_dto(row)})
                  .starts_with(R"({"session_id":"s","row":{"round":1,"found_total":0,)"));
}

}  // namespace
}  // namespace tolva_desktop::commands
