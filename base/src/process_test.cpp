// Child processes: time-outs take the whole group, capped lines, no dead-lock on two pipes.
#include "base/src/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/src/error.hpp"

namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, RunCapturesBothOutputsAndTheStatus) {
  base::Output out = base::run({.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
  EXPECT_EQ(out.out, "out");
  EXPECT_EQ(out.err, "err");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.status.describe(), "exit status: 3");
}

TEST(Process, EnvironmentWorkingFolderAndInput) {
  base::ProcessSpec spec{.argv = {"sh", "-c", "echo \"$A|${B-unset}|$(pwd)\"; cat"}};
  spec.cwd = "/tmp";
  spec.env = {{"A", "1"}, {"B", std::nullopt}};
  spec.in = base::Stdio::Pipe;
  ::setenv("B", "present", 1);
  base::Output out = base::run(spec, {}, "fed\n");
  ::unsetenv("B");
  EXPECT_EQ(out.out, "1|unset|/tmp\nfed\n");
}

TEST(Process, MissingProgramIsAnError) {
  try {
    base::Process::spawn({.argv = {"no-such-program-anywhere"}});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(Process, TimeOutKillsTheGrandchildrenToo) {
  // The shell starts a sleeping grandchild and reports its pid, then waits forever.
  base::Output out =
      base::run({.argv = {"sh", "-c", "sleep 300 & echo $!; wait"}}, {.timeout = 300ms});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  pid_t grandchild = std::stoi(out.out);
  // The grandchild was killed with the group; it may take a moment to be reaped by init.
  for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, TimeOutKillsAJobThatLeftTheGroupToo) {
  // Job control gives the background job a process group of its own, in the child's session.
  base::Output out =
      base::run({.argv = {"bash", "-c", "set -m; sleep 300 & echo $!; wait"}}, {.timeout = 300ms});
  EXPECT_TRUE(out.timed_out);
  pid_t job = std::stoi(out.out);
  EXPECT_NE(::getpgid(job), ::getpgid(::getpid()));
  for (int i = 0; i < 200 && alive(job); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(job));
}

TEST(Process, TimeOutHoldsAfterTheChildClosedItsOutputs) {
  // Both pipes reach their end at once, but the child goes on running.
  base::Output out = base::run(
      {.argv = {"sh", "-c", "echo before; exec >/dev/null 2>&1; sleep 300"}}, {.timeout = 300ms});
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.out, "before\n");
}

TEST(Process, ChildThatClosedItsOutputsAndExitsInTimeIsNotTimedOut) {
  base::Output out =
      base::run({.argv = {"sh", "-c", "exec >/dev/null; sleep 0.1; exit 3"}}, {.timeout = 10s});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.status.code, 3);
}

TEST(Process, CancelKillsTheChildFromAnotherThread) {
  // The second case has closed its outputs: only its exit is left to wait for.
  for (const char* script :
       {"echo started; sleep 300", "echo started; exec >/dev/null 2>&1; sleep 300"}) {
    base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel->store(true);
    });
    base::Output out = base::run({.argv = {"sh", "-c", script}}, {.cancel = cancel});
    canceller.join();
    EXPECT_TRUE(out.cancelled) << script;
    EXPECT_FALSE(out.timed_out) << script;
    EXPECT_EQ(out.status.signal, SIGKILL) << script;
  }
}

TEST(Process, FloodOnStderrWhileReadingStdoutDoesNotDeadlock) {
  // 4 MB on stderr before anything on stdout: both pipes must be drained at once.
  base::Output out = base::run({.argv = {"sh", "-c", "head -c 4194304 /dev/zero >&2; echo done"}},
                               {.max_output = 1024});
  EXPECT_EQ(out.out, "done\n");
  EXPECT_EQ(out.err.size(), 1024u);
  EXPECT_TRUE(out.err_truncated);
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    base::Process p = base::Process::spawn({.argv = {"sleep", "300"}, .new_process_group = true});
    pid = p.pid();
    EXPECT_FALSE(p.wait_for(50ms).has_value());
  }
  EXPECT_FALSE(alive(pid));
}

TEST(LineReader, LongLineIsReportedWithoutReadingItWhole) {
  // The child writes a line far longer than the cap and then a short one; the reader must
  // report the long line and deliver the next, holding at most the cap plus one read.
  base::Process p = base::Process::spawn(
      {.argv = {
           "sh", "-c",
           R"(printf 'ok\n'; head -c 3000000 /dev/zero | tr '\0' x; printf '\nafter\nlast')"}});
  base::LineReader reader(p.stdout_fd(), 1000);
  std::string line;
  ASSERT_EQ(reader.next(line), base::LineReader::Status::Line);
  EXPECT_EQ(line, "ok");
  EXPECT_EQ(reader.next(line), base::LineReader::Status::TooLong);
  ASSERT_EQ(reader.next(line), base::LineReader::Status::Line);
  EXPECT_EQ(line, "after");
  ASSERT_EQ(reader.next(line), base::LineReader::Status::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.next(line), base::LineReader::Status::Eof);
  p.wait();
}

TEST(LineReader, CancelEndsAWaitingRead) {
  // The child keeps its output open and silent; only the cancel descriptor can end the read.
  base::Process p = base::Process::spawn(
      {.argv = {"sh", "-c", "printf 'one\\n'; exec sleep 300"}, .new_process_group = true});
  base::Pipe cancel;
  ASSERT_TRUE(base::make_pipe(cancel));
  base::LineReader reader(p.stdout_fd(), 100, cancel.read.get());
  std::string line;
  ASSERT_EQ(reader.next(line), base::LineReader::Status::Line);
  EXPECT_EQ(line, "one");
  std::thread canceller([&] { ASSERT_EQ(::write(cancel.write.get(), "x", 1), 1); });
  EXPECT_EQ(reader.next(line), base::LineReader::Status::Eof);
  canceller.join();
}

TEST(LineReader, LineOfExactlyTheCapPasses) {
  base::Process p =
      base::Process::spawn({.argv = {"sh", "-c", R"(head -c 5000 /dev/zero | tr '\0' y; echo)"}});
  base::LineReader reader(p.stdout_fd(), 5000);
  std::string line;
  ASSERT_EQ(reader.next(line), base::LineReader::Status::Line);
  EXPECT_EQ(line.size(), 5000u);
  EXPECT_EQ(reader.next(line), base::LineReader::Status::Eof);
}

}  // namespace
