#pragma once
// tolva_core::converge exit evaluation: whether a run stops after a round, how, and in what words.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tolva-core/src/converge/checks.hpp"
#include "tolva-core/src/converge/fingerprint.hpp"
#include "tolva-core/src/converge/verify.hpp"

namespace tolva_core::converge {

// How a converge run ended.
struct Converged {
  uint64_t open_questions = 0;
  bool operator==(const Converged&) const = default;
};
struct Stalled {
  bool operator==(const Stalled&) const = default;
};
struct NotReviewed {
  bool operator==(const NotReviewed&) const = default;
};
struct Tripped {
  std::string reason;
  bool operator==(const Tripped&) const = default;
};
struct Capped {
  bool operator==(const Capped&) const = default;
};
struct VerifyRepeatFail {
  FailureSignature signature;
  bool operator==(const VerifyRepeatFail&) const = default;
};
// Set only by the loop, never by exit evaluation.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

// Set only by the loop: a check could not start, so the worktree lacks what its checks need.
struct ChecksNotRun {
  std::vector<CheckRecord> checks;  // the checks that could not start
  bool operator==(const ChecksNotRun&) const = default;
};

struct Exit : std::variant<Converged, Stalled, NotReviewed, Tripped, Capped, VerifyRepeatFail,
                           Cancelled, ChecksNotRun> {
  using variant::variant;
  // One sentence for a human.
  std::string describe() const;
};

// True when the severity, upper-cased as given, is exactly "HIGH" or "BLOCKING".
bool is_serious(std::string_view severity);

// What exit evaluation needs of one finding that triage kept.
struct FindingFacts {
  fingerprint::Fingerprint fingerprint;
  std::string severity;
  bool corroborated = false;  // a failing check backs the finding up
  bool gated = false;         // it touches a category a human must decide

  // True when a human must decide: gated, or serious without a failing check behind it.
  bool disposition() const;
};

// The facts of one finished round, read by one evaluation.
struct RoundFacts {
  // The round before's failing tests, only when that signature named any.
  std::optional<FailureSignature> previous_signature;
  std::vector<FindingFacts> findings;
  CheckTamper tamper;
  VerifyReport report;  // empty when verify is off
  uint64_t round = 1;
  uint64_t max_rounds = 1;
  std::set<fingerprint::Fingerprint> seen;      // every earlier round's fingerprints
  std::set<fingerprint::Fingerprint> returned;  // this round's, on code a fix already rewrote
  uint64_t open_questions = 0;
  std::optional<bool> review_looked;  // absent when the reviewer's effort was not measured
};

namespace terminate {

// The exit the round's facts call for, or none to go on. Signs of a run going wrong win over
// success, success over a round with nothing new, and the round limit comes last.
std::optional<Exit> evaluate(const RoundFacts& facts);

}  // namespace terminate

}  // namespace tolva_core::converge
