// Exit evaluation: which rule ends a round, in which order, and which findings need a human.
#include "tolva-core/src/converge/terminate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tolva_core::converge;

// evaluate only compares fingerprints with each other, so three distinct strings are enough here.
const std::string kA(24, 'a');
const std::string kB(24, 'b');
const std::string kC(24, 'c');

CheckResult result(VerifyOutcome outcome, FailureSignature failing = {}) {
  CheckResult r;
  r.command = Command::make(CheckKind::Test, {"cargo", "test"}, "Cargo.toml");
  r.outcome = std::move(outcome);
  r.failing_tests = std::move(failing);
  return r;
}

VerifyReport passing() { return VerifyReport{{result(VerifyPassed{})}}; }
// A passed check sits beside the failed one, so these cases also show that a single failure is
// enough to make the round count as failing.
VerifyReport failing(FailureSignature names) {
  return VerifyReport{{result(VerifyPassed{}), result(VerifyFailed{1}, std::move(names))}};
}

FindingFacts finding(const std::string& fp, std::string severity, bool corroborated = false,
                     bool gated = false) {
  return FindingFacts{fp, std::move(severity), corroborated, gated};
}

// Everything but the two round numbers keeps its default, so a case sets just the facts its rule
// reads. With the default limit of 5, round 5 is the last one.
RoundFacts round(uint64_t n, uint64_t max = 5) {
  RoundFacts facts;
  facts.round = n;
  facts.max_rounds = max;
  return facts;
}

// Tripped compares its reason text, so this copy has to change together with the wording in
// evaluate.
std::string returned_reason(int n) {
  return std::to_string(n) +
         " finding(s) returned to code an earlier round already rewrote. That pattern is a design "
         "problem being patched tactically.";
}

TEST(FindingFactsTest, DispositionIsGatedOrSeriousWithoutEvidence) {
  EXPECT_TRUE(finding(kA, "low", false, true).disposition());
  EXPECT_TRUE(finding(kA, "high").disposition());
  EXPECT_TRUE(finding(kA, "Blocking").disposition());
  EXPECT_FALSE(finding(kA, "HIGH", true).disposition());
  EXPECT_FALSE(finding(kA, "MEDIUM").disposition());
  // Upper-casing is exact: no trimming, so a padded severity is not serious.
  EXPECT_FALSE(finding(kA, " HIGH").disposition());
}

TEST(EvaluateTest, RulesInOrder) {
  // Cases within a block share one RoundFacts and change it step by step, so a later case inherits
  // what earlier ones set. add takes the facts by value, which freezes them as they are at that
  // call; reordering the lines changes what is tested.
  struct Case {
    std::string name;
    RoundFacts facts;
    std::optional<Exit> want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, RoundFacts facts, std::optional<Exit> want) {
    cases.push_back({std::move(name), std::move(facts), std::move(want)});
  };

  {
    RoundFacts f = round(2);
    f.tamper.deleted = {"Cargo.toml"};
    f.previous_signature = FailureSignature{"t1"};
    f.report = failing({"t1"});
    f.returned = {kA, kB};
    add("tamper wins over a repeat and returns", f, Tripped{f.tamper.describe()});
    // The returned fingerprints and the previous signature are still set here; only the report now
    // passes.
    f.report = passing();
    f.seen = {kA};
    add("tamper wins over a clean pass", f, Tripped{f.tamper.describe()});
  }
  {
    RoundFacts f = round(2);
    f.report = passing();
    f.findings = {finding(kA, "MEDIUM")};
    f.returned = {kA};
    add("one returned medium trips nothing", f, Converged{0});
    // This finding is corroborated and ungated, so it would also block convergence, but the trip
    // is decided first.
    f.findings = {finding(kA, "high", true)};
    add("one returned high trips", f, Tripped{returned_reason(1)});
    f.findings = {finding(kA, "low"), finding(kB, "low")};
    f.returned = {kA, kB};
    add("two returned of any severity trip", f, Tripped{returned_reason(2)});
  }
  {
    RoundFacts f = round(2);
    f.previous_signature = FailureSignature{"t1", "t2"};
    // The names come in the other order than in the previous signature, and the failure still
    // counts as the same.
    f.report = failing({"t2", "t1"});
    f.findings = {finding(kC, "LOW")};
    add("same named failure, new findings", f, VerifyRepeatFail{{"t1", "t2"}});
    // Failing on t1 alone after t1 and t2 is a different failure: a partial overlap is not a
    // repeat.
    f.report = failing({"t1"});
    add("a different failure goes on", f, std::nullopt);
    f.previous_signature.reset();
    f.report = failing({"t1", "t2"});
    add("no previous signature goes on", f, std::nullopt);
    f.round = 5;
    add("failing in the last round caps", f, Capped{});
  }
  {
    RoundFacts f = round(1);
    f.report = passing();
    add("round 1 empty and passing stalls", f, Stalled{});
    f.review_looked = false;
    add("round 1 empty, reviewer did not look", f, NotReviewed{});
    f.review_looked = true;
    add("reviewer looked stalls", f, Stalled{});
  }
  {
    RoundFacts f = round(3);
    f.report = passing();
    f.seen = {kA};
    f.open_questions = 2;
    add("empty round after findings converges", f, Converged{2});
    // With no results the round cannot converge, and an empty list of findings holds nothing new,
    // so it stalls.
    f.report = VerifyReport{};
    add("without results never converges", f, Stalled{});
    f.findings = {finding(kB, "LOW")};
    add("without results, something new goes on", f, std::nullopt);
    f.round = 5;
    add("without results, new findings cap at the limit", f, Capped{});
  }
  {
    RoundFacts f = round(2);
    f.report = passing();
    f.findings = {finding(kA, "HIGH", false), finding(kB, "BLOCKING", true, true)};
    add("serious but ungated uncorroborated or gated converge", f, Converged{0});
    // kC is the one finding that blocks. It has not been seen yet, so the round is not a stall
    // either; once all three are in seen, it is.
    f.findings.push_back(finding(kC, "high", true, false));
    add("serious corroborated ungated goes on", f, std::nullopt);
    f.seen = {kA, kB, kC};
    add("same blocking findings again stall", f, Stalled{});
  }
  {
    RoundFacts f = round(2);
    // The time-out makes the round a failing one, which rules out both Converged and Stalled
    // although nothing new was found.
    f.report = VerifyReport{{result(VerifyPassed{}), result(VerifyTimedOut{})}};
    f.seen = {kA};
    add("a timed-out check keeps an empty round going", f, std::nullopt);
    f.report = VerifyReport{{result(VerifyError{"no such program"})}};
    f.previous_signature = FailureSignature{"t1"};
    add("an unparsed failure is never a repeat", f, std::nullopt);
  }
  {
    // Round 1 of 1 is already the last: the failure has no earlier signature to repeat, and 1 < 1
    // is false.
    RoundFacts f = round(1, 1);
    f.findings = {finding(kA, "LOW")};
    f.report = failing({});
    add("max rounds 1 caps", f, Capped{});
  }

  for (const auto& c : cases) {
    EXPECT_EQ(terminate::evaluate(c.facts), c.want) << c.name;
  }
}

}  // namespace
