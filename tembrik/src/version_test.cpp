/*
 * Checks which texts parse_version accepts and that versions compare as numbers, part by part.
 */
#include "tembrik/src/version.hpp"

#include <gtest/gtest.h>

namespace tembrik {
namespace {

TEST(ParseVersion, Forms) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  // 4294967295 is the largest uint32_t, so 4294967296 fails; a "+" needs a digit after it.
  const std::vector<Case> cases = {
      {"2.0.1", Version{2, 0, 1}},
      {"v2.0.1", Version{2, 0, 1}},
      {"vv2.0.1", Version{2, 0, 1}},
      {"2.0.0.5", Version{2, 0, 0}},
      {"+1.+2.3", Version{1, 2, 3}},
      {"4294967295.0.0", Version{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"2.0.0-beta", std::nullopt},
      {"2.0", std::nullopt},
      {"2..0", std::nullopt},
      {"+.1.2", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"", std::nullopt},
      {"claude", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.version);
  }
  // The first differing part decides, so 1.9.99 is below 2.0.0; 10 beats 9 as a number, though
  // "10" sorts before "9" as text.
  EXPECT_LT(*parse_version("1.9.99"), MIN_CLI_VERSION);
  EXPECT_GE(*parse_version("2.0.0"), MIN_CLI_VERSION);
  EXPECT_GT(*parse_version("10.0.0"), *parse_version("9.99.99"));
}

}  // namespace
}  // namespace tembrik
