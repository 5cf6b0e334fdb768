#pragma once
// tolva_core::converge triage: sorting a round's findings into suppressed, fixes and questions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/converge/fingerprint.hpp"
#include "tolva-core/src/converge/interfaces.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/terminate.hpp"
#include "tolva-core/src/converge/verify.hpp"

namespace tolva_core::converge {

// The kinds of fix the loop may make without asking. Only whether one was found matters.
enum class MechanicalFix { NullGuard, Await, Bounds, ErrorHandling };

// The worktree file a finding names, as UTF-8 text. None for an absolute path, a path with a ".."
// part, or a file that cannot be read as UTF-8 text for any reason.
std::optional<std::string> read_source(const std::filesystem::path& worktree,
                                       std::string_view file);

// The worktree files one round reads: each read once with read_source and parsed at most once,
// however many findings name it. Built from the sources of an earlier step (those read after a
// fix pass, for the next round's triage), a file whose text is unchanged keeps that parse.
class RoundSources {
 public:
  explicit RoundSources(std::filesystem::path worktree);
  RoundSources(std::filesystem::path worktree, RoundSources&& earlier);

  const fingerprint::ParsedSource& get(const std::string& file);

 private:
  std::filesystem::path worktree_;
  std::map<std::string, fingerprint::ParsedSource, std::less<>> files_;
  std::map<std::string, fingerprint::ParsedSource, std::less<>> earlier_;
};

// The gated area the finding's message names, by keyword; the first category with a hit wins.
std::optional<GatedCategory> gated_category(const Finding& finding);

// The mechanical kind of fix the finding's message names, by keyword, in the same way.
std::optional<MechanicalFix> mechanical_fix(const Finding& finding);

// True when some check failed and a check that did not pass printed the finding's file (or its
// last path part). A time-out or a command that could not run alone never corroborates.
bool is_corroborated(const Finding& finding, const VerifyReport& report);

// What one round's triage decided.
struct TriageResult {
  uint64_t suppressed = 0;          // covered by a deny rule
  uint64_t needs_decision = 0;      // sent to the queue, whether or not the queue took the question
  std::vector<FindingFacts> facts;  // one per finding not suppressed, in order
  std::vector<Finding> fix_list;    // for the fixer, in order
  std::set<Fingerprint> returned_fingerprints;  // this round's, on code a fix pass rewrote
  std::vector<RecurrentFinding> recurrent;      // one per returned fingerprint, first met first
  std::vector<QueueItem> raised;                // every question put to the queue, in order
};

// Everything one triage reads besides the findings.
struct TriageInput {
  std::filesystem::path worktree;
  const VerifyReport* report = nullptr;  // the latest verify report; null reads as empty
  const std::set<Fingerprint>* rewritten = nullptr;  // null reads as empty
  bool auto_apply_mechanical = true;
  uint64_t round = 1;
  RoundSources* sources = nullptr;  // null: triage reads the files itself
};

// Sorts the findings in order. Questions go to `queue`; triage itself never fails.
TriageResult triage(const std::vector<Finding>& findings, DecisionQueue& queue,
                    const TriageInput& input);

}  // namespace tolva_core::converge
