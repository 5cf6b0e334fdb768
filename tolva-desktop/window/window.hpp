#pragma once
// The contract between the executable and its window layer (GTK and WebKitGTK).
//
// The window layer is a separate shared object embedded in the executable and loaded only in
// desktop mode, so --version, --help and the MCP mode never pay for loading the toolkit. It knows
// GTK and WebKit and nothing of Tolva: everything it needs comes through WindowHost, and all it
// offers is Window. Both sides are built by the same compiler from this header, which stands on
// nothing but the C++ library.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolva_desktop::window {

// Size and position of the window when it is not maximised, and whether it was maximised.
struct WindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
};

// A file of the page found for a request: its MIME type and gzip bytes.
struct AssetView {
  std::string_view mime;
  std::span<const unsigned char> gzip;
};

struct WindowConfig {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<WindowState> restore;  // the saved placement, when there is one
  bool automation = false;             // let WebKitWebDriver drive the window
  // The web view's own data and cache folders (local storage lives there); empty: the toolkit's
  // default context.
  std::string data_dir;
  std::string cache_dir;
};

// The window as the rest of the program sees it.
class Window {
 public:
  virtual ~Window() = default;
  // Delivers an event to every listener of the page; any thread.
  virtual void emit(std::string event, std::string payload_json) = 0;
  // The same, and `taken` runs on the main thread once the page's listeners have taken the event
  // (one may ask to wait until it has room for more), or the event was dropped; any thread.
  // `data`, when there is one, is the payload's last field "data" sent apart, a text with no NUL
  // that the page gets as it is.
  virtual void emit_paced(std::string event, std::string payload_json,
                          std::optional<std::string> data, std::function<void()> taken) = 0;
  // Runs `fn` on the main thread, soon; any thread.
  virtual void post(std::function<void()> fn) = 0;
  // The current placement; main thread.
  virtual WindowState geometry() = 0;
  // Closes the window as the user would; the event loop then ends. Main thread.
  virtual void close() = 0;
};

// What the window layer asks of the executable. Every call comes on the main thread.
class WindowHost {
 public:
  using Reply = std::function<void(bool ok, std::string text)>;
  virtual ~WindowHost() = default;
  // The asset for a tolva:// request path (index.html for unknown paths), or null.
  virtual const AssetView* asset(std::string_view path) = 0;
  // One IPC call: the command's name and its arguments as JSON text. `reply` is called exactly
  // once, on the main thread, with the compact JSON result or the error text.
  virtual void invoke(std::string_view command, std::string args_json, Reply reply) = 0;
  // Whether a link may be handed to the user's browser.
  virtual bool may_open_url(std::string_view url) = 0;
  // The window exists and the page is loading.
  virtual void started(Window& window) = 0;
  // The window was moved or resized.
  virtual void moved_or_resized(Window& window) = 0;
  // The window is closing; the event loop ends after this.
  virtual void closing(Window& window) = 0;
  // A failure inside the window layer worth a line on standard error.
  virtual void report(std::string_view message) = 0;
  // The display went away under the event loop, which cannot go on: after `closing`, the host
  // takes its quit path without the window and ends the process. Never returns.
  [[noreturn]] virtual void display_lost() = 0;
};

// How a run of the window layer ended; the executable decides what that means for the process.
enum class RunEnd {
  closed,        // the window was closed
  start_failed,  // the toolkit cannot start (after a report)
};

// The window layer's one entry point: builds the window, runs the event loop and returns when the
// window has closed, or at once when the toolkit cannot start.
using RunWindowFn = RunEnd (*)(const WindowConfig& config, WindowHost& host);
inline constexpr const char* kRunWindowSymbol = "tolva_run_window";

}  // namespace tolva_desktop::window
