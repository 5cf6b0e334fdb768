#include "tolva-desktop/src/pty/output_pacer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/src/json_writer.hpp"

namespace tolva_desktop::pty {
namespace {

// Sends output; `taken` gets its size once the page has taken it. False when it could not go.
bool emit_output(ipc::EventSink& events, std::string_view session_id, std::string_view data,
                 const std::shared_ptr<ReaderWakeup>& taken) {
  try {
    events.emit_paced_data(ipc::events::kPtyData.name, output_head(session_id), std::string(data),
                           [taken, size = data.size()] { taken->signal(size); });
    return true;
  } catch (const std::exception&) {
    return false;  // the page may be gone; the terminal goes on
  }
}

// The length of the longest start of valid UTF-8 `text` that is at most `most` bytes and ends
// between characters.
size_t utf8_prefix(std::string_view text, size_t most) {
  if (text.size() <= most) return text.size();
  size_t n = most;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n == 0 ? most : n;
}

}  // namespace

std::string output_head(std::string_view session_id) {
  std::string out = "{\"session_id\":";
  base::append_json_string(out, session_id);
  out += '}';
  return out;
}

OutputPacer::OutputPacer(ipc::EventSink& events, std::string session_id,
                         std::chrono::milliseconds taken_wait)
    : events_(events),
      session_id_(std::move(session_id)),
      taken_wait_ms_(static_cast<int>(taken_wait.count())),
      page_took_(std::make_shared<ReaderWakeup>()) {}

void OutputPacer::send_due() {
  if (!ready_.empty() && (in_flight_ == 0 || ready_.size() >= kBatchSize) &&
      in_flight_ < kInFlight) {
    send_all();
  }
}

void OutputPacer::send_all() {
  for (std::string_view rest(ready_); !rest.empty();) {
    std::string_view part = rest.substr(0, utf8_prefix(rest, kBatchSize));
    rest.remove_prefix(part.size());
    if (emit_output(events_, session_id_, part, page_took_)) in_flight_ += part.size();
  }
  ready_.clear();
}

void OutputPacer::after_poll(bool timed_out, bool taken) {
  // After the wait runs out the count starts again from none; an answer that comes later only
  // lets the next event go a little sooner.
  if (timed_out) in_flight_ = 0;
  if (taken) in_flight_ -= std::min(in_flight_, page_took_->take());
}

}  // namespace tolva_desktop::pty
