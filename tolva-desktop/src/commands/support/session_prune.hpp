#pragma once
// Pruning the sessions that have nothing to lose.

#include <cstdint>

#include "tolva-desktop/src/app/app_state.hpp"

namespace tolva_desktop::commands {

// Removes every stored session that has nothing to lose: no message, no converge run in flight,
// no terminal running (in this process, or its tmux session), no worktree holding uncommitted,
// new or ignored files (an ignored folder git lists whole, such as `node_modules/`, does not
// count) or commits its base branch lacks, and no session branch holding such commits. Each
// goes with its worktree and its branch. A session whose state cannot be told is kept. Answers
// how many were removed. Throws only when the session store cannot be opened or listed.
uint64_t prune_empty_sessions(app::AppState& state);

}  // namespace tolva_desktop::commands
