#pragma once
// base::Process: child processes with explicit argument lists, pipes, deadlines and reaping.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/cancel.hpp"
#include "base/src/fd.hpp"

namespace base {

// How a child ended. code is the exit status when it exited, else -1 and signal is set.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool success() const { return code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

enum class Stdio { Null, Pipe, Inherit };

struct ProcessSpec {
  // argv[0] without a "/" is looked up on the child's PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Changes to the inherited environment: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;  // start from an empty environment instead of ours
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The child leads its own session (and so its own process group), so kill() takes its
  // descendants too, and the child guard (process_guard.hpp) all its session.
  bool new_process_group = false;
  // The child leads its own session, and every process it starts, daemons that leave the session
  // included, is killed once it has ended and been reaped, and with this process (the child
  // guard): they carry a mark in their environment (process_guard.hpp).
  bool contain = false;
};

// One child process. Pipes are close-on-exec on our side; the child starts with default signal
// dispositions. The destructor kills a child that is still running (its group, when it has one)
// and reaps it, so no child outlives its Process.
class Process {
 public:
  // Throws base::Error with the system's message, e.g. "No such file or directory (os error 2)".
  static Process spawn(const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Hands the pipe's descriptor to the caller, who then closes it.
  int release_stdout() { return out_.release(); }
  int release_stderr() { return err_.release(); }

  // Writes all bytes to the child's input; false when the child closed it (EPIPE).
  bool write_stdin(std::string_view bytes);
  void close_stdin();

  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // none when the child is still running at the deadline.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Sends `sig` to the child, or when it leads a group to its whole session (the group and what
  // left it). No effect once reaped.
  void kill(int sig = SIGKILL);
  bool reaped() const { return status_.has_value(); }
  // Spawned with ProcessSpec::contain, and what it left not yet killed.
  bool contained() const { return !mark_.empty(); }

 private:
  Process() = default;
  // Kills what a contained child left, once it is reaped.
  void reaped_now();

  pid_t pid_ = -1;
  bool group_ = false;
  std::string mark_;                // a contained child's mark, until what it left is killed
  unsigned long long started_ = 0;  // when the contained child started, in clock ticks
  UniqueFd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// Sends `sig` to the session of every child spawned with new_process_group and not reaped yet:
// how a process that must end now stops the agents and checks it started.
void kill_child_groups(int sig = SIGKILL);

// A process as /proc/<pid>/stat tells it.
struct ProcessInfo {
  pid_t pid = 0;
  char state = 0;  // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long started = 0;  // clock ticks after boot
};

// Every process /proc lists now, zombies included; one that ends while the list is read may be
// left out. With `only`, that one process, when it is there.
std::vector<ProcessInfo> list_processes(pid_t only = 0);

// The result of run().
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool cancelled = false;      // the cancel flag was set; the child was killed
  bool out_truncated = false;  // more than the cap was written; the rest was read and dropped
  bool err_truncated = false;
};

struct RunLimits {
  std::optional<std::chrono::milliseconds> timeout;  // then the child (and its group) is killed
  size_t max_output = SIZE_MAX;                      // cap for each of out and err, while reading
  // Looked at every kCancelPoll or sooner; once another thread sets it, the child and its group
  // are killed and run() returns with `cancelled` set.
  CancelFlag cancel;
};

// Runs the child to its end, feeding `input` when spec.in is Pipe and reading both outputs at
// once so neither pipe can fill up and stall the child. With a time-out or a cancel flag the
// child leads a process group of its own, so what it started is killed with it. Throws
// base::Error when it cannot start.
Output run(ProcessSpec spec, const RunLimits& limits = {}, std::string_view input = {});

// The same for a child the caller started, so a failure to start and a failure while waiting
// can be told apart. The limits kill only the child itself unless it was spawned with
// new_process_group. Throws base::Error with the system's message when waiting fails, after the
// child is killed and reaped.
Output run(Process& child, const RunLimits& limits, std::string_view input = {});

// Reads lines from a descriptor, holding at most `max_line` bytes of one line. A longer line is
// reported as TooLong as soon as it passes the cap; its remaining bytes are skipped. With a
// `cancel_fd`, a read also ends (as Eof) once that descriptor becomes readable, so another thread
// can stop a reader that is waiting on a pipe whose writer never closes it.
class LineReader {
 public:
  enum class Status { Line, TooLong, Eof };
  LineReader(int fd, size_t max_line, int cancel_fd = -1)
      : fd_(fd), cancel_fd_(cancel_fd), max_(max_line) {}
  // The next line without its line feed.
  Status next(std::string& line);

 private:
  bool fill();
  int fd_;
  int cancel_fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
};

}  // namespace base
