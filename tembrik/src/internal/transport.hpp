#pragma once
// The transport to the agent CLI child: its discovery, start, line writes and JSON line reads.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/channel.hpp"
#include "base/src/fd.hpp"
#include "base/src/process.hpp"
#include "tembrik/src/errors.hpp"
#include "tembrik/src/internal/command_line.hpp"
#include "tembrik/src/types/config.hpp"

namespace tembrik::internal {

// One item of a transport's output: a JSON value, or why a line could not become one.
using TransportItem = std::expected<nlohmann::json, ClaudeError>;

// A pull stream over a transport's output; next() gives none at its end.
class TransportStream {
 public:
  virtual ~TransportStream() = default;
  virtual std::optional<TransportItem> next() = 0;
};

// How the CLI ended: its exit status and the last lines it wrote to standard error.
struct CliExit {
  base::ExitStatus status;
  std::vector<std::string> stderr_tail;
};

// How the client talks to the CLI child. Operations fail by throwing ClaudeError.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void connect() = 0;
  // Writes one line (the text and a line feed); concurrent writers never interleave.
  virtual void write(std::string_view text) = 0;
  virtual std::unique_ptr<TransportStream> read_messages() = 0;
  // Closes the input and waits for the child, however long it takes.
  virtual void close() = 0;
  virtual bool is_ready() const = 0;
  virtual void end_input() = 0;

  // Closes the input and waits for the child until `deadline`; a child still running then is
  // ended with its whole process group and reaped.
  virtual void close_until(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the child if it is still held, and wakes every read and write that waits on it. After
  // this no call blocks on the child any more. Safe to call more than once and from any thread.
  virtual void shutdown() = 0;

  // Set once the CLI has exited and what was left of its process group is stopped; closed
  // without a value when no CLI was ever started. Null for a transport that cannot tell.
  virtual std::shared_ptr<base::OneShot<CliExit>> exit_report() const { return nullptr; }
};

// The agent CLI started as a child process with its argument list and environment, speaking
// newline-delimited JSON over its standard input and output. Standard error is read line by line
// on a thread of the transport's own: each line goes to the options' callback when there is one,
// and the last lines are kept for the exit report. Once the CLI exits, whatever is left of its
// process group (hooks, MCP servers it started) is stopped: SIGTERM, then SIGKILL after a grace.
// Lines nested deeper than base::kMaxJsonDepth are reported as unreadable (JsonDecode) and
// skipped.
// Writes never wait on a child that has stopped reading once the input is ended or the transport
// shut down; reads stop when the child's output ends or the transport is shut down. The
// destructor shuts down, so no child or thread outlives the transport.
class SubprocessTransport : public Transport {
 public:
  // Checks the working folder and finds the CLI; throws InvalidConfig or CliNotFound.
  SubprocessTransport(QueryPrompt prompt, types::config::ClaudeAgentOptions options);
  ~SubprocessTransport() override;
  SubprocessTransport(const SubprocessTransport&) = delete;
  SubprocessTransport& operator=(const SubprocessTransport&) = delete;

  void connect() override;
  void write(std::string_view text) override;
  std::unique_ptr<TransportStream> read_messages() override;
  void close() override;
  bool is_ready() const override { return ready_.load(); }
  void end_input() override;
  void close_until(std::chrono::steady_clock::time_point deadline) override;
  void shutdown() override;
  std::shared_ptr<base::OneShot<CliExit>> exit_report() const override { return exit_report_; }

  std::vector<std::string> build_command() const {
    return internal::build_command(options_, prompt_);
  }
  const std::filesystem::path& cli_path() const { return cli_path_; }
  size_t max_buffer_size() const { return max_buffer_size_; }

  // Where the CLI is, in the order: `claude --version` on PATH, `which claude`, the usual install
  // folders, CLAUDE_CLI_PATH. Throws CliNotFound.
  static std::filesystem::path find_cli();

  struct Output;     // the stdout holder, shared with the streams
  struct ExitWatch;  // what the exit watcher and the reapers share
  struct StderrTail;

 private:
  void check_version() const;
  // The steps of connect(): the CLI started with its pipes, its standard error read on a thread
  // of its own, its input and output taken over, and the prompt sent when it is one message.
  base::Process spawn_cli();
  void read_stderr(base::UniqueFd err_fd);
  void take_pipes(base::Process& child);
  void send_prompt();
  void close_input();
  void wait_child(std::optional<std::chrono::steady_clock::time_point> deadline);

  QueryPrompt prompt_;
  types::config::ClaudeAgentOptions options_;
  std::filesystem::path cli_path_;
  std::optional<std::filesystem::path> cwd_;
  size_t max_buffer_size_;

  std::mutex stdin_mu_;  // held for one whole line
  base::UniqueFd stdin_fd_;
  std::shared_ptr<Output> stdout_;
  std::mutex process_mu_;  // only held to put in or take out the child
  std::optional<base::Process> process_;
  std::atomic<bool> ready_{false};

  // Readable once the transport shuts down: wakes blocked reads of both output pipes. The read
  // end belongs to the output holder, which streams may keep a little longer than the transport.
  int wake_read_ = -1;
  base::UniqueFd wake_write_;
  // Readable once the input is being ended: wakes a write blocked on a full pipe.
  base::UniqueFd abort_read_;
  base::UniqueFd abort_write_;
  std::once_flag shutdown_once_;
  std::thread stderr_thread_;
  // The standard-error reader drains the pipe to its end by itself; this wakes it only when a
  // descendant of the CLI keeps the pipe open after the CLI is gone.
  base::UniqueFd stderr_cancel_read_;
  base::UniqueFd stderr_cancel_write_;
  std::shared_ptr<base::OneShot<bool>> stderr_done_;
  std::shared_ptr<StderrTail> stderr_tail_;
  // Waits for the CLI's exit without reaping it (so its process group id stays its own), then
  // stops the rest of the group and fills the exit report.
  std::shared_ptr<ExitWatch> exit_watch_;
  std::thread exit_thread_;
  std::shared_ptr<base::OneShot<CliExit>> exit_report_ = std::make_shared<base::OneShot<CliExit>>();
};

}  // namespace tembrik::internal
