#pragma once
// EventGate: which of the page's events go to it now, which wait for it, and when each is taken.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolva_desktop::window::events {

// Events pass through the gate on the main thread, in the order they were emitted.
//
// An event waits while the page cannot take it: until the page says its dispatcher is in place
// (page_ready), and again from the start of every new load until that page says so. The load's
// end is no sign of it, as the page's module may still be running then. Once the page is ready,
// every event goes at once: none waits for an earlier one to finish, since a call whose end never
// came would hold back everything after it.
//
// An event's `taken` runs once the page's call for it has settled, however it ended (the page
// took it, its listener asked the sender to wait and is done, or the page could not take it);
// an event offered after the window has closed is dropped and counts as taken at once. A sender
// paces itself by it.
//
// The gate knows no toolkit: the window layer hands each Send to the page and reports the end of
// its call through settled().
class EventGate {
 public:
  using Taken = std::function<void()>;

  // One event to hand the page now. Its ticket comes back through settled().
  struct Send {
    uint64_t ticket = 0;
    std::string name;
    std::string payload;
    std::optional<std::string> data;  // the payload's "data", when it goes apart
  };

  // An event was emitted: what to hand the page now, or nothing when it waits or was dropped.
  std::optional<Send> offer(std::string name, std::string payload, std::optional<std::string> data,
                            Taken taken);
  // The page's dispatcher is in place: what waited goes now, in order. Nothing when the page had
  // said so already.
  std::vector<Send> page_ready();
  // A new load has started: events wait again until its page is ready.
  void page_loading();
  // The page's call for `ticket` has ended: its `taken` runs.
  void settled(uint64_t ticket);
  // The window has closed: what is offered from now on is dropped.
  void close();

 private:
  struct Held {
    std::string name;
    std::string payload;
    std::optional<std::string> data;
    Taken taken;
  };
  Send send(std::string name, std::string payload, std::optional<std::string> data, Taken taken);

  bool ready_ = false;
  bool closed_ = false;
  std::vector<Held> held_;
  uint64_t last_ticket_ = 0;
  // Events handed to the page with a `taken` still to run.
  std::unordered_map<uint64_t, Taken> in_flight_;
};

}  // namespace tolva_desktop::window::events
