// The ledger's export document: every round flat, plus totals, built from the ledger alone.
#include <cmath>
#include <cstdint>
#include <optional>

#include "tolva-core/src/converge/ledger.hpp"

namespace tolva_core::converge {

namespace {

// A cost that is missing or not a finite number is null.
nlohmann::json cost_value(const std::optional<double>& cost) {
  // The null is put into the document itself, so a reader of the value sees null for NaN or
  // infinity, not a float that turns to null only when it is written out.
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

// Recurrent holds either a list of findings or a bare count. For a bare count get_if gives a null
// pointer and the list stays an empty array, so a round may show a recurrent of 2 beside no
// findings.
nlohmann::json recurrent_findings(const Recurrent& recurrent) {
  nlohmann::json list = nlohmann::json::array();
  if (const auto* findings = std::get_if<std::vector<RecurrentFinding>>(&recurrent)) {
    for (const auto& f : *findings) {
      list.push_back({
          {"file", f.file},
          {"fingerprint", f.fingerprint},
          {"symbol", f.symbol ? nlohmann::json(*f.symbol) : nlohmann::json(nullptr)},
      });
    }
  }
  return list;
}

nlohmann::json round_object(const LedgerRow& row) {
  nlohmann::json failing = nlohmann::json::array();
  for (const auto& name : row.failing_tests) failing.push_back(name);
  nlohmann::json found = {
      {"blocking", row.found.blocking}, {"high", row.found.high},     {"low", row.found.low},
      {"medium", row.found.medium},     {"total", row.found.total()},
  };
  // Signed even past the range of the counts' own type, so more removed than added is negative.
  int64_t net = static_cast<int64_t>(row.added_lines) - static_cast<int64_t>(row.removed_lines);
  // Churn adds the two line counts while net_lines subtracts them: 3 added and 10 removed give a
  // churn of 13 and a net of -7.
  return {
      {"added_lines", row.added_lines},
      {"churn", row.added_lines + row.removed_lines},
      {"cost_usd", cost_value(row.cost_usd)},
      {"duration_secs", row.duration_secs},
      {"failing_tests", std::move(failing)},
      {"fixed", row.fixed},
      {"found", std::move(found)},
      {"needs_decision", row.needs_decision},
      {"net_lines", net},
      {"recurrent", row.recurrent.count()},
      {"recurrent_findings", recurrent_findings(row.recurrent)},
      {"removed_lines", row.removed_lines},
      {"round", row.round},
      {"suppressed", row.suppressed},
      {"verify", std::string(verify_status_label(row.verify))},
  };
}

}  // namespace

nlohmann::json Ledger::to_bench_json() const {
  nlohmann::json rounds = nlohmann::json::array();
  uint64_t total_churn = 0;
  for (const auto& row : rows) {
    rounds.push_back(round_object(row));
    // Same sum as the churn in round_object, so the total equals the churn of the rounds added up.
    // Change both together.
    total_churn += row.added_lines + row.removed_lines;
  }
  // Stays null while the ledger has no exit, so the key is present either way.
  nlohmann::json exit_value = nullptr;
  if (exit) {
    exit_value = {
        {"description", exit->description},
        {"is_clean", exit->is_clean},
        {"label", exit->label},
    };
  }
  // The ledger's own cost total passes through cost_value too, so a missing or NaN total is
  // exported as null, not as 0.
  return {
      {"exit", std::move(exit_value)},
      {"rounds", std::move(rounds)},
      {"total_churn", total_churn},
      {"total_cost_usd", cost_value(total_cost_usd())},
  };
}

}  // namespace tolva_core::converge
