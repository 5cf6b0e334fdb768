/*
 * Covers the pacing of saves, the merging of maximised geometry, and the state file's path, round
 * trip and rejection of unusable content. The file tests run under a temporary home.
 */
#include "tolva-desktop/src/webview/window_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/src/files.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_desktop::webview {
namespace {

using namespace std::chrono_literals;

TEST(SaveThrottleTest, SavesOnlyAfterAWholeSecond) {
  // Times are made up and passed in, so the test never sleeps.
  SaveThrottle::Clock::time_point start{};
  SaveThrottle t(start);
  EXPECT_FALSE(t.should_save(start + 10ms));  // still settling after set-up
  EXPECT_FALSE(t.should_save(start + 999ms));
  EXPECT_TRUE(t.should_save(start + 1000ms));
  EXPECT_FALSE(t.should_save(start + 1500ms));  // same second as that save
  EXPECT_FALSE(t.should_save(start + 1999ms));
  // Measured from the save at 1000 ms, not from the refused calls at 1500 and 1999 ms.
  EXPECT_TRUE(t.should_save(start + 2000ms));
  EXPECT_TRUE(t.should_save(start + 9000ms));
}

TEST(WindowStateTest, MaximisedKeepsTheNormalPlacement) {
  WindowState normal{.x = 10, .y = 20, .width = 900, .height = 700};
  WindowState max{.x = 0, .y = 0, .width = 1600, .height = 1000, .maximized = true};
  WindowState merged = merge_geometry(normal, max);
  EXPECT_EQ(merged.width, 900);
  EXPECT_EQ(merged.x, 10);
  EXPECT_TRUE(merged.maximized);
  // With nothing saved before, the maximised size is all there is, so it is kept.
  EXPECT_EQ(merge_geometry(std::nullopt, max).width, 1600);
  // Once the window is back to normal, its current geometry replaces the previous state entirely.
  EXPECT_FALSE(merge_geometry(max, normal).maximized);
}

TEST(WindowStateTest, FileRoundTripAndBrokenFiles) {
  base::testing::TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  auto path = window_state_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.path() / ".config/com.quorlin.tolva-desktop/.window-state.json");
  EXPECT_FALSE(load_window_state(*path));

  // The negative x must survive, as a window may sit partly off the left edge.
  WindowState s{.x = -5, .y = 30, .width = 1000, .height = 720, .maximized = true};
  save_window_state(*path, s);
  auto back = load_window_state(*path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, -5);
  EXPECT_EQ(back->height, 720);
  EXPECT_TRUE(back->maximized);

  // In turn: no text, cut-off JSON, required fields missing, and a complete record whose width is
  // zero.
  for (const char* broken : {"", "{", R"({"x":1})", R"({"x":0,"y":0,"width":0,"height":5})"}) {
    base::write_file_atomic(*path, broken);
    EXPECT_FALSE(load_window_state(*path)) << broken;
  }

  ::setenv("XDG_CONFIG_HOME", (home.path() / "xdg").c_str(), 1);
  EXPECT_EQ(*window_state_path(), home.path() / "xdg/com.quorlin.tolva-desktop/.window-state.json");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tolva_desktop::webview
