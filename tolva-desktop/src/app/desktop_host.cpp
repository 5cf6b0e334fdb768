#include "tolva-desktop/src/app/desktop_host.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "base/src/log.hpp"
#include "base/src/process.hpp"
#include "tolva-desktop/src/cli/exit_status.hpp"
#include "tolva-desktop/src/webview/assets.hpp"
#include "tolva-desktop/src/webview/url.hpp"

namespace tolva_desktop::app {

using webview::SaveThrottle;
using webview::WindowState;
using window::AssetView;
using window::Window;

DesktopHost::DesktopHost(const ipc::CommandTable& commands, InitParams init_params,
                         std::optional<std::filesystem::path> state_file,
                         std::optional<WindowState> restored)
    : init_params_(std::move(init_params)),
      dispatcher_(commands, ipc::Context{state_, init_params_, *this}, pool_,
                  [this](std::function<void()> fn) { to_main(std::move(fn)); }),
      state_file_(std::move(state_file)),
      saved_(std::move(restored)) {}

DesktopHost::~DesktopHost() {
  if (init_thread_.joinable()) init_thread_.join();
  // Terminal readers and watcher threads send events through this host: stop them first.
  state_.terminals->shutdown();
  state_.watchers->shutdown();
  state_.stop_runs();
}

bool DesktopHost::end_runs(std::chrono::milliseconds grace, std::chrono::milliseconds after_kill) {
  state_.cancel_runs();
  if (state_.runs_ended_within(grace)) return true;
  auto deadline = std::chrono::steady_clock::now() + after_kill;
  // A run may start one more child between two kills (a check after a killed one): kill again.
  while (std::chrono::steady_clock::now() < deadline) {
    base::kill_child_groups(SIGKILL);
    if (state_.runs_ended_within(std::chrono::milliseconds(100))) return true;
  }
  return false;
}

void DesktopHost::kill_children() {
  base::kill_child_groups(SIGKILL);
  state_.terminals->shutdown();
}

const AssetView* DesktopHost::asset(std::string_view path) { return webview::find_asset(path); }

void DesktopHost::invoke(std::string_view command, std::string args_json, Reply reply) {
  // dispatch() leaves the reply alone when it does not take the call.
  auto shared = std::make_shared<Reply>(std::move(reply));
  if (!dispatcher_.dispatch(command, args_json, [shared](bool ok, std::string text) {
        (*shared)(ok, std::move(text));
      })) {
    (*shared)(false, ipc::unknown_command_text(command));
  }
}

bool DesktopHost::may_open_url(std::string_view url) { return webview::is_openable_url(url); }

void DesktopHost::request_quit() {
  std::lock_guard lock(window_mu_);
  quit_requested_ = true;
  if (window_) {
    Window* window = window_;
    window->post([window] { window->close(); });
  }
}

void DesktopHost::started(Window& window) {
  {
    std::lock_guard lock(window_mu_);
    window_ = &window;
    if (quit_requested_) window.post([&window] { window.close(); });
  }
  // Moves and resizes of the first second (the window settling) are not saved.
  throttle_.emplace(SaveThrottle::Clock::now());
  try {
    init_thread_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      send(ipc::events::kInitParams, init_params_);
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "tolva: cannot start the set-up thread: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(cli::kExitStartFailed);
  }
}

void DesktopHost::moved_or_resized(Window& window) {
  if (throttle_ && throttle_->should_save(SaveThrottle::Clock::now())) save_state(window);
}

void DesktopHost::closing(Window& window) {
  save_state(window);
  std::lock_guard lock(window_mu_);
  window_ = nullptr;
}

bool DesktopHost::end_all() {
  using std::chrono::milliseconds;
  bool runs_ended = end_runs(milliseconds(1500), milliseconds(1500));
  bool idle = wait_for_commands(milliseconds(500));
  if (!idle) {
    kill_children();
    idle = wait_for_commands(milliseconds(500));
  }
  return runs_ended && idle;
}

void DesktopHost::display_lost() {
  if (!end_all()) kill_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(cli::kExitFailure);
}

void DesktopHost::save_state(Window& window) {
  if (!state_file_) return;
  WindowState now = webview::merge_geometry(saved_, window.geometry());
  if (now.width <= 0 || now.height <= 0) return;
  try {
    webview::save_window_state(*state_file_, now);
    saved_ = now;
  } catch (const std::exception& e) {
    base::logger().debug("window state not saved: {}", e.what());  // a lost placement only
  }
}

void DesktopHost::report(std::string_view message) { fmt::print(stderr, "tolva: {}\n", message); }

void DesktopHost::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(window_mu_);
  if (window_) window_->emit(std::string(event), std::move(payload_json));
}

void DesktopHost::emit_paced(std::string_view event, std::string payload_json,
                             std::function<void()> taken) {
  {
    std::lock_guard lock(window_mu_);
    if (window_) {
      window_->emit_paced(std::string(event), std::move(payload_json), std::nullopt,
                          std::move(taken));
      return;
    }
  }
  taken();
}

void DesktopHost::emit_paced_data(std::string_view event, std::string payload_json,
                                  std::string data, std::function<void()> taken) {
  // The window's texts end at a NUL: such output goes inside the payload.
  if (data.find('\0') != std::string::npos) {
    EventSink::emit_paced_data(event, std::move(payload_json), std::move(data), std::move(taken));
    return;
  }
  {
    std::lock_guard lock(window_mu_);
    if (window_) {
      window_->emit_paced(std::string(event), std::move(payload_json), std::move(data),
                          std::move(taken));
      return;
    }
  }
  taken();
}

void DesktopHost::to_main(std::function<void()> fn) {
  std::lock_guard lock(window_mu_);
  if (window_) {
    window_->post(std::move(fn));
    return;
  }
  // The window has closed and the process is ending. The answer holds objects of the web view
  // that may only be released on the main thread, so it is let go of rather than destroyed here.
  (void)new std::function<void()>(std::move(fn));
}

}  // namespace tolva_desktop::app
