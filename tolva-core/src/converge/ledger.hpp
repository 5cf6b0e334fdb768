#pragma once
// tolva_core::converge ledger: the rows of a converge run, how it ended, and their stored form.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/src/record.hpp"
#include "tolva-core/src/converge/terminate.hpp"
#include "tolva-core/src/converge/verify.hpp"

namespace tolva_core::converge {

// The stored form of how a run ended.
struct LedgerExit {
  std::string label;  // "converged", "needs-decision", "stalled", ...
  std::string description;
  bool is_clean = false;  // converged with no decision left open

  static LedgerExit from(const Exit& exit);
  // A run whose process died before it ended, as the next start finds it: "interrupted".
  static LedgerExit interrupted();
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

enum class VerifyStatus { Passed, Failed, TimedOut, NoChecks, Skipped };

// "pass", "fail", "timeout", "no checks", "skipped".
std::string_view verify_status_label(VerifyStatus status);
// "Passed", "Failed", "TimedOut", "NoChecks", "Skipped".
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

  // Added minus removed lines, always signed: "+12", "-7", "+0".
  std::string net_lines_display() const;
};

// The record of one converge run: a row per round and, once over, its exit.
struct Ledger {
  std::vector<LedgerRow> rows;
  std::optional<LedgerExit> exit;

  void push(LedgerRow row);
  // Records the run's end, replacing an earlier one.
  void finish(const Exit& exit);
  // None when no row has a cost; else the costs added in row order.
  std::optional<double> total_cost_usd() const;
  // The whole run as one self-contained JSON document for use outside Tolva: each round's
  // figures in a flat shape plus the run's totals. Every key is always there; absent is null.
  nlohmann::json to_bench_json() const;
};

}  // namespace tolva_core::converge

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
struct base::json::Record<tolva_core::converge::LedgerRow> {
  using R = tolva_core::converge::LedgerRow;
  static constexpr std::string_view name = "LedgerRow";
  static constexpr bool positional = true;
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
  };
};

template <>
struct base::json::Record<tolva_core::converge::LedgerExit> {
  using E = tolva_core::converge::LedgerExit;
  static constexpr std::string_view name = "LedgerExit";
  static constexpr bool positional = true;
  static inline const auto fields = std::tuple{
      required("label", &E::label),
      required("description", &E::description),
      required("is_clean", &E::is_clean),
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
