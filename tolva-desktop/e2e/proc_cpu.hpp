#pragma once
// What the window tests and benchmarks read of processes from /proc: those under the application
// (the web process, WebKit's other helpers, the agent CLIs it started), the tmux server of a
// test's own HOME, and their CPU time, split by part and by thread; and the bare pseudo-terminal
// the terminal benchmarks compare with.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "tolva-desktop/e2e/harness.hpp"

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

// Everything of a test's world that takes part, in CPU seconds so far: the application with what it
// reaped, its web process, the other processes under it (WebKit's network process, the tmux
// clients) and the tmux server with its panes. Beside the totals, the threads of the application
// and of the web process by name, which tell where each spends.
struct Cpu {
  double app = 0;
  double reaped = 0;  // of `app`, the children it has waited for (git, tmux commands)
  double web = 0;
  double under = 0;  // under the application, the web process not counted
  double tmux = 0;
  std::map<std::string, double> app_threads, web_threads;
};

inline std::string read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A process's threads' CPU seconds by name, a trailing number dropped (one "llvmpipe" for all
// the pool's), the first thread as "main" and unnamed ones as "other".
inline std::map<std::string, double> thread_cpu(int pid) {
  std::map<std::string, double> out;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  const std::string process_name =
      read_line(std::filesystem::path("/proc") / std::to_string(pid) / "comm");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string tid = entry.path().filename().string();
    std::string name = read_line(entry.path() / "comm");
    if (tid == std::to_string(pid)) {
      name = "main";
    } else if (name == process_name) {
      name = "other";
    } else {
      while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) ||
                               name.back() == '-' || name.back() == '#')) {
        name.pop_back();
      }
    }
    const std::string stat = read_line(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    out[name] += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return out;
}

inline Cpu world_cpu(int app, const std::filesystem::path& home) {
  if (app == 0) throw base::Error("the application is not running");
  Cpu cpu;
  cpu.app = cpu_seconds(app, true);
  cpu.reaped = cpu.app - cpu_seconds(app);
  cpu.under = tree_cpu_seconds(app) - cpu.app;
  cpu.app_threads = thread_cpu(app);
  for (int pid : descendants(app)) {
    if (read_line(std::filesystem::path("/proc") / std::to_string(pid) / "comm") !=
        "WebKitWebProces")
      continue;
    cpu.web += tree_cpu_seconds(pid);
    for (const auto& [name, seconds] : thread_cpu(pid)) cpu.web_threads[name] += seconds;
  }
  cpu.under -= cpu.web;
  for (int server : tmux_servers(home)) cpu.tmux += tree_cpu_seconds(server);
  return cpu;
}

inline Cpu world_cpu(const World& world) { return world_cpu(world.app_process(), world.home); }

// What the threads of one process spent between two readings, by name, most first: "name 1.23"
// for those that spent a tenth of a second or more. Threads that ended meanwhile (WebKit's
// memory scavenger comes and goes) are no longer listed: what the process spent beyond the
// listed threads is theirs, under `rest`.
inline std::string threads_spent(const std::map<std::string, double>& before,
                                 const std::map<std::string, double>& after, double process_spent,
                                 const std::string& rest) {
  std::vector<std::pair<double, std::string>> spent;
  double listed = 0;
  for (const auto& [name, seconds] : after) {
    auto it = before.find(name);
    const double d = seconds - (it == before.end() ? 0 : it->second);
    listed += d;
    if (d >= 0.1) spent.emplace_back(d, name);
  }
  if (process_spent - listed >= 0.1) spent.emplace_back(process_spent - listed, rest);
  std::sort(spent.rbegin(), spent.rend());
  std::string out;
  for (const auto& [seconds, name] : spent) {
    out += fmt::format("{}{} {:.2f}", out.empty() ? "" : ", ", name, seconds);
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
