#pragma once
// The window's saved size, position and maximised state, and how often it is saved.

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/src/record.hpp"
#include "tolva-desktop/window/window.hpp"

namespace tolva_desktop::webview {

using window::WindowState;

// `$XDG_CONFIG_HOME` (else `~/.config`) / com.quorlin.tolva-desktop / .window-state.json; none when
// neither is known.
std::optional<std::filesystem::path> window_state_path();

// The saved state, or none when there is none or it cannot be used (a broken file only costs
// the old placement).
std::optional<WindowState> load_window_state(const std::filesystem::path& file);

// Writes the state whole through a temporary file. Throws base::Error.
void save_window_state(const std::filesystem::path& file, const WindowState& state);

// The state to save when the window reports its current geometry: while maximised the size and
// position of the normal window are kept from before.
WindowState merge_geometry(const std::optional<WindowState>& previous, const WindowState& now);

// Decides which move and resize events save the window state: one once at least a whole second
// has passed since the last save (or since set-up); the events in between are dropped.
class SaveThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SaveThrottle(Clock::time_point start) : last_(start) {}
  bool should_save(Clock::time_point now);

 private:
  Clock::time_point last_;
};

}  // namespace tolva_desktop::webview

template <>
struct base::json::Record<tolva_desktop::window::WindowState> {
  using T = tolva_desktop::window::WindowState;
  static constexpr std::string_view name = "WindowState";
  static inline const auto fields = std::tuple{
      required("x", &T::x),
      required("y", &T::y),
      required("width", &T::width),
      required("height", &T::height),
      defaulted("maximized", &T::maximized),
  };
};
