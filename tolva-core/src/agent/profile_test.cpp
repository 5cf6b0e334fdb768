/*
 * Checks the listing, the marker test, the name rule, id lookup and the JSON form of profiles
 * against real folders made below the fixture's home(). The listing tests set up near misses
 * beside real profiles and compare the whole vector, so a wrong extra entry fails as surely as a
 * missing one or a wrong order.
 */
#include "tolva-core/src/agent/profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::agent {
namespace {
namespace fs = std::filesystem;
using base::testing::write_file;

class ProfileTest : public base::testing::HomeTest {
 protected:
  // A settings.json is marker enough, whatever it holds. No folder is created here, so write_file
  // has to make the parent as well.
  fs::path make_profile(const std::string& name) {
    fs::path dir = home() / name;
    write_file(dir / "settings.json", "{}");
    return dir;
  }
  // Builds an expected value without touching the disk, so it can also describe a folder reached
  // through a link.
  ClaudeProfile profile(const std::string& id, const std::string& name) {
    return {.id = id, .config_dir = (home() / name).string()};
  }
};

TEST_F(ProfileTest, ListsDefaultFirstThenIdsInByteOrder) {
  make_profile(".claude");
  make_profile(".claude-b");
  make_profile(".claude-a");
  // The capital tells byte order from alphabetical order: "B" must come before "a", not next to
  // "b".
  make_profile(".claude-B");
  // Three near misses: a plain file with a fitting name, a folder without a marker, and a marked
  // folder whose name lacks the leading dot.
  write_file(home() / ".claude-x", "a file");
  fs::create_directories(home() / ".claude-y");
  fs::create_directories(home() / "claude-z" / "projects");
  EXPECT_EQ(claude_profiles(),
            (std::vector<ClaudeProfile>{profile("default", ".claude"), profile("B", ".claude-B"),
                                        profile("a", ".claude-a"), profile("b", ".claude-b")}));
  EXPECT_EQ(claude_profiles_in(home()), claude_profiles());
}

TEST_F(ProfileTest, WhatMakesAFolderAProfile) {
  fs::create_directories(home() / ".claude" / "projects");
  EXPECT_TRUE(looks_like_profile(home() / ".claude")) << "projects folder alone";

  // The name alone is not enough: is_regular_file is false for a folder, and there is no projects
  // folder to fall back on.
  fs::create_directories(home() / ".claude-dir" / "settings.json");
  EXPECT_FALSE(looks_like_profile(home() / ".claude-dir")) << "settings.json as a folder";

  write_file(home() / ".claude-file" / "projects", "");
  EXPECT_FALSE(looks_like_profile(home() / ".claude-file")) << "projects as a file";

  // Links are followed, for the folder itself and for its markers.
  fs::path real = make_profile("elsewhere");
  fs::create_directory_symlink(real, home() / ".claude-linked");
  fs::create_directories(home() / ".claude-marker");
  fs::create_symlink(real / "settings.json", home() / ".claude-marker" / "settings.json");
  // Following a link that leads nowhere finds no regular file, so this folder must be missing from
  // the list below.
  fs::create_directories(home() / ".claude-dangling");
  fs::create_symlink(home() / "nowhere", home() / ".claude-dangling" / "settings.json");

  EXPECT_EQ(claude_profiles(), (std::vector<ClaudeProfile>{profile("default", ".claude"),
                                                           profile("linked", ".claude-linked"),
                                                           profile("marker", ".claude-marker")}));
}

TEST_F(ProfileTest, BareDashFolderIsListedWithAnEmptyId) {
  // The listing asks just for the prefix, while id_for_dir_name also wants text after it, hence
  // the two different answers.
  make_profile(".claude-");
  EXPECT_EQ(claude_profiles(), (std::vector<ClaudeProfile>{profile("", ".claude-")}));
  EXPECT_EQ(id_for_dir_name(".claude-"), std::nullopt);
}

TEST_F(ProfileTest, NamesThatAreNotUtf8AreSkipped) {
  // The byte 0xff cannot occur in UTF-8, so this name is dropped although its folder has a marker.
  make_profile(".claude-\xff");
  make_profile(".claude-ok");
  EXPECT_EQ(claude_profiles(), (std::vector<ClaudeProfile>{profile("ok", ".claude-ok")}));
}

TEST_F(ProfileTest, NothingToListInAMissingFolder) {
  EXPECT_TRUE(claude_profiles().empty());
  EXPECT_TRUE(claude_profiles_in(home() / "missing").empty());
}

TEST(ProfileNames, IdForDirName) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  };
  // Covers a missing dash, a missing dot, wrong case and a second dash, which stays part of the
  // id: ".claude-a-b" gives "a-b".
  const Case cases[] = {
      {".claude", "default"},         {".claude-work", "work"}, {".claude-", std::nullopt},
      {".claudework", std::nullopt},  {"claude", std::nullopt}, {".Claude", std::nullopt},
      {".Claude-work", std::nullopt}, {".claude-a-b", "a-b"},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(id_for_dir_name(c.name), c.id) << c.name;
}

TEST_F(ProfileTest, ResolveIsExact) {
  fs::create_directories(home() / ".claude");  // neither marker
  fs::path work = make_profile(".claude-work");
  EXPECT_EQ(resolve_profile("default"), std::nullopt);
  EXPECT_EQ(resolve_profile("work"), work);
  EXPECT_EQ(resolve_profile("Work"), std::nullopt);
  EXPECT_EQ(resolve_profile("wor"), std::nullopt);
  // The same folder now gains its marker, and the next call finds it because lookups are not
  // cached.
  fs::path main = make_profile(".claude");
  EXPECT_EQ(resolve_profile("default"), main);
}

TEST_F(ProfileTest, WrittenToThePageAsCompactJson) {
  make_profile(".claude");
  make_profile(".claude-work");
  const std::string h = home().string();
  EXPECT_EQ(base::json::to_compact(claude_profiles()), "[{\"id\":\"default\",\"config_dir\":\"" +
                                                           h +
                                                           "/.claude\"},{\"id\":\"work\","
                                                           "\"config_dir\":\"" +
                                                           h + "/.claude-work\"}]");
}

}  // namespace
}  // namespace tolva_core::agent
