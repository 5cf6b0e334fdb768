// Triage of a round's findings: where each finding goes, with what reason and what evidence.
#include "tolva-core/src/converge/triage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "tolva-core/src/converge/fingerprint.hpp"

namespace {

using namespace tolva_core::converge;

// These three texts repeat constants that are local to triage.cpp, so a change of wording there
// must be made here too.
const std::string kNothingBacksIt =
    "Nothing deterministic backs it, so the loop will not act on it.";
const std::string kSwitchedOff = "Automatic fixes are switched off for this session.";
const std::string kNotMechanical =
    "The fix is not a mechanical one \u2014 it needs a judgement about intent.";

// The command is the same throughout: corroboration reads a check's outcome and output, not what
// was run.
CheckResult check(VerifyOutcome outcome, std::string output) {
  CheckResult r;
  r.command = Command::make(CheckKind::Test, {"cargo", "test"}, "Cargo.toml");
  r.outcome = std::move(outcome);
  r.output = std::move(output);
  return r;
}

class TriageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart. Removing the
    // directory first clears anything an earlier process with the same id left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("triage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    base::testing::write_file(dir_ / "src/lib.rs",
                              "fn parse(x: Option<u32>) -> u32 {\n    x.unwrap()\n}\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  TriageResult run(const std::vector<Finding>& findings, const VerifyReport& report,
                   bool auto_apply = true, const std::set<Fingerprint>& rewritten = {}) {
    // The fields are set by position: 3 is the round that the raised items are checked for, and
    // sources stays null, so triage reads the files itself. The queue belongs to the fixture and
    // keeps its rules and questions between calls in one test.
    TriageInput input{dir_, &report, &rewritten, auto_apply, 3};
    return triage(findings, queue_, input);
  }

  std::filesystem::path dir_;
  DecisionQueue queue_;
};

const VerifyReport kNoChecks;
// The output holds "lib.rs" but not "src/lib.rs", so findings on src/lib.rs are corroborated by
// the last path part alone.
const VerifyReport kFailedNamingLib{
    {check(VerifyFailed{101}, "test failed at src/other/lib.rs:2")}};

TEST(TriageKeywords, CategoriesAndKindsFollowTableOrderAndMatchSubstrings) {
  auto finding = [](std::string message) { return Finding{1, "LOW", "a.rs", std::move(message)}; };
  // Both "migration" and "pub fn" are in the message; the category earlier in the table wins, not
  // the word that comes first.
  EXPECT_EQ(gated_category(finding("This MIGRATION changes a pub fn")), GatedCategory::PublicApi);
  EXPECT_EQ(gated_category(finding("the Schema moved")), GatedCategory::Schema);
  EXPECT_EQ(gated_category(finding("Serialization changed")), GatedCategory::WireFormat);
  EXPECT_EQ(gated_category(finding("Is this intended?")), GatedCategory::IntentionalDecision);
  EXPECT_EQ(gated_category(finding("needs a null check")), std::nullopt);
  // "unwrapped" contains "unwrap", and a hit inside a longer word counts.
  EXPECT_EQ(mechanical_fix(finding("value is unwrapped")), MechanicalFix::NullGuard);
  EXPECT_EQ(mechanical_fix(finding("call is unawaited")), MechanicalFix::Await);
  EXPECT_EQ(mechanical_fix(finding("Off-By-One in the loop")), MechanicalFix::Bounds);
  EXPECT_EQ(mechanical_fix(finding("the catch swallows it")), MechanicalFix::ErrorHandling);
  EXPECT_EQ(mechanical_fix(finding("rename this")), std::nullopt);
}

TEST_F(TriageTest, ReadSourceRefusesEscapesAndUnreadableFiles) {
  EXPECT_EQ(read_source(dir_, "src/lib.rs"),
            "fn parse(x: Option<u32>) -> u32 {\n    x.unwrap()\n}\n");
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this file can be read but is not
  // text.
  base::testing::write_file(dir_ / "bad.txt", "\xff\xfe");
  // "src/../src/lib.rs" names a file that exists and is refused for its ".." alone, while "src"
  // exists but is a directory.
  for (std::string file :
       {"/etc/hostname", "../outside.rs", "src/../src/lib.rs", "missing.rs", "src", "bad.txt"}) {
    EXPECT_EQ(read_source(dir_, file), std::nullopt) << file;
  }
  EXPECT_EQ(read_source(dir_, "src/..x/../lib.rs"), std::nullopt);  // "..x" is fine, ".." is not
}

TEST(TriageEvidence, CorroborationNeedsAFailedCheckNamingTheFile) {
  // The spaces around the path are there on purpose: the name must be trimmed before it is looked
  // for in the output.
  Finding f{2, "HIGH", "  src/lib.rs ", "x"};
  EXPECT_FALSE(is_corroborated(f, kNoChecks));
  EXPECT_TRUE(is_corroborated(f, kFailedNamingLib));  // by the base name
  VerifyReport timed_out_only{{check(VerifyTimedOut{}, "src/lib.rs")}};
  EXPECT_FALSE(is_corroborated(f, timed_out_only));
  // The failed check says nothing about the file, but its failure lets the output of the timed-out
  // check count as evidence.
  VerifyReport failed_and_timed_out{
      {check(VerifyFailed{1}, "nothing here"), check(VerifyTimedOut{}, "stuck in src/lib.rs")}};
  EXPECT_TRUE(is_corroborated(f, failed_and_timed_out));
  // The reverse case: the only output that names the file comes from a check that passed, and that
  // output is not searched.
  VerifyReport passed_names_it{{check(VerifyFailed{1}, "nope"), check(VerifyPassed{}, "lib.rs")}};
  EXPECT_FALSE(is_corroborated(f, passed_names_it));
  EXPECT_FALSE(is_corroborated(Finding{2, "HIGH", "   ", "x"}, kFailedNamingLib));
}

// One finding for each way through the chain of reasons. The failing check names lib.rs, so the
// src/lib.rs findings are corroborated and the elsewhere.rs ones are not.
TEST_F(TriageTest, SortsEachFindingToOnePlaceWithItsReason) {
  std::vector<Finding> findings{
      {1, "HIGH", "src/lib.rs", "the schema of this value"},   // gated even when corroborated
      {2, "high", "src/lib.rs", "rename the variable"},        // serious, corroborated
      {2, "MEDIUM", "src/lib.rs", "a null check is missing"},  // corroborated, mechanical: fix
      {2, "LOW", "elsewhere.rs", "a null check is missing"},   // mechanical, nothing backs it
      {2, " HIGH", "elsewhere.rs", "tidy this"},               // not serious: not mechanical
      {2, "BLOCKING", "elsewhere.rs", "x.unwrap() panics"},    // serious, uncorroborated
  };
  TriageResult out = run(findings, kFailedNamingLib);
  EXPECT_EQ(out.suppressed, 0u);
  EXPECT_EQ(out.needs_decision, 5u);
  ASSERT_EQ(out.fix_list.size(), 1u);
  EXPECT_EQ(out.fix_list[0], findings[2]);
  ASSERT_EQ(out.facts.size(), 6u);
  EXPECT_TRUE(out.facts[0].gated && out.facts[0].corroborated);
  // Facts keep the severity as the reviewer wrote it; upper-casing happens only when it is
  // compared.
  EXPECT_EQ(out.facts[1].severity, "high");

  ASSERT_EQ(out.raised.size(), 5u);
  EXPECT_EQ(out.raised[0].reason, QueueReason(Gated{GatedCategory::Schema}));
  EXPECT_EQ(out.raised[0].symbol, "parse");
  EXPECT_EQ(out.raised[0].line, 1u);
  EXPECT_EQ(out.raised[0].round, 3u);
  EXPECT_EQ(out.raised[0].question, "the schema of this value");
  EXPECT_EQ(out.raised[0].decision, std::nullopt);
  // raised leaves out the finding that went to the fixer, so from here its index runs one behind:
  // raised[2] is findings[3].
  EXPECT_EQ(out.raised[1].reason, QueueReason(NotAutoApplicable{kNotMechanical}));
  EXPECT_EQ(out.raised[2].reason, QueueReason(NotAutoApplicable{kNothingBacksIt}));
  EXPECT_EQ(out.raised[2].symbol, std::nullopt);  // no source for a missing file
  EXPECT_EQ(out.raised[3].reason, QueueReason(NotAutoApplicable{kNotMechanical}));
  EXPECT_EQ(out.raised[4].reason, QueueReason(Uncorroborated{}));
  // One open question per fingerprint: the two on parse share one, the three on the unreadable
  // elsewhere.rs rest on its name alone and share another.
  EXPECT_EQ(queue_.open_count(), 2u);
}

TEST_F(TriageTest, SwitchedOffAutomaticFixesQueueEverythingThatWouldBeFixed) {
  Finding f{2, "MEDIUM", "src/lib.rs", "a null check is missing"};
  // The previous test sends this same message and severity to the fixer, so the switch alone makes
  // the difference.
  TriageResult out = run({f}, kFailedNamingLib, /*auto_apply=*/false);
  EXPECT_TRUE(out.fix_list.empty());
  ASSERT_EQ(out.raised.size(), 1u);
  EXPECT_EQ(out.raised[0].reason, QueueReason(NotAutoApplicable{kSwitchedOff}));
  EXPECT_EQ(out.raised[0].reason.explain(),
            kSwitchedOff +
                " The loop will not guess at a change it cannot make mechanically "
                "\u2014 read the finding and decide.");
}

TEST_F(TriageTest, DeniedAndReturnedFindings) {
  Finding outside{std::nullopt, "LOW", "../outside.rs", "first"};
  Finding outside_again{7, "LOW", "../outside.rs", "second"};
  Fingerprint outside_print = fingerprint::fingerprint("../outside.rs", std::nullopt, std::nullopt);
  Finding in_lib{2, "HIGH", "src/lib.rs", "bad"};
  Fingerprint lib_print =
      fingerprint::fingerprint("src/lib.rs", 2, read_source(dir_, "src/lib.rs"));
  // The rule is placed straight into the queue's map, under the fingerprint that triage will
  // compute for in_lib.
  queue_.deny_rules[lib_print] = DenyRule{lib_print, "no", "bad", {}};

  TriageResult out =
      run({outside, in_lib, outside_again}, kNoChecks, true, {outside_print, lib_print});
  // Both findings outside the worktree rest on the file alone: one fingerprint, one question taken,
  // but both counted.
  EXPECT_EQ(out.suppressed, 1u);
  EXPECT_EQ(out.needs_decision, 2u);
  EXPECT_EQ(out.raised.size(), 2u);
  EXPECT_EQ(queue_.open_count(), 1u);
  // Three findings went in and the denied one left no facts.
  ASSERT_EQ(out.facts.size(), 2u);
  EXPECT_EQ(out.facts[0].fingerprint, out.facts[1].fingerprint);
  // The denied finding still counts as returned.
  EXPECT_EQ(out.returned_fingerprints, (std::set<Fingerprint>{outside_print, lib_print}));
  // The second finding outside the worktree adds no entry, since its fingerprint was already
  // returned. The order is that of first meeting, with the denied finding in its place.
  ASSERT_EQ(out.recurrent.size(), 2u);
  EXPECT_EQ(out.recurrent[0], (RecurrentFinding{outside_print, "../outside.rs", std::nullopt}));
  EXPECT_EQ(out.recurrent[1], (RecurrentFinding{lib_print, "src/lib.rs", "parse"}));
}

TEST_F(TriageTest, RoundSourcesReadEachFileOnceAndTheNextStepAfresh) {
  const std::string before = "fn parse(x: Option<u32>) -> u32 {\n    x.unwrap()\n}\n";
  const std::string after = "fn parse(x: Option<u32>) -> u32 {\n    x.unwrap_or(0)\n}\n";
  RoundSources round(dir_);
  EXPECT_EQ(round.get("src/lib.rs").source(), before);
  // A missing file gets an entry as well, with no text, so it too is looked for only once in a
  // step.
  EXPECT_EQ(round.get("missing.rs").source(), std::nullopt);
  // Read once: a change after the first read is not seen within the same step.
  base::testing::write_file(dir_ / "src/lib.rs", after);
  EXPECT_EQ(round.get("src/lib.rs").source(), before);

  // The next step reads afresh, and its answers are those of a fresh read.
  RoundSources next(dir_, std::move(round));
  // The text on disk differs from the one round had parsed, so the old parse must not be used
  // here.
  const fingerprint::ParsedSource& changed = next.get("src/lib.rs");
  EXPECT_EQ(changed.source(), after);
  EXPECT_EQ(changed.identify(2).fingerprint(), fingerprint::fingerprint("src/lib.rs", 2, after));
  // Nothing was written since next read the file, so this step may take over its parse; the
  // fingerprint must still equal one computed from scratch.
  RoundSources unchanged(dir_, std::move(next));
  EXPECT_EQ(unchanged.get("src/lib.rs").identify(2).fingerprint(),
            fingerprint::fingerprint("src/lib.rs", 2, after));
}

}  // namespace
