// The child guard: a process killed with SIGKILL takes what it started with it, in whatever
// process group, and leaves daemons alone.
#include "base/src/process_guard.hpp"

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

}  // namespace
