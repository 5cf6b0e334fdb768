// The child guard: a process killed with SIGKILL takes what it started with it, in whatever
// process group, and leaves daemons alone.
#include "base/src/process_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Running: neither gone nor a zombie waiting to be reaped.
bool running(pid_t pid) {
  for (const base::ProcessInfo& p : base::list_processes()) {
    if (p.pid == pid) return p.state != 'Z';
  }
  return false;
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

bool wait_for(auto pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

// A folder of the test's own for the files the children write.
class ChildGuard : public ::testing::Test {
 protected:
  ChildGuard() {
    char name[] = "/tmp/tolva-guard-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~ChildGuard() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& home() const { return dir_; }
  fs::path dir_;
};

TEST_F(ChildGuard, AKilledProcessTakesEveryChildAndWhatTheyStartedButNoDaemon) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a child that starts processes, which ThreadSanitizer cannot run";
#endif
  const fs::path ours = home() / "ours";
  const fs::path daemon = home() / "daemon";
  const fs::path guard = home() / "guard";
  const std::string o = ours.string();
  // A child in a session of its own (as checks and agents are): a job it moved to a process
  // group of its own, a process left behind by a subshell that ended, and a plain job. A child
  // in our own group with a job of its own. And a daemon: a process that made a session of its
  // own from a child that has ended, as tmux's server does.
  const std::string grouped = "set -m; sleep 301 & echo $! >> " + o + "; (sleep 302 & echo $! >> " +
                              o + "); sleep 303 & echo $! >> " + o + "; echo $$ >> " + o + "; wait";
  const std::string plain = "sleep 304 & echo $! >> " + o + "; echo $$ >> " + o + "; wait";
  // A child in a session of its own that has ended (and was reaped), leaving a job behind.
  const std::string ended = "set -m; sleep 306 & echo $! >> " + o;
  const std::string daemonize =
      "(setsid sh -c 'echo $$ >> " + daemon.string() + "; exec sleep 305' &)";

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    if (!base::guard_children()) ::_exit(2);
    std::ofstream(guard) << base::child_guard_pid() << "\n";
    auto* a = new base::Process(base::Process::spawn(
        {.argv = {"bash", "-c", grouped}, .out = base::Stdio::Null, .new_process_group = true}));
    auto* b = new base::Process(base::Process::spawn({.argv = {"sh", "-c", plain}}));
    base::Process c = base::Process::spawn({.argv = {"sh", "-c", daemonize}});
    c.wait();
    base::Process d = base::Process::spawn(
        {.argv = {"bash", "-c", ended}, .out = base::Stdio::Null, .new_process_group = true});
    d.wait();
    (void)a;
    (void)b;
    while (true) ::pause();
  }

  ASSERT_TRUE(wait_for([&] { return read_pids(ours).size() == 7 && fs::exists(daemon); }, 10s))
      << "the children did not start";
  ASSERT_TRUE(wait_for([&] { return !read_pids(daemon).empty(); }, 5s));
  const std::vector<pid_t> children = read_pids(ours);
  const pid_t daemon_pid = read_pids(daemon).front();
  const pid_t guard_pid = read_pids(guard).front();
  for (pid_t pid : children) EXPECT_TRUE(running(pid)) << pid;
  EXPECT_TRUE(running(guard_pid));

  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  for (pid_t pid : children) {
    EXPECT_TRUE(wait_for([&] { return !running(pid); }, 3s)) << "child " << pid << " outlived it";
  }
  EXPECT_TRUE(wait_for([&] { return !running(guard_pid); }, 3s)) << "the guard stayed";
  EXPECT_TRUE(running(daemon_pid)) << "the daemon was killed";

  for (pid_t pid : children) ::kill(pid, SIGKILL);
  ::kill(daemon_pid, SIGKILL);
}

// Children that ended are forgotten; the guard stays quiet while its process lives.
TEST_F(ChildGuard, ReapedChildrenAreForgottenAndTheGuardStaysWhileItsProcessLives) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a child that starts processes, which ThreadSanitizer cannot run";
#endif
  const fs::path done = home() / "done";
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    if (!base::guard_children()) ::_exit(2);
    for (int i = 0; i < 200; ++i) base::run({.argv = {"true"}});
    base::run({.argv = {"true"}}, {.timeout = 10s});
    std::ofstream(done) << base::child_guard_pid() << "\n";
    while (true) ::pause();
  }
  ASSERT_TRUE(wait_for([&] { return !read_pids(done).empty(); }, 20s));
  const pid_t guard_pid = read_pids(done).front();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(guard_pid));
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return !running(guard_pid); }, 3s));
}

// A daemon that leaves its session (`setsid -f`) from a contained child: it ends once the child
// has ended and been reaped; and, from a process killed with SIGKILL after its guard was killed
// and replaced, with that process.
TEST_F(ChildGuard, WhatAContainedChildLeavesEndsWithItAndWithItsProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a child that starts processes, which ThreadSanitizer cannot run";
#endif
  // The daemon notes its pid and then writes on; the child ends once the pid is there.
  auto leaves_a_daemon = [](const fs::path& pid_file, const fs::path& log) {
    const std::string p = pid_file.string();
    return "setsid -f sh -c 'echo $$ > " + p + ".tmp; mv " + p + ".tmp " + p +
           "; while :; do echo x >> " + log.string() + "; sleep 0.05; done'; while [ ! -s " + p +
           " ]; do sleep 0.01; done";
  };

  const fs::path first = home() / "first";
  base::Output out = base::run({.argv = {"sh", "-c", leaves_a_daemon(first, home() / "log1")},
                                .err = base::Stdio::Pipe,
                                .contain = true});
  ASSERT_TRUE(out.status.success()) << out.err;
  const pid_t daemon = read_pids(first).front();
  EXPECT_TRUE(wait_for([&] { return !running(daemon); }, 5s)) << "the daemon outlived its child";

  const fs::path second = home() / "second";
  const fs::path guards = home() / "guards";
  const fs::path log = home() / "stderr";
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    if (!base::guard_children()) ::_exit(2);
    auto* child = new base::Process(base::Process::spawn(
        {.argv = {"sh", "-c", leaves_a_daemon(second, home() / "log2") + "; exec sleep 300"},
         .contain = true}));
    (void)child;
    // Notes every guard it has, the first and each one started after another ended.
    for (pid_t noted = -1;; std::this_thread::sleep_for(10ms)) {
      pid_t now = base::child_guard_pid();
      if (now != noted) std::ofstream(guards, std::ios::app) << now << "\n";
      noted = now;
    }
  }
  ASSERT_TRUE(
      wait_for([&] { return !read_pids(second).empty() && !read_pids(guards).empty(); }, 10s));
  const pid_t second_daemon = read_pids(second).front();
  const pid_t old_guard = read_pids(guards).front();
  ::kill(old_guard, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return read_pids(guards).size() == 2; }, 10s)) << "no new guard";
  const pid_t new_guard = read_pids(guards).back();
  EXPECT_TRUE(running(new_guard));
  EXPECT_TRUE(running(second_daemon));

  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return !running(second_daemon); }, 5s))
      << "the daemon outlived its process";
  EXPECT_TRUE(wait_for([&] { return !running(new_guard); }, 5s));
  std::string said;
  std::getline(std::ifstream(log), said, '\0');
  EXPECT_EQ(said.find("the child guard ended (signal: 9 (SIGKILL)); another guards the children "
                      "now"),
            said.rfind("the child guard ended"))
      << said;
  EXPECT_NE(said.find("another guards the children now"), std::string::npos) << said;
  ::kill(daemon, SIGKILL);
  ::kill(second_daemon, SIGKILL);
}

}  // namespace
