// The ledger export document: its exact shape, the nulls that stand for absent values, totals.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/src/json_writer.hpp"
#include "tolva-core/src/converge/ledger.hpp"

namespace {

using namespace tolva_core::converge;

// With no rounds the churn is a real 0, but the cost is null because no cost was ever given. The
// compact text also fixes the key order.
TEST(LedgerExportTest, EmptyLedger) {
  EXPECT_EQ(base::to_compact_json(Ledger{}.to_bench_json()),
            R"({"exit":null,"rounds":[],"total_churn":0,"total_cost_usd":null})");
}

TEST(LedgerExportTest, WholeDocument) {
  Ledger ledger;
  LedgerRow first;
  first.round = 1;
  // The values stand in the order blocking, high, medium, low, while the export sorts its keys, so
  // the 4 appears under low, before the medium 0. The total is 7.
  first.found = SeverityCounts{1, 2, 0, 4};
  first.fixed = 3;
  // Two listed findings, one without a symbol, so the export must give a recurrent count of 2 and
  // a null symbol in the second entry.
  first.recurrent = std::vector<RecurrentFinding>{{std::string(24, 'a'), "src/a.rs", "parse"},
                                                  {std::string(24, 'b'), "src/b.rs", std::nullopt}};
  first.needs_decision = 1;
  first.suppressed = 2;
  first.added_lines = 3;
  // More removed than added, so that the net must come out negative.
  first.removed_lines = 10;
  first.verify = VerifyStatus::Failed;
  first.failing_tests = {"t_two", "t_one"};
  first.cost_usd = 0.5;
  first.review_turns = 4;
  first.review_looked = true;
  first.replicates = 2;
  first.replicate_findings = 9;
  first.duration_secs = 61;
  LedgerRow second;
  second.round = 2;
  // A bare count with no list behind it: the export keeps the 2 and leaves recurrent_findings
  // empty.
  second.recurrent = uint64_t{2};
  second.added_lines = 5;
  second.verify = VerifyStatus::NoChecks;
  LedgerRow third;
  third.round = 3;
  third.cost_usd = 0.25;
  ledger.push(first);
  ledger.push(second);
  ledger.push(third);
  // Gives the ledger its exit; the expected label and is_clean below come from Capped.
  finish_ledger(ledger, Capped{});

  nlohmann::json doc = ledger.to_bench_json();
  // Review turns, looks and replicates stay out of the export.
  EXPECT_EQ(base::to_compact_json(doc["rounds"][0]),
            R"({"added_lines":3,"churn":13,"cost_usd":0.5,"duration_secs":61,)"
            R"("failing_tests":["t_two","t_one"],"fixed":3,)"
            R"("found":{"blocking":1,"high":2,"low":4,"medium":0,"total":7},"needs_decision":1,)"
            R"("net_lines":-7,"recurrent":2,"recurrent_findings":[)"
            R"({"file":"src/a.rs","fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaa","symbol":"parse"},)"
            R"({"file":"src/b.rs","fingerprint":"bbbbbbbbbbbbbbbbbbbbbbbb","symbol":null}],)"
            R"("removed_lines":10,"round":1,"suppressed":2,"verify":"fail"})");
  EXPECT_EQ(doc["rounds"][1]["recurrent"], 2);
  EXPECT_EQ(doc["rounds"][1]["recurrent_findings"], nlohmann::json::array());
  EXPECT_EQ(doc["rounds"][1]["verify"], "no checks");
  EXPECT_EQ(doc["rounds"][1]["net_lines"], 5);
  EXPECT_TRUE(doc["rounds"][1]["cost_usd"].is_null());
  // The rounds' churn is 13, 5 and 0.
  EXPECT_EQ(doc["total_churn"], 18);
  // 0.5 and 0.25 add up exactly in binary, so plain equality holds. The second round has no cost
  // and does not turn the total into null.
  EXPECT_EQ(doc["total_cost_usd"], 0.75);
  EXPECT_EQ(doc["exit"], (nlohmann::json{{"description", Exit(Capped{}).describe()},
                                         {"is_clean", false},
                                         {"label", "capped"}}));
}

TEST(LedgerExportTest, CostsWithoutAFiniteValueAreNull) {
  Ledger ledger;
  LedgerRow row;
  row.round = 1;
  // Two rounds without a cost: the total must be null, not 0.
  ledger.push(row);
  ledger.push(row);
  EXPECT_TRUE(ledger.to_bench_json()["total_cost_usd"].is_null());

  // The same row goes in a third time, now with NaN, so index 2 is the round to look at. The
  // checks use is_null because a stored NaN would still count as a number.
  row.cost_usd = std::numeric_limits<double>::quiet_NaN();
  ledger.push(row);
  nlohmann::json doc = ledger.to_bench_json();
  EXPECT_TRUE(doc["rounds"][2]["cost_usd"].is_null());
  EXPECT_TRUE(doc["total_cost_usd"].is_null());
}

}  // namespace
