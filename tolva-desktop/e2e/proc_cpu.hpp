#pragma once
// What the window tests and benchmarks read of processes from /proc: those under the application
// (the web process, WebKit's other helpers, the agent CLIs it started) and their CPU time.

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/process.hpp"

namespace tolva_e2e {

// Every process under `root`, at any depth.
inline std::vector<int> descendants(int root) {
  std::map<int, int> parent;
  for (const base::ProcessInfo& process : base::list_processes()) {
    parent[process.pid] = process.ppid;
  }
  std::vector<int> out;
  for (const auto& [pid, ppid] : parent) {
    for (int up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// User and system time of one process, all its threads, in seconds; 0 once it is gone. With
// `reaped`, that of the children it has waited for too.
inline double cpu_seconds(int pid, bool reaped = false) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 to 13, then utime (14) and stime (15), cutime (16) and cstime (17).
  for (int i = 3; i <= (reaped ? 17 : 15) && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) sum += cpu_seconds(pid);
  return sum;
}

}  // namespace tolva_e2e
