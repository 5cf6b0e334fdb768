#pragma once
// AppState: the state the asynchronous commands share, each part behind its own lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/tasks.hpp"
#include "tolva-core/src/cockpit/live_index.hpp"
#include "tolva-core/src/config/config.hpp"
#include "tolva-desktop/src/app/diff_cache.hpp"
#include "tolva-desktop/src/pty/registry.hpp"
#include "tolva-desktop/src/watch/watchers.hpp"

namespace tolva_desktop::app {

// Shared by every command task. No operation holds two of these locks at once, and none is held
// across a wait for another thread, a child process or the network, except that the
// configuration's lock is held across the configuration file's write and the terminal registry's
// while a terminal's child is killed and reaped. The live index cache joins this record with the
// commands that use it.
struct AppState {
  // The loaded configuration: the default until the page calls `initialize`.
  struct ConfigSlot {
    std::mutex mu;
    tolva_core::config::Config value;
    // Edits whose save failed, in order: `value` holds them, and the next save applies them to
    // the file again before its own.
    std::vector<std::function<bool(tolva_core::config::Config&)>> unsaved;
  };
  std::shared_ptr<ConfigSlot> config = std::make_shared<ConfigSlot>();
  // Converge runs in flight: session id -> cancel flag.
  struct Runs {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> by_session;
    // The runs of other Tolva processes this one has shown as running, followed by one task
    // (while `following`) until each ends, so the page hears of its end; `stopping` once the
    // run tasks are being stopped, which wakes the task through `wake`.
    std::set<std::string> foreign;
    bool following = false;
    bool stopping = false;
    std::condition_variable wake;
  };
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  // The fleet view's last live index of agent activity and when it was built; empty at start.
  std::shared_ptr<tolva_core::cockpit::LiveCache> live_cache =
      std::make_shared<tolva_core::cockpit::LiveCache>();
  // The worktree watchers of the sessions open in the page, behind their own lock.
  std::shared_ptr<watch::Watchers> watchers = std::make_shared<watch::Watchers>();
  // The diffs the review panel indexed, whose files it asks for as they come into view.
  std::shared_ptr<DiffCache> diffs = std::make_shared<DiffCache>();
  // The open terminals of the session panes, behind their own lock; used by the synchronous
  // terminal commands on the main thread.
  std::shared_ptr<pty::PtyRegistry> terminals = std::make_shared<pty::PtyRegistry>();
  // The converge run tasks. Declared last, so they are joined before anything they use goes; an
  // owner whose event sink dies first stops them earlier with stop_runs().
  std::shared_ptr<base::TaskGroup> run_tasks = std::make_shared<base::TaskGroup>();

  // Asks every converge run in flight to stop and waits for the run tasks. A run stops at its
  // next cancel check (a fix pass within a second; a review in progress is finished first).
  void stop_runs() {
    cancel_runs();
    {
      std::lock_guard lock(runs->mu);
      runs->stopping = true;
    }
    runs->wake.notify_all();
    run_tasks->join();
  }

  // Sets the cancel flag of every converge run in flight, without waiting.
  void cancel_runs() {
    std::lock_guard lock(runs->mu);
    for (auto& [id, cancel] : runs->by_session) cancel->store(true, std::memory_order_relaxed);
  }

  // Waits at most `timeout` for the runs map to empty (each run has stored its end by then);
  // true when it did.
  bool runs_ended_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      {
        std::lock_guard lock(runs->mu);
        if (runs->by_session.empty()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace tolva_desktop::app
