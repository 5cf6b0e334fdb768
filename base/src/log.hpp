#pragma once
// Logging: one spdlog logger for the process, and a capture that tests read.

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace base {

// The process's logger. It writes to standard error at the level named by TOLVA_LOG (trace,
// debug, info, warn, error, off; warn when unset).
spdlog::logger& logger();

// While alive, records every log event (at every level) for a test to inspect.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Event {
    spdlog::level::level_enum level;
    std::string message;
  };
  std::vector<Event> events() const;
  bool contains(spdlog::level::level_enum level, const std::string& message) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace base
