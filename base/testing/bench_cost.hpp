#pragma once
// What one run of a benchmarked step cost, measured around it: its wall time and the CPU time of
// this process and of the children it waited for (git and the like), with this process's own
// share beside it, in milliseconds.

#include <sys/resource.h>

#include <chrono>
#include <functional>

namespace base::testing {

struct Cost {
  double wall = 0;
  double cpu = 0;  // this process and the children it waited for
  double own = 0;  // this process alone
};

// User and system time of this process (RUSAGE_SELF) or of the children it has waited for
// (RUSAGE_CHILDREN), in milliseconds.
inline double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

inline Cost measure(const std::function<void()>& fn) {
  double own = cpu_ms(RUSAGE_SELF);
  double cpu = own + cpu_ms(RUSAGE_CHILDREN);
  auto start = std::chrono::steady_clock::now();
  fn();
  Cost cost;
  cost.wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  cost.own = cpu_ms(RUSAGE_SELF) - own;
  cost.cpu = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN) - cpu;
  return cost;
}

}  // namespace base::testing
