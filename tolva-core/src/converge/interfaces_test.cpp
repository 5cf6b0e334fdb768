// The loop's finding and review records in their stored JSON form.
#include "tolva-core/src/converge/interfaces.hpp"

#include <gtest/gtest.h>

#include "base/src/error.hpp"

namespace {

using namespace tolva_core::converge;
using base::json::from_json;
using base::json::to_compact;

// An absent line must leave its key out, not write a null; comparing the whole text also pins the
// key order. Reading the same text back then has to restore both findings, with the second one's
// line still empty.
TEST(ReviewRecords, RoundTripLeavingAnAbsentLineOut) {
  ReviewOutcome outcome{{Finding{12, "high", "src/a.rs", "x can be null"},
                         Finding{std::nullopt, "LOW", "b.ts", "naming"}},
                        "Two things.",
                        "request_changes"};
  std::string text = to_compact(outcome);
  EXPECT_EQ(text,
            R"({"findings":[{"line":12,"severity":"high","file":"src/a.rs","message":"x can be )"
            R"(null"},{"severity":"LOW","file":"b.ts","message":"naming"}],"summary":"Two )"
            R"(things.","recommendation":"request_changes"})");
  EXPECT_EQ(from_json<ReviewOutcome>(text), outcome);
}

TEST(ReviewRecords, ReadsArraysNullsAndRejectsMissingOrDuplicateFields) {
  // In the array form fields go by position (line, severity, file, message), so the leading null
  // is the absent line.
  EXPECT_EQ(from_json<Finding>(R"([null,"MEDIUM","f.py","m"])"),
            (Finding{std::nullopt, "MEDIUM", "f.py", "m"}));
  // The unknown key `x` is skipped, and a null line reads like a missing one.
  EXPECT_EQ(from_json<Finding>(R"({"line":null,"severity":"s","file":"f","message":"m","x":1})"),
            (Finding{std::nullopt, "s", "f", "m"}));
  try {
    // The line is missing here too, but being optional it is not what the error names.
    from_json<Finding>(R"({"severity":"s","file":"f"})");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing field `message`"), std::string::npos) << e.what();
  }
  try {
    // A repeated key is refused; neither value silently wins.
    from_json<Finding>(R"({"severity":"s","severity":"t","file":"f","message":"m"})");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate field `severity`"), std::string::npos)
        << e.what();
  }
}

}  // namespace
