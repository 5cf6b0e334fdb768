/*
 * Builds one spdlog logger on first use and lets a LogCapture hang a recording sink on it while it
 * lives. The logger's level filters before its sinks do, so a capture opens it to trace and its
 * destructor puts the old level back.
 */
#include "base/src/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>

namespace base {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Event> events;
  // Separate from the mutex base_sink holds around sink_it_, which is protected there and so out
  // of reach of events().
  std::mutex events_mu;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(events_mu);
    // The payload is only a view, so its bytes are copied; it is the message without the pattern's
    // time and level.
    events.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> log = [] {
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("tolva", stderr_sink);
    const char* name = std::getenv("TOLVA_LOG");
    // from_str gives off for a name it does not know.
    auto level = name ? spdlog::level::from_str(name) : spdlog::level::warn;
    stderr_sink->set_level(level);
    l->set_level(level);
    l->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %l] %v", spdlog::pattern_time_type::utc);
    return l;
  }();
  return *log;
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto& l = logger();
  old_level_ = l.level();
  // Standard error keeps its own level; only the capture sees everything.
  l.sinks().front()->set_level(old_level_);
  l.sinks().push_back(sink_);
  l.set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto& l = logger();
  auto& sinks = l.sinks();
  // Matches by pointer, so other sinks stay attached.
  std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
  l.set_level(old_level_);
}

std::vector<LogCapture::Event> LogCapture::events() const {
  std::lock_guard lock(sink_->events_mu);
  return sink_->events;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& message) const {
  for (const auto& e : events()) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

}  // namespace base
