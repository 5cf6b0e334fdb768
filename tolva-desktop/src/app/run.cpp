#include "tolva-desktop/src/app/run.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/src/process_guard.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-desktop/src/app/desktop_host.hpp"
#include "tolva-desktop/src/app/quit_signals.hpp"
#include "tolva-desktop/src/cli/exit_status.hpp"
#include "tolva-desktop/src/webview/machine_id.hpp"
#include "tolva-desktop/src/webview/painting.hpp"
#include "tolva-desktop/src/webview/web_data.hpp"
#include "tolva-desktop/src/webview/window_module.hpp"
#include "tolva-desktop/src/webview/window_state.hpp"

namespace tolva_desktop::app {

namespace {

// The window process answers commands on a pool of threads, many of which read and build texts
// of megabytes (a session record, a diff). glibc keeps an arena per thread and, once such a
// buffer is freed, raises its mmap threshold so the next ones come from those arenas, which it
// then keeps: a window that had answered 65,000 calls held 2.3 GB. Fixed thresholds keep every
// large buffer mapped on its own and handed back when freed, and few arenas keep the rest close.
void keep_freed_memory_small() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace

int run_with_args(const cli::Args& args, const ipc::CommandTable& commands) {
  // The environment is set while this is the only thread; the web process inherits it.
  webview::paint_on_cpu_without_gpu();
  // Before any child: what a converge or review run starts ends with this process, even one
  // killed outright. The terminals' tmux sessions are the tmux server's and stay.
  if (!base::guard_children()) {
    fmt::print(stderr, "tolva: cannot start the child guard: {}\n", std::strerror(errno));
  }
  keep_freed_memory_small();
  if (args.cwd) {
    tolva_core::config::set_project_root_env(*args.cwd);
    fmt::print(stderr, "📂 Project root set to: {}\n", *args.cwd);
  }
  InitParams init{
      .user_id = args.user_id,
      .question = args.question,
      .session_id = args.session_id,
      .lang = args.lang,
      .cwd = args.cwd,
      .machine_id = webview::get_machine_id_internal(),
  };

  std::string error;
  window::RunWindowFn run_window = webview::load_window_layer(error);
  if (!run_window) {
    fmt::print(stderr, "tolva: cannot load the window layer: {}\n", error);
    return cli::kExitStartFailed;
  }

  auto state_file = webview::window_state_path();
  std::optional<webview::WindowState> restored;
  if (state_file) restored = webview::load_window_state(*state_file);
  const char* automation = std::getenv("TOLVA_AUTOMATION");

  window::WindowConfig config{
      .title = kWindowTitle,
      .width = kWindowWidth,
      .height = kWindowHeight,
      .min_width = kWindowMinWidth,
      .min_height = kWindowMinHeight,
      .restore = restored,
      .automation = automation && std::strcmp(automation, "1") == 0,
  };
  if (auto dirs = webview::web_data_dirs()) {
    webview::make_web_data_private(*dirs);
    config.data_dir = dirs->data.string();
    config.cache_dir = dirs->cache.string();
  }
  auto* host = new DesktopHost(commands, std::move(init), state_file, restored);
  // A signal that comes while the host is being deleted finds none.
  static std::mutex host_mu;
  static DesktopHost* signalled = host;
  on_quit_signals([] {
    std::lock_guard lock(host_mu);
    if (signalled) signalled->request_quit();
  });
  // Runs whose process died are ended before the page can start a new one.
  std::thread orphans(tolva_core::converge::end_orphaned_runs);
  window::RunEnd end = run_window(config, *host);
  orphans.join();
  if (end == window::RunEnd::start_failed) return cli::kExitStartFailed;
  // Quitting cancels every converge run, which stores its end; whatever a run or a command still
  // waits on after a moment (a hung agent, a check) is killed with its process group. Nothing
  // may hold the process for more than a few seconds, nor meet a half-destroyed state.
  if (host->end_all()) {
    {
      std::lock_guard lock(host_mu);
      signalled = nullptr;
    }
    delete host;
    return cli::kExitOk;
  }
  host->kill_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(cli::kExitOk);
}

}  // namespace tolva_desktop::app
