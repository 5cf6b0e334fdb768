#pragma once
// OutputPacer: a terminal's output on its way to the page as "pty:data", joined into few events
// and held back while the page has not taken what went before.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolva-desktop/src/ipc/events.hpp"
#include "tolva-desktop/src/pty/reader_wakeup.hpp"

namespace tolva_desktop::pty {

// The payload text of "pty:data" of `session_id` without its "data", which goes apart (see
// EventSink::emit_paced_data).
std::string output_head(std::string_view session_id);

// Output goes at once while the page has taken all before it; while it has not, what comes
// meanwhile joins the next event. So an echo still goes at once, and a flood reaches the page in
// a few large events however small the pieces its writer sends (tmux's are small): each event
// costs a call of its own on its way and in the page.
//
// The page paces a flood: once kInFlight of output is on its way that the page has not taken yet,
// nothing more goes and the reader stops reading, so the terminal's buffer fills and the program
// writing to it blocks, as on any terminal. So the page's queue stays short, a command's answer
// never waits behind megabytes of output, and an interrupt shows soon. A page that never says it
// took an event holds output back for the taken wait at most.
class OutputPacer {
 public:
  // At most this much output that is already waiting joins one event.
  static constexpr size_t kBatchSize = 256 * 1024;
  static constexpr uint64_t kInFlight = 1024 * 1024;

  // Throws base::Error when its wakeup cannot be made.
  OutputPacer(ipc::EventSink& events, std::string session_id, std::chrono::milliseconds taken_wait);

  // Decoded output not sent yet, to append to. It keeps its room from event to event: memory
  // given back and taken again for each event costs more than the copies.
  std::string& ready() { return ready_; }
  // A full event waiting is read no further.
  bool has_room() const { return ready_.size() < kBatchSize; }

  // Sends what is ready when it is due.
  void send_due();
  // Sends all that is ready, in events of the usual size (a pane's history comes whole).
  void send_all();

  // Readable once the page took output; the reader polls it for at most wait_ms() (-1: no limit).
  int taken_fd() const { return page_took_->fd(); }
  int wait_ms() const { return in_flight_ > 0 ? taken_wait_ms_ : -1; }
  // After that poll: `timed_out` when it ran out, `taken` when taken_fd() was readable.
  void after_poll(bool timed_out, bool taken);

 private:
  ipc::EventSink& events_;
  std::string session_id_;
  int taken_wait_ms_;
  std::shared_ptr<ReaderWakeup> page_took_;
  std::string ready_;
  uint64_t in_flight_ = 0;
};

}  // namespace tolva_desktop::pty
