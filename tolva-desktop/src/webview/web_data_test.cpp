/*
 * Checks how the web view's folders are chosen and how their permissions are tightened. Both tests
 * work under a temporary home with the XDG variables overridden, and the second one builds a
 * leftover tree with open modes before calling make_web_data_private on it.
 */
#include "tolva-desktop/src/webview/web_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_desktop::webview {
namespace {

using base::testing::ScopedEnv;

TEST(WebDataDirs, FollowAbsoluteXdgFoldersElseHome) {
  base::testing::TempHome home;
  {
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    // A relative value counts as unset, so the cache falls back to the home folder just as the
    // unset data variable does.
    ScopedEnv cache("XDG_CACHE_HOME", "relative/not/used");
    auto dirs = web_data_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->data, home.path() / ".local/share/com.quorlin.tolva-desktop/webview");
    EXPECT_EQ(dirs->cache, home.path() / ".cache/com.quorlin.tolva-desktop/webview");
  }
  ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  ScopedEnv cache("XDG_CACHE_HOME", "/srv/cache");
  auto dirs = web_data_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data, "/srv/data/com.quorlin.tolva-desktop/webview");
  EXPECT_EQ(dirs->cache, "/srv/cache/com.quorlin.tolva-desktop/webview");
}

TEST(WebDataDirs, MadePrivateWithWhatAnEarlierRunLeft) {
  namespace fs = std::filesystem;
  base::testing::TempHome home;
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  auto dirs = web_data_dirs();
  ASSERT_TRUE(dirs);
  // An earlier run's local storage, written under an ordinary umask.
  fs::path storage = dirs->data / "localstorage";
  fs::create_directories(storage);
  base::testing::write_file(storage / "tolva_localhost_0.localstorage", "goals");
  // The modes are set outright so the starting point does not depend on the umask of whoever runs
  // the test.
  fs::permissions(dirs->data.parent_path(), fs::perms(0755));
  fs::permissions(dirs->data, fs::perms(0755));
  fs::permissions(storage, fs::perms(0755));
  fs::permissions(storage / "tolva_localhost_0.localstorage", fs::perms(0644));
  base::testing::write_file(home.path() / "outside.txt", "not the page's");
  fs::permissions(home.path() / "outside.txt", fs::perms(0644));
  // A link inside the tree to a file outside it: following it would turn that file's 0644 into
  // 0600.
  fs::create_symlink(home.path() / "outside.txt", storage / "link");

  make_web_data_private(*dirs);
  auto mode = [](const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
  };
  // The test never creates the cache folders, so their presence here also shows that missing ones
  // are made.
  for (const fs::path& folder :
       {dirs->data.parent_path(), dirs->data, storage, dirs->cache.parent_path(), dirs->cache}) {
    EXPECT_EQ(mode(folder), fs::perms(0700)) << folder;
  }
  EXPECT_EQ(mode(storage / "tolva_localhost_0.localstorage"), fs::perms(0600));
  EXPECT_EQ(mode(home.path() / "outside.txt"), fs::perms(0644))
      << "a link's target is not ours to change";
}

}  // namespace
}  // namespace tolva_desktop::webview
