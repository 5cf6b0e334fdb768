#include "tolva-desktop/src/webview/painting.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tolva_desktop::webview {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The variables through which a user tells WebKit how to render; any one set is their choice.
constexpr const char* kUsersChoice[] = {
    kCpuRendering,
    "WEBKIT_SKIA_GPU_PAINTING_THREADS",
    "WEBKIT_SKIA_CPU_PAINTING_THREADS",
    "WEBKIT_DISABLE_COMPOSITING_MODE",
    "WEBKIT_FORCE_COMPOSITING_MODE",
};

bool truthy(const char* value) {
  return value && *value && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0;
}

bool has_gpu_device(const fs::path& dev) {
  std::error_code ec;
  if (fs::exists(dev / "nvidiactl", ec)) return true;
  for (fs::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> cpu_painting_for(
    const std::function<const char*(const char*)>& env, const fs::path& dev) {
  for (const char* name : kUsersChoice) {
    if (env(name)) return std::nullopt;
  }
  // Mesa's own switch to its software renderer, set where a GPU is there but not to be used.
  if (!truthy(env("LIBGL_ALWAYS_SOFTWARE")) && has_gpu_device(dev)) return std::nullopt;
  return std::pair<std::string, std::string>{kCpuRendering, "1"};
}

void paint_on_cpu_without_gpu() {
  auto set = cpu_painting_for([](const char* name) { return std::getenv(name); }, "/dev");
  if (set) ::setenv(set->first.c_str(), set->second.c_str(), 0);
}

}  // namespace tolva_desktop::webview
