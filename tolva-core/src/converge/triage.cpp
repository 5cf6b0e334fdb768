/*
 * Sorts a round's findings into those a deny rule drops, those the fixer may take and those a
 * person must answer. For each finding, triage gets the file's parse from RoundSources, derives a
 * fingerprint from it, and weighs message keywords against the output of the checks. The
 * fingerprint ties the steps together: returned code, deny rules and the facts for exit evaluation
 * all go by it. The caller's queue is changed as the findings are walked, so their order matters.
 */
#include "tolva-core/src/converge/triage.hpp"

#include <array>
#include <exception>
#include <utility>

#include "base/src/files.hpp"
#include "base/src/time.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/converge/fingerprint.hpp"

namespace tolva_core::converge {

namespace {

template <typename Kind>
struct KeywordRule {
  Kind kind;
  // Keywords must be lower case: first_hit lowers the message but not these, so one with a capital
  // would never match.
  std::initializer_list<std::string_view> keywords;
};

// Order decides between categories. "This MIGRATION changes a pub fn" hits both PublicApi and
// Schema, and PublicApi wins because it stands first. A stem such as "serializ" covers serialize
// and serialization alike.
const std::array<KeywordRule<GatedCategory>, 6> kGatedRules{{
    {GatedCategory::PublicApi, {"public api", "pub fn", "breaking change", "signature", "callers"}},
    {GatedCategory::Schema, {"schema", "migration", "column", "database table"}},
    {GatedCategory::ConfigDefault,
     {"default value", "config default", "default config", "env var default"}},
    {GatedCategory::WireFormat, {"wire format", "serializ", "protocol", "api response shape"}},
    {GatedCategory::NewDependency,
     {"add a dependency", "new dependency", "add the crate", "npm install"}},
    {GatedCategory::IntentionalDecision,
     {"intentional", "deliberate", "on purpose", "is this intended"}},
}};

// Triage asks only whether any of these rules hits, so their order does not change where a finding
// goes.
const std::array<KeywordRule<MechanicalFix>, 4> kMechanicalRules{{
    {MechanicalFix::NullGuard,
     {"null check", "none check", "null guard", "undefined", "can be null", "can be none",
      "nil check", "missing guard", "unwrap"}},
    {MechanicalFix::Await,
     {"await", "unawaited", "floating promise", "not awaited", "missing .await"}},
    {MechanicalFix::Bounds,
     {"off-by-one", "off by one", "should be <=", "should be <", "index out of", "out of bounds",
      "boundary condition"}},
    {MechanicalFix::ErrorHandling,
     {"swallow", "unhandled error", "ignores the error", "error is discarded", "empty catch",
      "result is ignored"}},
}};

template <typename Kind, size_t N>
std::optional<Kind> first_hit(const std::array<KeywordRule<Kind>, N>& rules,
                              std::string_view message) {
  std::string lower = base::to_lower(message);
  for (const auto& rule : rules) {
    for (std::string_view keyword : rule.keywords) {
      if (lower.find(keyword) != std::string::npos) return rule.kind;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kSwitchedOff = "Automatic fixes are switched off for this session.";
constexpr std::string_view kNotMechanical =
    "The fix is not a mechanical one \u2014 it needs a judgement about intent.";
constexpr std::string_view kNothingBacksIt =
    "Nothing deterministic backs it, so the loop will not act on it.";

}  // namespace

std::optional<std::string> read_source(const std::filesystem::path& worktree,
                                       std::string_view file) {
  // Joining an absolute path to a directory with std::filesystem discards the directory, so such a
  // path would leave the worktree.
  if (file.starts_with('/')) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t slash = file.find('/', start);
    std::string_view part =
        file.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Whole parts are compared, so "..x" is an ordinary name. Any ".." is refused, even in
    // "src/../src/lib.rs", which would end up inside the worktree again.
    if (part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::optional<std::string> text;
  try {
    text = base::read_worktree_file(worktree, file);
  } catch (const std::exception&) {
    return std::nullopt;  // not a regular file inside the worktree, or unreadable
  }
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

RoundSources::RoundSources(std::filesystem::path worktree) : worktree_(std::move(worktree)) {}

// Only the files the earlier step itself asked for are carried over; parses it had inherited but
// not used are dropped. files_ starts empty, so each file is read from disk again before an old
// parse can be reused.
RoundSources::RoundSources(std::filesystem::path worktree, RoundSources&& earlier)
    : worktree_(std::move(worktree)), earlier_(std::move(earlier.files_)) {}

// The reference stays good while more files are added, because a std::map does not move its
// elements.
const fingerprint::ParsedSource& RoundSources::get(const std::string& file) {
  if (auto known = files_.find(file); known != files_.end()) return known->second;
  std::optional<std::string> text = read_source(worktree_, file);
  // Both sides are optional texts, so a file that was unreadable then and is unreadable now also
  // counts as unchanged.
  if (auto before = earlier_.find(file);
      before != earlier_.end() && before->second.source() == text) {
    // Moving the map node over keeps the parse without copying it. The insert cannot collide,
    // since the lookup in files_ has just missed.
    return files_.insert(earlier_.extract(before)).position->second;
  }
  return files_.emplace(file, fingerprint::ParsedSource(file, std::move(text))).first->second;
}

std::optional<GatedCategory> gated_category(const Finding& finding) {
  return first_hit(kGatedRules, finding.message);
}

std::optional<MechanicalFix> mechanical_fix(const Finding& finding) {
  return first_hit(kMechanicalRules, finding.message);
}

bool is_corroborated(const Finding& finding, const VerifyReport& report) {
  bool any_failed = false;
  for (const CheckResult& result : report.results) {
    // Only a real failure opens the way to corroboration. Once there is one, the loop below also
    // accepts the output of checks that timed out or could not run.
    if (std::holds_alternative<VerifyFailed>(result.outcome)) any_failed = true;
  }
  if (!any_failed) return false;
  std::string file = base::trim(finding.file);
  // Searching for an empty string succeeds at position 0, so a blank file name would match any
  // output.
  if (file.empty()) return false;
  size_t slash = file.rfind('/');
  // The last path part is enough: for "src/lib.rs", output that names only "src/other/lib.rs"
  // still corroborates.
  std::string base_name = slash == std::string::npos ? file : file.substr(slash + 1);
  for (const CheckResult& result : report.results) {
    if (std::holds_alternative<VerifyPassed>(result.outcome)) continue;
    if (result.output.find(file) != std::string::npos) return true;
    if (!base_name.empty() && result.output.find(base_name) != std::string::npos) return true;
  }
  return false;
}

TriageResult triage(const std::vector<Finding>& findings, DecisionQueue& queue,
                    const TriageInput& input) {
  static const VerifyReport kEmptyReport;
  static const std::set<Fingerprint> kNothingRewritten;
  const VerifyReport& report = input.report ? *input.report : kEmptyReport;
  const std::set<Fingerprint>& rewritten = input.rewritten ? *input.rewritten : kNothingRewritten;

  // Declared outside the loop so that sources, when the caller gives none, refers to an object
  // that lives through the whole triage.
  std::optional<RoundSources> own;
  RoundSources& sources = input.sources ? *input.sources : own.emplace(input.worktree);

  TriageResult out;
  for (const Finding& finding : findings) {
    fingerprint::Identity identity = sources.get(finding.file).identify(finding.line);
    Fingerprint print = identity.fingerprint();
    std::optional<GatedCategory> category = gated_category(finding);
    bool corroborated = is_corroborated(finding, report);
    FindingFacts facts{print, finding.severity, corroborated, category.has_value()};

    // insert reports true only the first time, which gives one recurrent entry per fingerprint.
    // This runs before the deny test, so a denied finding still counts as returned.
    if (rewritten.contains(print) && out.returned_fingerprints.insert(print).second) {
      out.recurrent.push_back(RecurrentFinding{print, identity.file, identity.symbol});
    }
    if (queue.is_denied(print)) {
      ++out.suppressed;
      // A denied finding leaves no facts either, so exit evaluation gets no severity for it.
      continue;
    }

    std::optional<QueueReason> reason;
    if (category) {
      reason = Gated{*category};
    } else if (facts.disposition()) {
      reason = Uncorroborated{};
    } else if (corroborated && mechanical_fix(finding) && input.auto_apply_mechanical) {
      // The one branch that leaves reason unset, and so the one that keeps a finding from the
      // queue.
      out.fix_list.push_back(finding);
    } else if (!input.auto_apply_mechanical) {
      reason = NotAutoApplicable{std::string(kSwitchedOff)};
    } else if (!mechanical_fix(finding)) {
      reason = NotAutoApplicable{std::string(kNotMechanical)};
    } else {
      // Left for a mechanical fix with no failing check behind it, such as a LOW "a null check is
      // missing" in a file no check printed.
      reason = NotAutoApplicable{std::string(kNothingBacksIt)};
    }

    if (reason) {
      ++out.needs_decision;
      // The identity's symbol is the enclosing definition's name, found when the file was read
      // and the finding has a line.
      QueueItem item{print,           finding.message, finding.severity,   finding.file,
                     identity.symbol, finding.line,    std::move(*reason), std::nullopt,
                     base::now(),     input.round};
      // The copy has to come before the move, or raised would hold an emptied item.
      out.raised.push_back(item);
      queue.raise(std::move(item));
    }
    out.facts.push_back(std::move(facts));
  }
  return out;
}

}  // namespace tolva_core::converge
