// The launch parameters as the page reads them.
#include "tolva-desktop/src/app/init_params.hpp"

#include <gtest/gtest.h>

namespace tolva_desktop::app {
namespace {

// The whole text is compared, so a renamed, added or reordered key fails here. Unset options must
// appear as null rather than be left out.
TEST(InitParamsTest, EveryKeyIsWrittenInOrder) {
  InitParams p{.machine_id = "m"};
  EXPECT_EQ(base::json::to_compact(p),
            R"({"user_id":null,"question":null,"session_id":null,"lang":null,"cwd":null,)"
            R"("machine_id":"m"})");
  p.lang = "ja";
  // A relative path must come through unresolved.
  p.cwd = "rel";
  EXPECT_EQ(base::json::to_compact(p),
            R"({"user_id":null,"question":null,"session_id":null,"lang":"ja","cwd":"rel",)"
            R"("machine_id":"m"})");
}

}  // namespace
}  // namespace tolva_desktop::app
