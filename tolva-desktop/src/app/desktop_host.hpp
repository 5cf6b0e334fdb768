#pragma once
// DesktopHost: the executable's side of the window: commands, events, assets, window state.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/src/tasks.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/app/init_params.hpp"
#include "tolva-desktop/src/ipc/dispatch.hpp"
#include "tolva-desktop/src/webview/window_state.hpp"
#include "tolva-desktop/window/window.hpp"

namespace tolva_desktop::app {

// Owns what the commands share and answers the window layer. Events and replies may come from
// any thread; they reach the window only while it is open, and are dropped after it has closed.
class DesktopHost final : public window::WindowHost, public ipc::EventSink {
 public:
  DesktopHost(const ipc::CommandTable& commands, InitParams init_params,
              std::optional<std::filesystem::path> state_file,
              std::optional<webview::WindowState> restored);
  ~DesktopHost() override;

  const window::AssetView* asset(std::string_view path) override;
  void invoke(std::string_view command, std::string args_json, Reply reply) override;
  bool may_open_url(std::string_view url) override;
  void started(window::Window& window) override;
  void moved_or_resized(window::Window& window) override;
  void closing(window::Window& window) override;
  void report(std::string_view message) override;

  void emit(std::string_view event, std::string payload_json) override;
  void emit_paced(std::string_view event, std::string payload_json,
                  std::function<void()> taken) override;
  void emit_paced_data(std::string_view event, std::string payload_json, std::string data,
                       std::function<void()> taken) override;

  // Closes the window from any thread, as the user would, so the quit path follows; a request
  // that comes before the window is up closes it as soon as it is.
  void request_quit();

  // After the window has closed: cancels every converge run and waits up to `grace` for each to
  // store its end; then kills what they still wait on (a hung review, a check) with its process
  // group, again and again for up to `after_kill`. True when every run ended.
  bool end_runs(std::chrono::milliseconds grace, std::chrono::milliseconds after_kill);
  // The last resort before the process exits with commands or runs still going: every child
  // group and terminal is killed, so none outlives the process.
  void kill_children();

  // The quit path after the window has closed: every converge run ended (end_runs), then the
  // commands still running waited for, and killed with their children after a moment. Nothing
  // holds it for more than a few seconds. True when every run and command ended.
  bool end_all();
  // The display went away: the quit path without the window, then the process ends, with
  // status 1.
  [[noreturn]] void display_lost() override;

  // After the window has closed: waits a little for commands still running; true when none is.
  bool wait_for_commands(std::chrono::milliseconds timeout) {
    return dispatcher_.wait_idle(timeout);
  }

 private:
  void save_state(window::Window& window);
  void to_main(std::function<void()> fn);

  InitParams init_params_;
  AppState state_;
  base::ThreadPool pool_{16};
  ipc::Dispatcher dispatcher_;
  std::optional<std::filesystem::path> state_file_;
  std::optional<webview::WindowState> saved_;
  std::optional<webview::SaveThrottle> throttle_;  // main thread only
  std::mutex window_mu_;
  window::Window* window_ = nullptr;  // while open
  bool quit_requested_ = false;       // under window_mu_
  std::thread init_thread_;
};

}  // namespace tolva_desktop::app
