#pragma once
// base::testing::within and the memory readings: bounds for a case whose fault would hang or
// swallow memory.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace base::testing {

// Runs `body` on a thread of its own and waits at most `limit` for it, passing on what it threw.
// A body still running then has hung, and a thread cannot be stopped: the test binary ends with
// a message naming `what`, rather than stall the suite.
inline void within(std::chrono::seconds limit, std::string_view what,
                   const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    fmt::print(stderr, "{} did not finish within {} s\n", what, limit.count());
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

// A size in kB from /proc/self/status ("VmRSS", "VmHWM"), in bytes; 0 when it cannot be read.
inline uint64_t proc_status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// The memory this process holds now, and the most it has held since it started.
inline uint64_t rss_bytes() { return proc_status_bytes("VmRSS"); }
inline uint64_t peak_rss_bytes() { return proc_status_bytes("VmHWM"); }

}  // namespace base::testing
