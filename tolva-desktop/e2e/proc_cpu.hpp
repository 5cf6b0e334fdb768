#pragma once
// What the window tests and benchmarks read of processes from /proc: those under the application
// (the web process, WebKit's other helpers, the agent CLIs it started), the tmux server of a
// test's own HOME, and their CPU time; and the bare pseudo-terminal the terminal benchmarks
// compare with.

#include <unistd.h>

#include <filesystem>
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

// `root` and every process under it now, each with the children it has waited for. Read twice,
// the difference is all they spent between: a process that ended meanwhile is in its parent's
// reaped time, less what it had spent before.
inline double tree_cpu_seconds(int root) {
  double sum = cpu_seconds(root, true);
  for (int pid : descendants(root)) sum += cpu_seconds(pid, true);
  return sum;
}

// The tmux servers whose HOME is `home`: those a test's terminals started. Their clients are the
// application's children, and counted there.
inline std::vector<int> tmux_servers(const std::filesystem::path& home) {
  std::vector<int> out;
  const std::string wanted = "HOME=" + home.string();
  for (const base::ProcessInfo& process : base::list_processes()) {
    const std::string proc = "/proc/" + std::to_string(process.pid);
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tmux: server") continue;
    std::ifstream environ(proc + "/environ");
    for (std::string entry; std::getline(environ, entry, '\0');) {
      if (entry == wanted) {
        out.push_back(process.pid);
        break;
      }
    }
  }
  return out;
}

// Puts `file` through a bare pseudo-terminal, `script -qc 'cat FILE' /dev/null`, reading and
// dropping what comes out, until script has ended.
inline void script_cat(const std::filesystem::path& file) {
  base::Process script =
      base::Process::spawn({.argv = {"script", "-qc", "cat " + file.string(), "/dev/null"},
                            .out = base::Stdio::Pipe,
                            .err = base::Stdio::Null});
  std::vector<char> buf(1 << 16);
  while (::read(script.stdout_fd(), buf.data(), buf.size()) > 0) {
  }
  script.wait();
}

}  // namespace tolva_e2e
