/*
 * Sorts each emitted event into one of three paths: dropped once closed, held while the page is
 * not ready, or sent under a fresh ticket. Held events pass through the same choice again when the
 * page reports ready, and a ticket reported as settled runs the callback stored for it.
 */
#include "tolva-desktop/window/events/event_gate.hpp"

#include <utility>

namespace tolva_desktop::window::events {

std::optional<EventGate::Send> EventGate::offer(std::string name, std::string payload,
                                                std::optional<std::string> data, Taken taken) {
  if (closed_) {
    if (taken) taken();
    return std::nullopt;
  }
  if (!ready_) {
    held_.push_back({std::move(name), std::move(payload), std::move(data), std::move(taken)});
    return std::nullopt;
  }
  return send(std::move(name), std::move(payload), std::move(data), std::move(taken));
}

std::vector<EventGate::Send> EventGate::page_ready() {
  std::vector<Send> out;
  if (ready_) return out;
  // Set before the loop, or offer would put every event straight back into the held list.
  ready_ = true;
  auto held = std::exchange(held_, {});
  for (auto& e : held) {
    if (auto s =
            offer(std::move(e.name), std::move(e.payload), std::move(e.data), std::move(e.taken)))
      out.push_back(std::move(*s));
  }
  return out;
}

void EventGate::page_loading() { ready_ = false; }

void EventGate::settled(uint64_t ticket) {
  auto it = in_flight_.find(ticket);
  // Unknown tickets are normal: the event had no callback, or its end was already reported.
  if (it == in_flight_.end()) return;
  // Out of the table first: a `taken` may emit again.
  Taken taken = std::move(it->second);
  in_flight_.erase(it);
  taken();
}

void EventGate::close() { closed_ = true; }

EventGate::Send EventGate::send(std::string name, std::string payload,
                                std::optional<std::string> data, Taken taken) {
  uint64_t ticket = ++last_ticket_;
  if (taken) in_flight_.emplace(ticket, std::move(taken));
  return {ticket, std::move(name), std::move(payload), std::move(data)};
}

}  // namespace tolva_desktop::window::events
