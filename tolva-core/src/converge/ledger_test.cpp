// The converge ledger: exits and their sentences, the row helpers and the stored JSON.
#include "tolva-core/src/converge/ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/json_errors.hpp"
#include "tolva-core/src/converge/session_states.hpp"

namespace {

using base::json::from_json;
using base::json::to_compact;
using base::json::to_pretty;
using base::testing::read_reason;
using namespace tolva_core::converge;

// Pins the wording for each case, as these sentences are stored in the ledger as well as shown.
TEST(Exit, LabelsSentencesAndCleanliness) {
  struct Case {
    Exit exit;
    std::string label;
    std::string description;
    bool clean;
  };
  // The question count switches between "1 question is" and "3 questions are". The failing tests
  // are given as b, a and come out as a, b, so the sentence does not depend on the order they were
  // found in; with no names it falls back to "unparsed failure".
  const std::vector<Case> cases = {
      {Converged{0}, "converged",
       "Converged \u2014 nothing actionable remains and the project's checks pass.", true},
      {Converged{1}, "needs-decision",
       "Converged \u2014 the loop has nothing left it can act on, and the project's checks pass. "
       "1 question is waiting for your decision.",
       false},
      {Converged{3}, "needs-decision",
       "Converged \u2014 the loop has nothing left it can act on, and the project's checks pass. "
       "3 questions are waiting for your decision.",
       false},
      {Stalled{}, "stalled",
       "Stalled \u2014 the reviewer found nothing new. That is a fact about the reviewer, not a "
       "verdict on the code.",
       false},
      {NotReviewed{}, "not-reviewed",
       "Not reviewed \u2014 the reviewer answered without opening a file, twice. Nothing is "
       "claimed about the code: this round did not examine it. Re-run, or review the diff "
       "yourself.",
       false},
      {Tripped{"2 finding(s) returned."}, "tripped", "Tripped \u2014 2 finding(s) returned.",
       false},
      {Capped{}, "capped",
       "Capped \u2014 the round limit was reached. Raising the limit is not the fix; read the rows "
       "above and decide what this branch needs.",
       false},
      {VerifyRepeatFail{{"test_b", "test_a"}}, "verify-repeat-fail",
       "Verify failed the same way twice (test_a, test_b). More rounds will not resolve it.",
       false},
      {VerifyRepeatFail{}, "verify-repeat-fail",
       "Verify failed the same way twice (unparsed failure). More rounds will not resolve it.",
       false},
      {Cancelled{}, "cancelled",
       "Cancelled \u2014 stopped partway through. Whatever rounds finished are below, and the "
       "branch is where they left it.",
       false},
  };
  for (const auto& c : cases) {
    LedgerExit e = ledger_exit(c.exit);
    EXPECT_EQ(e.label, c.label);
    EXPECT_EQ(e.description, c.description);
    // The stored sentence has to be the exit's own, with nothing added on the way into the ledger.
    EXPECT_EQ(e.description, c.exit.describe());
    EXPECT_EQ(e.is_clean, c.clean) << c.label;
  }
}

// Every outcome a run stores is a state the views know, with its place in the fleet.
TEST(Exit, EveryOutcomeIsASessionStateOfTheTable) {
  // These two are not made from an Exit, so they are added by hand before the converted ones.
  std::vector<LedgerExit> exits = {LedgerExit::interrupted(), LedgerExit::failed("boom")};
  for (const Exit& exit : std::vector<Exit>{Converged{0}, Converged{1}, Stalled{}, NotReviewed{},
                                            Tripped{}, Capped{}, VerifyRepeatFail{}, Cancelled{}}) {
    exits.push_back(ledger_exit(exit));
  }
  for (const LedgerExit& e : exits) {
    // The label is the key into the table, so a renamed label without a matching state name fails
    // here.
    EXPECT_TRUE(std::ranges::any_of(kSessionStates, [&](const auto& s) {
      return s.name == e.label;
    })) << e.label;
  }
}

TEST(Exit, AConvergedRunReadsWithTheQuestionsOpenNow) {
  struct Case {
    LedgerExit stored;
    uint64_t open;
    LedgerExit now;
  };
  // Converged ends follow the open count both ways: 2 stored and 0 open settles, 0 stored and 1
  // open reopens. A stalled, capped or interrupted end ignores the count, even when it is 0.
  const std::vector<Case> cases = {
      {ledger_exit(Converged{2}), 0, ledger_exit(Converged{0})},
      {ledger_exit(Converged{2}), 1, ledger_exit(Converged{1})},
      {ledger_exit(Converged{0}), 1, ledger_exit(Converged{1})},
      {ledger_exit(Converged{0}), 0, ledger_exit(Converged{0})},
      {ledger_exit(Stalled{}), 0, ledger_exit(Stalled{})},
      {ledger_exit(Capped{}), 3, ledger_exit(Capped{})},
      {LedgerExit::interrupted(), 0, LedgerExit::interrupted()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_as_now(c.stored, c.open), c.now) << c.stored.label << " with " << c.open;
  }
  // The cases above build both sides with ledger_exit; these two lines check the result against
  // plain values.
  EXPECT_EQ(exit_as_now(ledger_exit(Converged{1}), 0).label, "converged");
  EXPECT_TRUE(exit_as_now(ledger_exit(Converged{1}), 0).is_clean);
}

TEST(Ledger, PushFinishAndCost) {
  Ledger l;
  // No rows means no total, not a total of zero.
  EXPECT_FALSE(l.total_cost_usd());
  l.push(LedgerRow{.round = 2});
  l.push(LedgerRow{.round = 1});  // neither renumbered nor checked
  // Rows without a cost do not make a total either.
  EXPECT_FALSE(l.total_cost_usd());
  l.rows[0].cost_usd = 0.1;
  l.rows[1].cost_usd = 0.2;
  // Exact comparison works because the total starts at 0.0 and adds the rows in order, which is
  // the same floating-point sum as on the right.
  EXPECT_EQ(l.total_cost_usd(), 0.1 + 0.2);
  finish_ledger(l, Stalled{});
  // The second call replaces the first end, so the label checked next is "capped".
  finish_ledger(l, Capped{});
  EXPECT_EQ(l.exit->label, "capped");
  // The row pushed first is still first, although its round number is the higher one.
  EXPECT_EQ(l.rows[0].round, 2u);
}

TEST(Ledger, RowHelpers) {
  // Seven severities: "high", "Blocking" and "Medium" match whatever their case. "critical",
  // "low", the empty string and " high" with its leading space all go to low, which makes 4.
  auto counts = SeverityCounts::tally(
      std::vector<std::string>{"high", "Blocking", "critical", "Medium", "low", "", " high"});
  EXPECT_EQ(counts, (SeverityCounts{.blocking = 1, .high = 1, .medium = 1, .low = 4}));
  EXPECT_EQ(counts.total(), 7u);
  // The order is blocking, high, medium, low, with zeros written out.
  EXPECT_EQ((SeverityCounts{2, 0, 5, 1}).compact(), "2/0/5/1");
  EXPECT_EQ(SeverityCounts{}.compact(), "0/0/0/0");
  // Unicode upper-casing: the dotless "ı" becomes "I".
  EXPECT_EQ(SeverityCounts::tally(std::vector<std::string>{"h\u0131gh"}).high, 1u);

  // Zero carries a plus sign.
  EXPECT_EQ((LedgerRow{.added_lines = 0, .removed_lines = 0}).net_lines_display(), "+0");
  // 3 minus 10 wraps around in unsigned arithmetic and comes back as -7 through the signed cast.
  EXPECT_EQ((LedgerRow{.added_lines = 3, .removed_lines = 10}).net_lines_display(), "-7");
  EXPECT_EQ((LedgerRow{.added_lines = 12}).net_lines_display(), "+12");

  EXPECT_EQ(verify_status_label(VerifyStatus::Passed), "pass");
  EXPECT_EQ(verify_status_label(VerifyStatus::Failed), "fail");
  EXPECT_EQ(verify_status_label(VerifyStatus::TimedOut), "timeout");
  EXPECT_EQ(verify_status_label(VerifyStatus::NoChecks), "no checks");
  EXPECT_EQ(verify_status_label(VerifyStatus::Skipped), "skipped");
  // The display name differs from the label, "TimedOut" against "timeout", so the two helpers
  // cannot be swapped.
  EXPECT_EQ(verify_status_display_name(VerifyStatus::TimedOut), "TimedOut");
  EXPECT_EQ(verify_status_display_name(VerifyStatus::NoChecks), "NoChecks");
}

TEST(LedgerJson, EmptyLedgerAndMinimalRow) {
  // An unfinished ledger writes no exit key at all, while the empty rows are still written.
  EXPECT_EQ(to_pretty(Ledger{}), "{\n  \"rows\": []\n}");
  Ledger empty = from_json<Ledger>("{}");
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_FALSE(empty.exit);

  // Round and verify are all a row needs; the unknown key `note` is ignored and the keys may come
  // in any order.
  LedgerRow row = from_json<LedgerRow>(R"({"verify":"no_checks","round":1,"note":"x"})");
  EXPECT_EQ(row.verify, VerifyStatus::NoChecks);
  EXPECT_EQ(row.found, SeverityCounts{});
  EXPECT_EQ(row.recurrent.count(), 0u);
  // A missing recurrent value defaults to an empty list, not to the count 0, and so is written
  // back as `[]`.
  EXPECT_TRUE(std::holds_alternative<std::vector<RecurrentFinding>>(row.recurrent));
  EXPECT_FALSE(row.cost_usd || row.review_turns || row.review_looked || row.replicates ||
               row.replicate_findings);
  // Zero counts and empty lists are written, but absent optional fields are left out.
  EXPECT_EQ(to_compact(row),
            R"({"round":1,"found":{"blocking":0,"high":0,"medium":0,"low":0},"fixed":0,)"
            R"("recurrent":[],"needs_decision":0,"suppressed":0,"added_lines":0,"removed_lines":0,)"
            R"("verify":"no_checks","failing_tests":[],"duration_secs":0})");

  row.cost_usd = 0.5;
  row.review_turns = 4;
  row.review_looked = true;
  row.replicates = 2;
  // A zero that was set must still be written, because it differs from a value never measured.
  row.replicate_findings = 0;
  // The finding has no symbol, so its key is left out of the list entry.
  row.recurrent = std::vector<RecurrentFinding>{{"fp", "a.rs", std::nullopt}};
  EXPECT_EQ(to_compact(row),
            R"({"round":1,"found":{"blocking":0,"high":0,"medium":0,"low":0},"fixed":0,)"
            R"("recurrent":[{"fingerprint":"fp","file":"a.rs"}],"needs_decision":0,"suppressed":0,)"
            R"("added_lines":0,"removed_lines":0,"verify":"no_checks","failing_tests":[],)"
            R"("cost_usd":0.5,"review_turns":4,"review_looked":true,"replicates":2,)"
            R"("replicate_findings":0,"duration_secs":0})");
  // JSON has no NaN, so such a cost must come back as absent and still leave the row readable.
  row.cost_usd = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(from_json<LedgerRow>(to_compact(row)).cost_usd);

  Ledger l;
  finish_ledger(l, Converged{0});
  // The dash sits in an ordinary literal between the raw ones, since a raw string would keep the
  // escape as plain characters. The exit has no checks, so no such key follows is_clean.
  EXPECT_EQ(to_compact(l),
            R"({"rows":[],"exit":{"label":"converged","description":"Converged )"
            "\u2014"
            R"( nothing )"
            R"(actionable remains and the project's checks pass.","is_clean":true}})");
}

// The checks that did not pass and the ignored files a pass wrote are written only when there
// are any, so rows and exits without them read and write as before.
TEST(LedgerJson, ChecksAndIgnoredFilesOfARowAndAnExit) {
  LedgerRow row{.round = 1, .verify = VerifyStatus::Failed};
  // One record for each branch of why(): an exit code, a time-out, a signal, and a program that
  // could not start.
  row.checks = {CheckRecord{.command = "npm run --silent test", .exit_code = 1, .output = "x"},
                CheckRecord{.command = "sh slow.sh", .end = CheckEnd::TimedOut},
                CheckRecord{.command = "sh kill.sh", .signal = 9, .output = "dying"},
                CheckRecord{.command = "npm run --silent lint",
                            .end = CheckEnd::NotRun,
                            .exit_code = 127,
                            .program = "eslint",
                            .output = "sh: 1: eslint: not found"}};
  row.ignored_written = {".env"};
  const std::string text = to_compact(row);
  // The first record never sets its end, which defaults to "failed". The timed-out one leaves out
  // exit code and signal but still writes its empty output.
  EXPECT_NE(text.find(R"("duration_secs":0,"checks":[{"command":"npm run --silent test",)"
                      R"("end":"failed","exit_code":1,"output":"x"},{"command":"sh slow.sh",)"
                      R"("end":"timed_out","output":""},)"),
            std::string::npos)
      << text;
  // The closing brace in the pattern makes this the row's last key.
  EXPECT_NE(text.find(R"("ignored_written":[".env"]})"), std::string::npos) << text;
  LedgerRow back = from_json<LedgerRow>(text);
  EXPECT_EQ(back.checks, row.checks);
  EXPECT_EQ(back.ignored_written, row.ignored_written);
  EXPECT_EQ(from_json<LedgerRow>(R"({"round":1,"verify":"not_run"})").verify, VerifyStatus::NotRun);
  EXPECT_EQ(verify_status_label(VerifyStatus::NotRun), "not run");

  std::vector<std::string> why;
  for (const CheckRecord& check : row.checks) why.push_back(check.why());
  // The last record has exit code 127, yet reads as not run because its end is looked at first. It
  // names the program `eslint`, not the npm command that wanted it.
  EXPECT_EQ(why, (std::vector<std::string>{"exit status 1", "timed out", "killed by SIGKILL",
                                           "not run: `eslint` could not start"}));

  LedgerExit exit = ledger_exit(ChecksNotRun{{row.checks[3]}});
  EXPECT_EQ(exit.label, "checks-not-run");
  EXPECT_FALSE(exit.is_clean);
  // The sentence names both the program that is missing and the command that needed it, so a
  // reader can tell what to install.
  EXPECT_EQ(exit.description,
            "Checks not run \u2014 `eslint` could not start (for `npm run --silent lint`). The "
            "worktree lacks what its checks need, for example its dependencies: install them in "
            "the worktree and start again. Nothing is charged to the change.");
  // The checks must survive the trip too, as the comparison covers the whole exit.
  EXPECT_EQ(from_json<LedgerExit>(to_compact(exit)), exit);
  // Other ends carry no checks, and the key is then left out.
  EXPECT_EQ(to_compact(ledger_exit(Cancelled{})).find("checks"), std::string::npos);
}

TEST(LedgerJson, RecurrentKeepsTheFormItWasReadIn) {
  // A bare count is kept as a count: no findings are made up for it, and it is written back as the
  // number 3.
  LedgerRow counted = from_json<LedgerRow>(R"({"round":1,"verify":"passed","recurrent":3})");
  EXPECT_EQ(counted.recurrent.count(), 3u);
  EXPECT_NE(to_compact(counted).find(R"("recurrent":3,)"), std::string::npos);
  // A null symbol reads as absent, so the key is gone when the list is written again.
  LedgerRow listed = from_json<LedgerRow>(
      R"({"round":1,"verify":"passed","recurrent":[{"fingerprint":"f","file":"a","symbol":null}]})");
  EXPECT_EQ(listed.recurrent.count(), 1u);
  EXPECT_NE(to_compact(listed).find(R"("recurrent":[{"fingerprint":"f","file":"a"}])"),
            std::string::npos);

  const std::string untagged = "data did not match any variant of untagged enum Recurrent";
  // Numbers that are not plain unsigned integers, other kinds of value, and lists with a broken
  // entry. The last two fail on a missing and on a repeated `file`, but that inner reason is
  // dropped in favour of the one message.
  for (const char* bad : {"-1", "2.5", "1e3", "\"x\"", "null", "{}", R"([{"fingerprint":"f"}])",
                          R"([{"fingerprint":"f","file":"a","file":"b"}])"}) {
    EXPECT_EQ(read_reason<LedgerRow>(std::string(R"({"round":1,"verify":"passed","recurrent":)") +
                                     bad + "}"),
              untagged)
        << bad;
  }
  // A syntax error inside the value is still reported as one.
  EXPECT_EQ(read_reason<LedgerRow>(R"({"round":1,"verify":"passed","recurrent":[{"a" 1}]})"),
            "expected `:`");
}

TEST(LedgerJson, FailureMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // 4294967296 is one more than a 32-bit unsigned value can hold. The array of 8 stops just before
  // verify, the ninth field and a required one; the message names the full 16 all the same.
  const std::vector<Case> cases = {
      {R"({"verify":"passed"})", "missing field `round`"},
      {R"({"round":1})", "missing field `verify`"},
      {R"({"round":1,"round":2,"verify":"passed"})", "duplicate field `round`"},
      {R"({"round":1,"verify":"Passed"})",
       "unknown variant `Passed`, expected one of `passed`, `failed`, `timed_out`, `no_checks`, "
       "`skipped`, `not_run`"},
      {R"({"round":1,"verify":7})", "invalid type: integer `7`, expected enum VerifyStatus"},
      {R"({"round":1,"verify":"passed","found":[]})",
       "no error"},  // a positional counts object with every count left at 0
      {R"({"round":1,"verify":"passed","found":5})",
       "invalid type: integer `5`, expected struct SeverityCounts"},
      {R"({"round":1,"verify":"passed","cost_usd":"x"})",
       "invalid type: string \"x\", expected f64"},
      {R"({"round":1,"verify":"passed","review_turns":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([])", "invalid length 0, expected struct LedgerRow with 16 elements"},
      {R"([1,{},0,[],0,0,0,0])", "invalid length 8, expected struct LedgerRow with 16 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_reason<LedgerRow>(c.text), c.message) << c.text;

  // The object form of a status: its one key is the name, and the value has to be null.
  EXPECT_EQ(from_json<LedgerRow>(R"({"round":1,"verify":{"timed_out":null}})").verify,
            VerifyStatus::TimedOut);
  // Nine elements reach up to verify, and the fields after it take their defaults. The counts are
  // positional as well, so low is the fourth number, and recurrent is the plain count 2.
  LedgerRow positional = from_json<LedgerRow>(R"([4,[1,2,3,4],0,2,0,0,0,0,"failed"])");
  EXPECT_EQ(positional.found.low, 4u);
  EXPECT_EQ(positional.recurrent.count(), 2u);
  EXPECT_EQ(positional.verify, VerifyStatus::Failed);

  // An end without its clean flag is refused, not taken as unclean.
  EXPECT_EQ(read_reason<LedgerExit>(R"({"label":"x","description":"y"})"),
            "missing field `is_clean`");
  EXPECT_EQ(read_reason<LedgerExit>(R"(["x"])"),
            "invalid length 1, expected struct LedgerExit with 3 elements");
  EXPECT_EQ(read_reason<Ledger>(R"({"rows":{}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_reason<Ledger>(R"("x")"), "invalid type: string \"x\", expected struct Ledger");
  // A null exit reads as a run that has not ended.
  EXPECT_FALSE(from_json<Ledger>(R"({"exit":null})").exit);
}

}  // namespace
