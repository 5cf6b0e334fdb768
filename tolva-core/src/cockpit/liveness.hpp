#pragma once
// The live state of one agent session, from its folded hook events, the live agent processes and
// its transcript's modification time.

#include <cstdint>
#include <optional>

#include "tolva-core/src/cockpit/events.hpp"

namespace tolva_core::cockpit::liveness {

// The codes the fleet view shows; their texts belong to the view.
inline constexpr uint8_t kWaiting = 0;  // the agent waits for the human
inline constexpr uint8_t kIdle = 1;
inline constexpr uint8_t kRunning = 2;
inline constexpr uint8_t kNoRecord = 3;  // the log has no event of this agent session
inline constexpr uint8_t kGone = 4;

// A notification that blocks the turn counts as answered once the transcript is written this
// long after it, since the agent only writes again when it goes on.
inline constexpr double kWaitGraceSeconds = 5.0;

// `latest` is the agent session's entry of events::latest (none when the log has none), `alive`
// the set of events::alive and `transcript_mtime` the transcript's modification time in seconds
// since 1970.
uint8_t resolve(const std::optional<events::Latest>& latest, const events::PidSet& alive,
                double transcript_mtime);

}  // namespace tolva_core::cockpit::liveness
