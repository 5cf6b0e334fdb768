#pragma once
// tolva_core::converge records: what a session's converge state stores (the settings, the ledger
// of a run, the decision queue) and their stored form. Stands on base alone, so a session record
// holds them without the engine; the engine's own headers build on this one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/record.hpp"
#include "base/src/time.hpp"

namespace tolva_core::converge {

// The per-session loop settings, stored under "config" of the session's converge state. Every
// key is always written; an absent key reads as the default below.
struct ConvergeConfig {
  uint64_t max_rounds = 1;
  uint64_t review_replicates = 1;
  bool auto_apply_mechanical = true;
  bool headless_fixer = false;
  uint64_t verify_timeout_secs = 600;
  bool verify_enabled = true;

  // The round limit a run obeys: 0 still runs one round and more than 5 runs five, so a stored
  // value from an older, looser build cannot let a run go on for ever.
  uint64_t effective_max_rounds() const;
  // Reviews per round, clamped the same way to 1..5.
  uint64_t effective_review_replicates() const;

  bool operator==(const ConvergeConfig&) const = default;
};

// For the stored lists that are written only when they hold something.
template <class T>
bool no_entries(const std::vector<T>& list) {
  return list.empty();
}

// How a check that did not pass ended.
enum class CheckEnd { Failed, TimedOut, NotRun };

// A check that did not pass, as its round keeps it: what ran, why it did not pass and the last
// lines it printed.
struct CheckRecord {
  std::string command;  // the command as it is shown
  CheckEnd end = CheckEnd::Failed;
  std::optional<int32_t> exit_code;    // the status it exited with
  std::optional<int32_t> signal;       // the signal that ended it
  std::optional<std::string> program;  // not run: the program that could not start
  std::string output;                  // its last lines, bounded

  // Why it did not pass, in a few words: "exit status 1", "killed by SIGKILL", "timed out",
  // "not run: `eslint` could not start".
  std::string why() const;
  bool operator==(const CheckRecord&) const = default;
};

// "SIGKILL" for 9; the number as text for a signal without a name.
std::string signal_name(int32_t signal);

// The stored form of how a run ended.
struct LedgerExit {
  std::string label;  // "converged", "needs-decision", "stalled", ...
  std::string description;
  bool is_clean = false;  // converged with no decision left open
  // The checks that could not start, when that ended the run.
  std::vector<CheckRecord> checks;

  // A run whose process died before it ended, as the next start finds it: "interrupted".
  static LedgerExit interrupted();
  // A run that ended in an error: "failed", described by the error as the page heard it.
  static LedgerExit failed(std::string error);
  // Whether the run this closes stopped before its loop ended (interrupted or failed): the next
  // run keeps its rows.
  bool cut_off() const;
  bool operator==(const LedgerExit&) const = default;
};

// Findings of one round by severity. Anything that is not blocking, high or medium counts as low,
// so the four always add up to the number of findings.
struct SeverityCounts {
  uint64_t blocking = 0;
  uint64_t high = 0;
  uint64_t medium = 0;
  uint64_t low = 0;

  template <class Range>
  static SeverityCounts tally(const Range& severities) {
    SeverityCounts counts;
    for (const auto& s : severities) counts.add(std::string_view(s));
    return counts;
  }
  void add(std::string_view severity);
  // "blocking/high/medium/low", e.g. "2/0/5/1".
  std::string compact() const;
  uint64_t total() const { return blocking + high + medium + low; }
  bool operator==(const SeverityCounts&) const = default;
};

// A finding that came back on code an earlier fix pass of the run rewrote.
struct RecurrentFinding {
  std::string fingerprint;
  std::string file;
  std::optional<std::string> symbol;
  bool operator==(const RecurrentFinding&) const = default;
};

// A row's recurrent findings: the list the loop writes, or a bare count that older rows hold.
// Each keeps its form through a read and a write.
struct Recurrent : std::variant<std::vector<RecurrentFinding>, uint64_t> {
  using variant::variant;
  uint64_t count() const;
};

// NotRun: a check could not start (its program is missing from the worktree), so the round's
// checks said nothing about the change.
enum class VerifyStatus { Passed, Failed, TimedOut, NoChecks, Skipped, NotRun };

// "pass", "fail", "timeout", "no checks", "skipped", "not run".
std::string_view verify_status_label(VerifyStatus status);
// "Passed", "Failed", "TimedOut", "NoChecks", "Skipped", "NotRun".
std::string_view verify_status_display_name(VerifyStatus status);

// One converge round. Once pushed, a row is never changed.
struct LedgerRow {
  uint64_t round = 0;
  SeverityCounts found;
  uint64_t fixed = 0;
  Recurrent recurrent;
  uint64_t needs_decision = 0;
  uint64_t suppressed = 0;
  uint64_t added_lines = 0;
  uint64_t removed_lines = 0;
  VerifyStatus verify = VerifyStatus::Skipped;
  std::vector<std::string> failing_tests;
  std::optional<double> cost_usd;
  std::optional<uint32_t> review_turns;
  std::optional<bool> review_looked;
  std::optional<uint32_t> replicates;
  std::optional<uint64_t> replicate_findings;
  uint64_t duration_secs = 0;
  // The checks that did not pass, in command order.
  std::vector<CheckRecord> checks;
  // Files git ignores (listed one by one, not whole ignored folders) that the fix pass wrote,
  // made or removed, in byte order: no diff shows them.
  std::vector<std::string> ignored_written;

  // Added minus removed lines, always signed: "+12", "-7", "+0".
  std::string net_lines_display() const;
};

// The record of one converge run: a row per round and, once over, its exit.
struct Ledger {
  std::vector<LedgerRow> rows;
  std::optional<LedgerExit> exit;

  void push(LedgerRow row);
  // None when no row has a cost; else the costs added in row order.
  std::optional<double> total_cost_usd() const;
  // The whole run as one self-contained JSON document for use outside Tolva: each round's
  // figures in a flat shape plus the run's totals. Every key is always there; absent is null.
  nlohmann::json to_bench_json() const;
};

// The finding-identity scheme that items and deny rules are recorded under. A stored queue of
// another version is stale: its fingerprints no longer name the same findings.
inline constexpr uint32_t kCurrentIdentityVersion = 2;

// What a gated finding touches; the stored name is the only name a category has.
enum class GatedCategory {
  PublicApi,
  Schema,
  ConfigDefault,
  WireFormat,
  NewDependency,
  IntentionalDecision,
};

std::string_view gated_category_name(GatedCategory category);

// Why a finding waits for a human.
struct Uncorroborated {
  bool operator==(const Uncorroborated&) const = default;
};
struct Gated {
  GatedCategory category = GatedCategory::PublicApi;
  bool operator==(const Gated&) const = default;
};
// Part of the stored format; nothing raises it today.
struct CheckConfigTouched {
  std::string detail;
  bool operator==(const CheckConfigTouched&) const = default;
};
struct NotAutoApplicable {
  std::string detail;
  bool operator==(const NotAutoApplicable&) const = default;
};

struct QueueReason : std::variant<Uncorroborated, Gated, CheckConfigTouched, NotAutoApplicable> {
  using variant::variant;
  // "uncorroborated", "gated", "check_config_touched" or "not_auto_applicable".
  std::string_view kind() const;
  // The sentence that tells a human why the finding waits.
  std::string explain() const;
};

// A human's answer. Approve and Deny close an item; Defer leaves it open.
struct Approve {
  bool operator==(const Approve&) const = default;
};
struct Deny {
  std::string reason;  // may be empty
  bool operator==(const Deny&) const = default;
};
struct Defer {
  bool operator==(const Defer&) const = default;
};

struct Decision : std::variant<Approve, Deny, Defer> {
  using variant::variant;
  // "approve", "deny" or "defer".
  std::string_view kind() const;
};

// One question waiting for a human, matched by its fingerprint alone.
struct QueueItem {
  std::string fingerprint;
  std::string question;
  std::string severity;
  std::string file;
  std::optional<std::string> symbol;
  std::optional<uint64_t> line;
  QueueReason reason;
  std::optional<Decision> decision;
  base::Time raised_at{};
  uint64_t round = 0;

  // Undecided or deferred.
  bool is_open() const;
};

// A remembered denial; it keeps the question so it can be shown without the item.
struct DenyRule {
  std::string fingerprint;
  std::string reason;
  std::string question;
  base::Time created_at{};
};

// The questions of a session that wait for a human, in the order raised, and the denials that
// keep a finding from being asked again. Holds at most one item per fingerprint as long as items
// only come in through raise(). Does no input or output and takes no lock: the caller holds the
// queue for the call.
struct DecisionQueue {
  uint32_t identity_version = kCurrentIdentityVersion;
  std::vector<QueueItem> items;
  std::map<std::string, DenyRule> deny_rules;  // keyed by fingerprint

  // Queues the item unless its fingerprint is denied or already open; a decided item with the
  // same fingerprint is replaced by the new one at the end.
  bool raise(QueueItem item);
  // Sets the decision of the item with this fingerprint; a deny also stores a deny rule. False,
  // and nothing changed, when no item has the fingerprint.
  bool decide(std::string_view fingerprint, Decision decision);
  size_t open_count() const;
  // The open items in list order, by reference.
  auto open() const {
    return items | std::views::filter([](const QueueItem& item) { return item.is_open(); });
  }
  bool is_denied(std::string_view fingerprint) const;
};

}  // namespace tolva_core::converge

template <>
struct base::json::Record<tolva_core::converge::ConvergeConfig> {
  using C = tolva_core::converge::ConvergeConfig;
  static constexpr std::string_view name = "ConvergeConfig";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      defaulted("max_rounds", &C::max_rounds),
      defaulted("review_replicates", &C::review_replicates),
      defaulted("auto_apply_mechanical", &C::auto_apply_mechanical),
      defaulted("headless_fixer", &C::headless_fixer),
      defaulted("verify_timeout_secs", &C::verify_timeout_secs),
      defaulted("verify_enabled", &C::verify_enabled),
  };
};

template <>
struct base::json::Codec<tolva_core::converge::Recurrent> {
  static constexpr std::string_view expected = "untagged enum Recurrent";
  static void read(JsonReader& r, tolva_core::converge::Recurrent& out);
  static void write(JsonWriter& w, const tolva_core::converge::Recurrent& v);
};

template <>
struct base::json::Codec<tolva_core::converge::VerifyStatus> {
  static constexpr std::string_view expected = "enum VerifyStatus";
  static void read(JsonReader& r, tolva_core::converge::VerifyStatus& out);
  static void write(JsonWriter& w, tolva_core::converge::VerifyStatus v);
};

template <>
struct base::json::Record<tolva_core::converge::SeverityCounts> {
  using S = tolva_core::converge::SeverityCounts;
  static constexpr std::string_view name = "SeverityCounts";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      defaulted("blocking", &S::blocking),
      defaulted("high", &S::high),
      defaulted("medium", &S::medium),
      defaulted("low", &S::low),
  };
};

template <>
struct base::json::Record<tolva_core::converge::RecurrentFinding> {
  using F = tolva_core::converge::RecurrentFinding;
  static constexpr std::string_view name = "RecurrentFinding";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      required("fingerprint", &F::fingerprint),
      required("file", &F::file),
      optional("symbol", &F::symbol),
  };
};

template <>
struct base::json::EnumNames<tolva_core::converge::CheckEnd> {
  using E = tolva_core::converge::CheckEnd;
  static constexpr std::string_view name = "CheckEnd";
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::Failed, "failed"},
      {E::TimedOut, "timed_out"},
      {E::NotRun, "not_run"},
  }};
};

template <>
struct base::json::Record<tolva_core::converge::CheckRecord> {
  using C = tolva_core::converge::CheckRecord;
  static constexpr std::string_view name = "CheckRecord";
  static inline const auto fields = std::tuple{
      required("command", &C::command),     required("end", &C::end),
      optional("exit_code", &C::exit_code), optional("signal", &C::signal),
      optional("program", &C::program),     defaulted("output", &C::output),
  };
};

template <>
struct base::json::Record<tolva_core::converge::LedgerRow> {
  using R = tolva_core::converge::LedgerRow;
  static constexpr std::string_view name = "LedgerRow";
  static constexpr bool positional = true;
  // The array form older writers produced ends with duration_secs.
  static constexpr size_t positional_fields = 16;
  static inline const auto fields = std::tuple{
      required("round", &R::round),
      defaulted("found", &R::found),
      defaulted("fixed", &R::fixed),
      defaulted("recurrent", &R::recurrent),
      defaulted("needs_decision", &R::needs_decision),
      defaulted("suppressed", &R::suppressed),
      defaulted("added_lines", &R::added_lines),
      defaulted("removed_lines", &R::removed_lines),
      required("verify", &R::verify),
      defaulted("failing_tests", &R::failing_tests),
      optional("cost_usd", &R::cost_usd),
      optional("review_turns", &R::review_turns),
      optional("review_looked", &R::review_looked),
      optional("replicates", &R::replicates),
      optional("replicate_findings", &R::replicate_findings),
      defaulted("duration_secs", &R::duration_secs),
      defaulted("checks", &R::checks)
          .skip_if(&tolva_core::converge::no_entries<tolva_core::converge::CheckRecord>),
      defaulted("ignored_written", &R::ignored_written)
          .skip_if(&tolva_core::converge::no_entries<std::string>),
  };
};

template <>
struct base::json::Record<tolva_core::converge::LedgerExit> {
  using E = tolva_core::converge::LedgerExit;
  static constexpr std::string_view name = "LedgerExit";
  static constexpr bool positional = true;
  static constexpr size_t positional_fields = 3;
  static inline const auto fields = std::tuple{
      required("label", &E::label),
      required("description", &E::description),
      required("is_clean", &E::is_clean),
      defaulted("checks", &E::checks)
          .skip_if(&tolva_core::converge::no_entries<tolva_core::converge::CheckRecord>),
  };
};

template <>
struct base::json::Record<tolva_core::converge::Ledger> {
  using L = tolva_core::converge::Ledger;
  static constexpr std::string_view name = "Ledger";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      defaulted("rows", &L::rows),
      optional("exit", &L::exit),
  };
};

template <>
struct base::json::Codec<tolva_core::converge::GatedCategory> {
  static constexpr std::string_view expected = "enum GatedCategory";
  static void read(JsonReader& r, tolva_core::converge::GatedCategory& out);
  static void write(JsonWriter& w, tolva_core::converge::GatedCategory v);
};

template <>
struct base::json::Codec<tolva_core::converge::QueueReason> {
  static constexpr std::string_view expected = "internally tagged enum QueueReason";
  static void read(JsonReader& r, tolva_core::converge::QueueReason& out);
  static void write(JsonWriter& w, const tolva_core::converge::QueueReason& v);
};

template <>
struct base::json::Codec<tolva_core::converge::Decision> {
  static constexpr std::string_view expected = "internally tagged enum Decision";
  static void read(JsonReader& r, tolva_core::converge::Decision& out);
  static void write(JsonWriter& w, const tolva_core::converge::Decision& v);
};

template <>
struct base::json::Record<tolva_core::converge::QueueItem> {
  using I = tolva_core::converge::QueueItem;
  static constexpr std::string_view name = "QueueItem";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      required("fingerprint", &I::fingerprint), required("question", &I::question),
      required("severity", &I::severity),       required("file", &I::file),
      optional("symbol", &I::symbol),           optional("line", &I::line),
      required("reason", &I::reason),           optional("decision", &I::decision),
      required("raised_at", &I::raised_at),     defaulted("round", &I::round),
  };
};

template <>
struct base::json::Record<tolva_core::converge::DenyRule> {
  using D = tolva_core::converge::DenyRule;
  static constexpr std::string_view name = "DenyRule";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      required("fingerprint", &D::fingerprint),
      required("reason", &D::reason),
      required("question", &D::question),
      required("created_at", &D::created_at),
  };
};

template <>
struct base::json::Record<tolva_core::converge::DecisionQueue> {
  using Q = tolva_core::converge::DecisionQueue;
  static constexpr std::string_view name = "DecisionQueue";
  static constexpr bool positional = true;
  // A stored queue without its own version predates versioning: it reads as 0, hence stale.
  static inline const auto fields = std::tuple{
      defaulted("identity_version", &Q::identity_version).absent(0),
      defaulted("items", &Q::items),
      defaulted("deny_rules", &Q::deny_rules),
  };
};
