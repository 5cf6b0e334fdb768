// Converge settings: defaults, the round and replicate clamps, and strict reading.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/testing/json_errors.hpp"
#include "tolva-core/src/converge/records.hpp"

namespace {

using base::json::from_json;
using base::json::to_compact;
using tolva_core::converge::ConvergeConfig;

// Fixes the record type, so the cases below need to give only the JSON text.
std::string read_reason(const std::string& text) {
  return base::testing::read_reason<ConvergeConfig>(text);
}

TEST(ConvergeConfig, DefaultsClampsAndStrictValues) {
  // The unknown key is ignored, and every absent key takes its default.
  ConvergeConfig c = from_json<ConvergeConfig>(R"({"later_setting":true})");
  EXPECT_EQ(c, ConvergeConfig{});
  EXPECT_EQ(to_compact(c),
            R"({"max_rounds":1,"review_replicates":1,"auto_apply_mechanical":true,)"
            R"("headless_fixer":false,"verify_timeout_secs":600,"verify_enabled":true})");
  // 0 rises to 1, 3 stays, and 9 and 20 both drop to 5.
  for (auto [stored, effective] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 1}, {1, 1}, {3, 3}, {5, 5}, {9, 5}, {20, 5}}) {
    EXPECT_EQ((ConvergeConfig{.max_rounds = stored}).effective_max_rounds(), effective);
    EXPECT_EQ((ConvergeConfig{.review_replicates = stored}).effective_review_replicates(),
              effective);
  }
  // An array fills the fields by position: 3 is max_rounds, 2 is review_replicates and false is
  // auto_apply_mechanical. The fields after the end of the array keep their defaults, hence 600.
  EXPECT_EQ(from_json<ConvergeConfig>("[3, 2, false]").review_replicates, 2u);
  EXPECT_EQ(from_json<ConvergeConfig>("[3, 2, false]").verify_timeout_secs, 600u);
  // A default stands in only for an absent key; an explicit null is an error.
  EXPECT_EQ(read_reason(R"({"max_rounds":null})"), "invalid type: null, expected u64");
  EXPECT_EQ(read_reason(R"({"max_rounds":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_reason(R"({"max_rounds":2.5})"),
            "invalid type: floating point `2.5`, expected u64");
  // The first value already has the wrong type, so that is reported before the repeated key. In
  // the next case both values are valid and the repeat itself is the error.
  EXPECT_EQ(read_reason(R"({"verify_enabled":1,"verify_enabled":2})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_reason(R"({"headless_fixer":true,"headless_fixer":true})"),
            "duplicate field `headless_fixer`");
  EXPECT_EQ(read_reason("7"), "invalid type: integer `7`, expected struct ConvergeConfig");
}

}  // namespace
