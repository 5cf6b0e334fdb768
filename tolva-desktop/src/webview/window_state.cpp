/*
 * Finds, reads, writes and paces the saved window placement. Reading turns failures into "no
 * state", while a failed write reaches the caller as an exception.
 */
#include "tolva-desktop/src/webview/window_state.hpp"

#include <cstdlib>
#include <exception>

#include "base/src/files.hpp"
#include "base/src/log.hpp"

namespace tolva_desktop::webview {

std::optional<std::filesystem::path> window_state_path() {
  std::filesystem::path root;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') {
    root = xdg;
  } else if (auto home = base::home_dir()) {
    root = *home / ".config";
  } else {
    return std::nullopt;
  }
  return root / "com.quorlin.tolva-desktop" / ".window-state.json";
}

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  try {
    auto text = base::read_file_if_exists(file);
    if (!text) return std::nullopt;
    auto state = base::json::from_json<WindowState>(*text);
    // A size of zero or less parses well but cannot be shown; negative x and y are let through.
    if (state.width <= 0 || state.height <= 0) return std::nullopt;
    return state;
  } catch (const std::exception& e) {
    base::logger().warn("ignoring the saved window state {}: {}", file.string(), e.what());
    return std::nullopt;
  }
}

void save_window_state(const std::filesystem::path& file, const WindowState& state) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  base::write_file_atomic(file, base::json::to_pretty(state));
}

WindowState merge_geometry(const std::optional<WindowState>& previous, const WindowState& now) {
  // With 900x700 saved and a maximised 1600x1000 reported, the result stays 900x700 with the flag
  // set.
  if (!now.maximized || !previous) return now;
  WindowState out = *previous;
  out.maximized = true;
  return out;
}

bool SaveThrottle::should_save(Clock::time_point now) {
  // `last_` moves only when a save is granted, so refused events do not push the next save back.
  if (now - last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

}  // namespace tolva_desktop::webview
