#include "tolva-core/src/cockpit/liveness.hpp"

namespace tolva_core::cockpit::liveness {

uint8_t resolve(const std::optional<events::Latest>& latest, const events::PidSet& alive,
                double transcript_mtime) {
  using events::Kind;
  if (!latest) return kNoRecord;
  const events::Latest& l = *latest;
  const bool any_alive = l.any_process_alive(alive);
  if (l.ev == Kind::End && !any_alive) return kGone;
  // A dead process proves the agent gone only when the last event named it: a hook that could
  // not tell its process leaves the question open.
  const bool last_event_had_pid = l.pid && !(l.pid_at < l.at);
  if (last_event_had_pid && !l.pids.empty() && !any_alive) return kGone;
  switch (l.ev) {
    case Kind::Start:
    case Kind::Stop:
      return kIdle;
    case Kind::Prompt:
      return kRunning;
    case Kind::Wait:
      if (!events::blocks_the_turn(l.msg)) return kIdle;
      return transcript_mtime > l.since + kWaitGraceSeconds ? kRunning : kWaiting;
    case Kind::End:
      return kIdle;
  }
  return kIdle;
}

}  // namespace tolva_core::cockpit::liveness
