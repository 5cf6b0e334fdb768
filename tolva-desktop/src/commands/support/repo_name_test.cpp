/*
 * Runs repo_name over a table of roots and expected names, covering extra slashes, dot components,
 * roots without a name, and UTF-8 both valid and invalid.
 */
#include "tolva-desktop/src/commands/support/repo_name.hpp"

#include <gtest/gtest.h>

namespace tolva_desktop::commands {
namespace {

TEST(RepoNameTest, LastComponentOfTheRoot) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/src/app", "app"},
      {"/src/app/", "app"},
      {"/src/app/.", "app"},
      {"/src//app", "app"},
      {"app", "app"},
      {"./app", "app"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/src/..", std::nullopt},
      {"/src/caf\xC3\xA9", "caf\xC3\xA9"},
      {"/src/bad\xFF", "bad\xEF\xBF\xBD"},
  };
  // The root is streamed so that a failure tells which case broke.
  for (const auto& [root, want] : cases) EXPECT_EQ(repo_name(root), want) << root;
}

}  // namespace
}  // namespace tolva_desktop::commands
