// Where the web process paints: on the CPU only where GL would be the CPU's own.
#include "tolva-desktop/src/webview/painting.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/src/files.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_desktop::webview {
namespace {

// Each case hands cpu_painting_for its own environment map and device folder, so the real /dev and
// process variables have no say in the result.
TEST(PaintingTest, OnTheCpuOnlyWithoutAGpuAndWithoutTheUsersOwnChoice) {
  base::testing::TempHome home;
  const auto bare = home.path() / "bare";  // no GPU device
  const auto card = home.path() / "card";  // a render node
  const auto nvidia = home.path() / "nvidia";
  for (const auto& dir : {bare / "dri", card / "dri", nvidia})
    std::filesystem::create_directories(dir);
  // A display node alone is no GPU here: has_gpu_device wants a name starting with "renderD", so
  // "card0" leaves `bare` painting on the CPU.
  base::write_file_atomic(bare / "dri" / "card0", "");
  base::write_file_atomic(card / "dri" / "renderD128", "");
  base::write_file_atomic(nvidia / "nvidiactl", "");
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path dev;
    bool cpu;
  };
  // The "missing" folder cannot be opened, which ends the device search with nothing found.
  // LIBGL_ALWAYS_SOFTWARE set to "0" is not truthy, so the render node in `card` still decides.
  const Case cases[] = {
      {{}, bare, true},
      {{}, home.path() / "missing", true},
      {{}, card, false},
      {{}, nvidia, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, card, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, card, false},
      // The user's own choice stands, whichever it is.
      {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, bare, false},
      {{{"WEBKIT_SKIA_GPU_PAINTING_THREADS", "2"}}, bare, false},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, bare, false},
  };
  for (const Case& c : cases) {
    // Gives null for an absent name, as getenv does. The difference matters because a user's
    // variable counts by being set at all, even to "0".
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto set = cpu_painting_for(env, c.dev);
    ASSERT_EQ(set.has_value(), c.cpu) << c.dev << " " << c.env.size();
    if (set) {
      EXPECT_EQ(set->first, "WEBKIT_SKIA_ENABLE_CPU_RENDERING");
      EXPECT_EQ(set->second, "1");
    }
  }
}

}  // namespace
}  // namespace tolva_desktop::webview
