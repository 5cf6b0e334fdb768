#pragma once
// A request to stop, set by one thread and polled by the work it is meant to stop.

#include <atomic>
#include <chrono>
#include <memory>

namespace base {

// Set by another thread to ask a run to stop; the run only reads it. Null: nothing can stop the
// run. One type for the agent runs, the converge loop and the child processes they wait on, so
// one flag can serve all of them.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool is_set(const CancelFlag& cancel) { return cancel && cancel->load(); }

// How often a run that waits on something else looks at its cancel flag: well inside the second
// a cancel may take.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

}  // namespace base
