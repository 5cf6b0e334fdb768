#pragma once
// RecordingSink: an event sink for tests that keeps every event and lets a test wait for one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON as sent
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

// Thread-safe; events are kept in the order they were sent.
class RecordingSink final : public ipc::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    cv_.notify_all();
  }

  // Paced events are taken at once, or, while held, when released.
  void emit_paced(std::string_view event, std::string payload_json,
                  std::function<void()> taken) override {
    {
      std::lock_guard lock(mu_);
      if (holding_) {
        held_.push_back(std::move(taken));
        events_.push_back({std::string(event), std::move(payload_json)});
        cv_.notify_all();
        return;
      }
    }
    emit(event, std::move(payload_json));
    taken();
  }

  // Keeps paced events untaken, as a page that has not caught up does.
  void hold_paced() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }

  // Takes every held event and those that come later.
  void release_paced() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& taken : held) taken();
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<RecordedEvent> named(std::string_view name) {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Waits until `done` holds for the events so far; false at the time limit.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }

  // The "data" of every "pty:data" event for the session, joined.
  std::string output(std::string_view session_id) {
    std::string out;
    for (auto& e : named("pty:data")) {
      auto j = e.json();
      if (j["session_id"] == session_id) out += j["data"].get<std::string>();
    }
    return out;
  }

  bool wait_for_output(std::string_view session_id, std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output(session_id).find(text) != std::string::npos) return true;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return output(session_id).find(text) != std::string::npos;
  }

  size_t count(std::string_view name) { return named(name).size(); }

  bool wait_for_count(std::string_view name, size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until(
        [&](const std::vector<RecordedEvent>& all) {
          size_t c = 0;
          for (const auto& e : all) c += e.name == name;
          return c >= n;
        },
        limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace tolva_desktop::testing
