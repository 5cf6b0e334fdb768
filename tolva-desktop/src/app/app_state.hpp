#pragma once
// AppState: the state the asynchronous commands share, each part behind its own lock.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tolva-core/src/cockpit/live_index.hpp"
#include "tolva-core/src/config/config.hpp"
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
  };
  std::shared_ptr<ConfigSlot> config = std::make_shared<ConfigSlot>();
  // Converge runs in flight: session id -> cancel flag.
  struct Runs {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> by_session;
  };
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  // The fleet view's last live index of agent activity and when it was built; empty at start.
  std::shared_ptr<tolva_core::cockpit::LiveCache> live_cache =
      std::make_shared<tolva_core::cockpit::LiveCache>();
  // The worktree watchers of the sessions open in the page, behind their own lock.
  std::shared_ptr<watch::Watchers> watchers = std::make_shared<watch::Watchers>();
  // The open terminals of the session panes, behind their own lock; used by the synchronous
  // terminal commands on the main thread.
  std::shared_ptr<pty::PtyRegistry> terminals = std::make_shared<pty::PtyRegistry>();
};

}  // namespace tolva_desktop::app
