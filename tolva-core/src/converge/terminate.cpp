/*
 * Decides whether a converge run stops after a round and puts an exit into words. evaluate is a
 * chain of early returns over one RoundFacts, so the order of its tests is the precedence between
 * exits. It keeps nothing between calls: what earlier rounds saw or failed on has to arrive in the
 * facts. describe then picks the sentence by the variant's alternative, including Cancelled and
 * ChecksNotRun, which evaluate does not return.
 */
#include "tolva-core/src/converge/terminate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/unicode.hpp"

namespace tolva_core::converge {

std::string Exit::describe() const {
  struct Visitor {
    std::string operator()(const Converged& c) const {
      if (c.open_questions == 0) {
        return "Converged \u2014 nothing actionable remains and the project's checks pass.";
      }
      return fmt::format(
          "Converged \u2014 the loop has nothing left it can act on, and the project's checks "
          "pass. {} question{} waiting for your decision.",
          c.open_questions, c.open_questions == 1 ? " is" : "s are");
    }
    std::string operator()(const Stalled&) const {
      return "Stalled \u2014 the reviewer found nothing new. That is a fact about the reviewer, "
             "not a verdict on the code.";
    }
    std::string operator()(const NotReviewed&) const {
      return "Not reviewed \u2014 the reviewer answered without opening a file, twice. Nothing is "
             "claimed about the code: this round did not examine it. Re-run, or review the diff "
             "yourself.";
    }
    std::string operator()(const Tripped& t) const { return "Tripped \u2014 " + t.reason; }
    std::string operator()(const Capped&) const {
      return "Capped \u2014 the round limit was reached. Raising the limit is not the fix; read "
             "the rows above and decide what this branch needs.";
    }
    std::string operator()(const VerifyRepeatFail& v) const {
      std::string names;
      for (const auto& name : v.signature) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      if (names.empty()) names = "unparsed failure";
      return fmt::format("Verify failed the same way twice ({}). More rounds will not resolve it.",
                         names);
    }
    std::string operator()(const ChecksNotRun& n) const {
      std::string programs, commands;
      for (const CheckRecord& check : n.checks) {
        const std::string program = check.program.value_or(check.command);
        // The backticks are part of the search, so a program matches only as a whole name: a
        // listed `npm-x` does not hide `npm`. Two cargo checks name `cargo` once, while both of
        // their commands are listed.
        if (programs.find("`" + program + "`") == std::string::npos) {
          if (!programs.empty()) programs += ", ";
          programs += "`" + program + "`";
        }
        if (!commands.empty()) commands += ", ";
        commands += "`" + check.command + "`";
      }
      return fmt::format(
          "Checks not run — {} could not start (for {}). The worktree lacks what its checks "
          "need, for example its dependencies: install them in the worktree and start again. "
          "Nothing is charged to the change.",
          programs, commands);
    }
    std::string operator()(const Cancelled&) const {
      return "Cancelled \u2014 stopped partway through. Whatever rounds finished are below, and "
             "the branch is where they left it.";
    }
  };
  // Exit derives from std::variant, and the cast hands std::visit the variant itself, by
  // reference. Visitor needs an overload for each alternative, or this line does not compile.
  return std::visit(Visitor{}, static_cast<const Exit::variant&>(*this));
}

bool is_serious(std::string_view severity) {
  std::string upper = base::to_upper(severity);
  return upper == "HIGH" || upper == "BLOCKING";
}

bool FindingFacts::disposition() const { return gated || (is_serious(severity) && !corroborated); }

namespace terminate {

namespace {

// A time-out or a check that could not run counts as not passed, just like a failure.
bool passed(const CheckResult& result) {
  return std::holds_alternative<VerifyPassed>(result.outcome);
}

}  // namespace

std::optional<Exit> evaluate(const RoundFacts& facts) {
  const auto& findings = facts.findings;
  const auto& results = facts.report.results;

  // Tampering comes before any look at the results, so neither a pass nor a repeated failure can
  // hide it.
  if (!facts.tamper.empty()) return Tripped{facts.tamper.describe()};

  bool serious_returned = std::ranges::any_of(findings, [&](const FindingFacts& f) {
    return is_serious(f.severity) && facts.returned.contains(f.fingerprint);
  });
  // One returned finding trips only when it is serious; two trip at any severity. Fingerprints in
  // returned with no entry in findings still count towards the two.
  if (serious_returned || facts.returned.size() >= 2) {
    return Tripped{fmt::format(
        "{} finding(s) returned to code an earlier round already rewrote. That pattern is a "
        "design problem being patched tactically.",
        facts.returned.size())};
  }

  // With no results all_of is true, so any_failed is false; the convergence test below therefore
  // also asks for a result.
  bool any_failed = !std::ranges::all_of(results, passed);
  if (any_failed && facts.previous_signature) {
    FailureSignature signature = facts.report.signature();
    if (signature.same_failure_as(*facts.previous_signature)) return VerifyRepeatFail{signature};
  }

  if (!results.empty() && !any_failed) {
    // Only a serious finding that is ungated and backed by a failing check holds off convergence.
    // The others are minor or wait for a person.
    bool blocking = std::ranges::any_of(findings, [](const FindingFacts& f) {
      return is_serious(f.severity) && !f.gated && f.corroborated;
    });
    // An empty round converges only if an earlier round saw something. An empty, passing round 1
    // falls through to Stalled or NotReviewed.
    if (findings.empty() ? !facts.seen.empty() : !blocking) {
      return Converged{facts.open_questions};
    }
  }

  bool nothing_new = std::ranges::all_of(
      findings, [&](const FindingFacts& f) { return facts.seen.contains(f.fingerprint); });
  if (nothing_new && !any_failed) {
    // An absent review_looked does not equal false, so an unmeasured review ends as Stalled.
    if (facts.review_looked == false) return NotReviewed{};
    return Stalled{};
  }

  if (facts.round < facts.max_rounds) return std::nullopt;
  return Capped{};
}

}  // namespace terminate

}  // namespace tolva_core::converge
