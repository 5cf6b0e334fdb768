/*
 * Checks that web_data_dirs() uses an XDG folder when it is absolute and falls back to the home
 * folder otherwise, for data and cache alike.
 */
#include "tolva-desktop/src/shell/web_data.hpp"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_desktop::shell {
namespace {

using base::testing::ScopedEnv;

TEST(WebDataDirs, FollowAbsoluteXdgFoldersElseHome) {
  base::testing::TempHome home;
  {
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    // Begins with 'r' and not '/', so xdg_base passes it over for .cache under home.
    ScopedEnv cache("XDG_CACHE_HOME", "relative/not/used");
    auto dirs = web_data_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->data, home.path() / ".local/share/com.quorlin.tolva-desktop/webview");
    EXPECT_EQ(dirs->cache, home.path() / ".cache/com.quorlin.tolva-desktop/webview");
  }
  // An absolute value replaces the whole base, so no .local/share appears below.
  ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  ScopedEnv cache("XDG_CACHE_HOME", "/srv/cache");
  auto dirs = web_data_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data, "/srv/data/com.quorlin.tolva-desktop/webview");
  EXPECT_EQ(dirs->cache, "/srv/cache/com.quorlin.tolva-desktop/webview");
}

}  // namespace
}  // namespace tolva_desktop::shell
