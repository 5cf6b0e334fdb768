#pragma once
// AppState: the state the asynchronous commands share, each part behind its own lock.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolva_desktop::shell {

// Shared by every command task. No operation holds two of these locks at once, and none is held
// across a wait for another thread, a child process or the network. The configuration, the live
// index cache and the worktree watchers join this record with the commands that use them.
struct AppState {
  // Converge runs in flight: session id -> cancel flag.
  struct Runs {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> by_session;
  };
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
};

}  // namespace tolva_desktop::shell
