#pragma once
// What every end-to-end suite shares: an X server of its own, WebKitWebDriver, a private HOME,
// the real tolva-desktop window, and helpers to call commands and keep screenshots.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/process.hpp"
#include "tolva-desktop/e2e/webdriver.hpp"

namespace tolva_e2e {

// The GTK window's title (the document's own title is "Tolva Desktop").
inline constexpr const char* kWindowTitle = "Tolva - AI Coding Assistant";

bool on_path(const std::string& program);

// The tolva-desktop executable of this build.
std::filesystem::path desktop_binary();

// Whether Xvfb, WebKitWebDriver and xdotool are all there; suites skip without them.
bool can_run();

// Polls `pred` every 20 ms until it holds or the time is up; the last answer.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Everything one run of a suite shares: the X server, the driver, the application's HOME.
struct World {
  std::filesystem::path home;
  std::filesystem::path artifacts;
  std::string display;
  std::optional<base::Process> xvfb;
  std::optional<base::Process> driver;
  int port = 0;
  // What the driver starts as the application: the built executable (from start()), or a
  // script that runs it.
  std::string binary;

  // `name` tells suites' HOME folders apart.
  void start(const std::string& name);
  void stop();
  // (Re)starts WebKitWebDriver on a free port. Throws base::Error when it does not answer.
  void start_driver();
  std::map<std::string, std::optional<std::string>> env() const;

  // Starts the application with its arguments and a driver session on its window. A driver
  // that gives no session is replaced once.
  std::unique_ptr<WebDriverSession> open_window(const std::vector<std::string>& args);

  // Closes the window of `session` and waits until the application has exited, so the next
  // start never meets the last one still holding its web data; false when it does not end.
  bool close_window(std::unique_ptr<WebDriverSession>& session,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The running tolva-desktop processes started with this HOME.
  std::vector<int> app_processes() const;
  // The application itself among them: the one whose parent is not one of them, since a child
  // it is just starting carries its binary until the child's own program runs. 0 when none.
  int app_process() const;

  base::Output xdotool(std::vector<std::string> args);
  std::string window_id();
  std::filesystem::path state_file() const;
};

struct Invoked {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// Calls an IPC command from the page, as the page does.
Invoked invoke(WebDriverSession& session, const std::string& cmd,
               const nlohmann::json& args = nlohmann::json::object());

// Waits until the page's script answers `expression` (a JavaScript expression) truthily.
bool wait_for(WebDriverSession& session, const std::string& expression,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Keeps a screenshot of the window as <artifacts>/<name>.png; returns its path.
std::filesystem::path keep_screenshot(WebDriverSession& session, const World& world,
                                      const std::string& name);

}  // namespace tolva_e2e
