#include "tembrik/src/internal/transport.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include "base/src/files.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "base/src/unicode.hpp"
#include "tembrik/src/version.hpp"

namespace tembrik::internal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kDefaultMaxBufferSize = 10485760;
constexpr int kPipeSize = 1 << 20;
// Standard error lines longer than this are skipped rather than held.
constexpr size_t kMaxStderrLine = 1 << 20;
// Once the CLI is gone: how long the rest of its standard error may take to arrive.
constexpr auto kStderrDrain = std::chrono::seconds(1);
// After the deadline of a bounded close: how long a terminated CLI gets before it is killed.
constexpr auto kTerminateGrace = std::chrono::milliseconds(250);
// Once the CLI has exited: how long what is left of its process group gets to end on SIGTERM.
constexpr auto kGroupGrace = std::chrono::milliseconds(500);
// How much of the CLI's standard error the exit report keeps: the last lines, each cut short.
constexpr size_t kStderrTailLines = 20;
constexpr size_t kStderrTailLineBytes = 2000;

// Whether a live process other than `pgid` itself belongs to the process group `pgid`. Zombies
// do not count: they are gone but for their exit status. Each process's group is asked of the
// kernel, and only a member's stat file is read: reading every process's costs milliseconds on a
// busy machine, twice for each review.
bool group_has_others(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0' || pid == pgid) continue;
    if (::getpgid(static_cast<pid_t>(pid)) != pgid) continue;
    std::optional<std::string> stat;
    try {
      stat = base::read_file_if_exists(entry.path() / "stat");
    } catch (const base::Error&) {
      continue;
    }
    // "pid (name) state ...": the name may hold blanks and parentheses.
    const size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    if ((*stat)[close + 2] != 'Z') return true;
  }
  return false;
}

std::string display_path(const fs::path& p) { return base::lossy_utf8(p.native()); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool succeeds(std::vector<std::string> argv, std::string* out = nullptr) {
  try {
    auto result =
        base::run({.argv = std::move(argv), .out = base::Stdio::Pipe, .err = base::Stdio::Null});
    if (out) *out = std::move(result.out);
    return result.status.success();
  } catch (const base::Error&) {
    return false;
  }
}

void make_pipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  base::Pipe pipe;
  if (!base::make_pipe(pipe)) {
    throw ClaudeError::io(std::error_code(errno, std::system_category()));
  }
  read_end = std::move(pipe.read);
  write_end = std::move(pipe.write);
}

void signal_fd(int fd) {
  if (fd < 0) return;
  while (::write(fd, "x", 1) < 0 && errno == EINTR) {
  }
}

// Trims white space at both ends: ASCII quickly, the rest of Unicode's White_Space only when a
// non-ASCII byte stands at an end.
std::string_view trim_line(std::string_view s) {
  auto ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool needs_unicode_trim(std::string_view s) {
  return !s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                        static_cast<unsigned char>(s.back()) >= 0x80);
}

}  // namespace

// The child's standard output behind its reader. One stream holds `mu` for its whole life.
struct SubprocessTransport::Output {
  std::mutex mu;
  base::UniqueFd fd;
  std::optional<base::LineReader> reader;
  base::UniqueFd wake_read;  // the read end of the transport's wake pipe, the readers' cancel
};

struct SubprocessTransport::StderrTail {
  std::mutex mu;
  std::deque<std::string> lines;

  void add(std::string line) {
    if (line.size() > kStderrTailLineBytes) {
      line = std::string(base::take_bytes(line, kStderrTailLineBytes)) + "...";
    }
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    if (lines.size() > kStderrTailLines) lines.pop_front();
  }
  std::vector<std::string> last() {
    std::lock_guard lock(mu);
    return {lines.begin(), lines.end()};
  }
};

// The CLI's exit is waited for without reaping it: until it is reaped its pid, and so the id of
// its process group, cannot go to another process, so signalling the group is safe. Whoever
// reaps sets `reaped` first, under `mu`, which the watcher holds while it signals.
struct SubprocessTransport::ExitWatch {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  std::optional<base::ExitStatus> reaped_status;
  // The CLI has exited and the rest of its group was stopped; it may be reaped now.
  base::OneShot<bool> exited;

  // Signals what is left of the group; false when nothing is left or the CLI was reaped.
  bool signal_rest(int sig) {
    std::lock_guard lock(mu);
    if (reaped || !group_has_others(pid)) return false;
    ::kill(-pid, sig);
    return true;
  }
};

namespace {

void watch_exit(std::shared_ptr<SubprocessTransport::ExitWatch> watch,
                std::shared_ptr<base::OneShot<bool>> stderr_done,
                std::shared_ptr<SubprocessTransport::StderrTail> tail,
                std::shared_ptr<base::OneShot<CliExit>> report) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, watch->pid, &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  base::ExitStatus status;
  if (r == 0) {
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    // Hooks and MCP servers the CLI started would otherwise run on with nobody to talk to.
    if (watch->signal_rest(SIGTERM)) {
      auto until = std::chrono::steady_clock::now() + kGroupGrace;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(watch->mu);
        if (watch->reaped || !group_has_others(watch->pid)) break;
      }
      watch->signal_rest(SIGKILL);
    }
  }
  watch->exited.set(true);
  {
    std::lock_guard lock(watch->mu);
    if (r != 0 && watch->reaped_status) status = *watch->reaped_status;
  }
  // The last lines may still be on their way through the pipe.
  if (stderr_done) stderr_done->wait_for(kStderrDrain);
  report->set(CliExit{status, tail->last()});
}

class LineStream : public TransportStream {
 public:
  LineStream(std::shared_ptr<SubprocessTransport::Output> output, size_t limit)
      : output_(std::move(output)), limit_(limit) {}

  std::optional<TransportItem> next() override {
    if (done_) return std::nullopt;
    if (!lock_.owns_lock()) {
      lock_ = std::unique_lock(output_->mu);
      if (!output_->reader) return finish();
    }
    std::string line;
    while (true) {
      switch (output_->reader->next(line)) {
        case base::LineReader::Status::Eof:
          return finish();
        case base::LineReader::Status::TooLong:
          done_ = true;
          lock_ = {};
          return std::unexpected(ClaudeError::transport(
              fmt::format("Buffer size exceeded maximum of {} bytes", limit_)));
        case base::LineReader::Status::Line:
          break;
      }
      if (!base::is_valid_utf8(line)) {
        done_ = true;
        lock_ = {};
        return std::unexpected(
            ClaudeError::transport("Failed to read line: stream did not contain valid UTF-8"));
      }
      std::string_view text = trim_line(line);
      std::string unicode_trimmed;
      if (needs_unicode_trim(text)) {
        unicode_trimmed = base::trim(text);
        text = unicode_trimmed;
      }
      if (text.empty()) continue;
      // Copying or freeing a tree that deep would run out of stack; it is one bad line.
      if (base::nests_deeper_than(text)) {
        return std::unexpected(ClaudeError::json_decode(
            fmt::format("Failed to parse JSON: nesting deeper than {} levels", base::kMaxJsonDepth),
            std::string(text)));
      }
      try {
        return json::parse(text);
      } catch (const json::exception& e) {
        return std::unexpected(ClaudeError::json_decode(
            fmt::format("Failed to parse JSON: {}", e.what()), std::string(text)));
      }
    }
  }

 private:
  std::optional<TransportItem> finish() {
    done_ = true;
    lock_ = {};
    return std::nullopt;
  }

  std::shared_ptr<SubprocessTransport::Output> output_;
  size_t limit_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
};

}  // namespace

SubprocessTransport::SubprocessTransport(QueryPrompt prompt,
                                         types::config::ClaudeAgentOptions options)
    : prompt_(std::move(prompt)), options_(std::move(options)) {
  if (options_.cwd) {
    std::error_code ec;
    auto status = fs::status(*options_.cwd, ec);
    if (ec || !fs::exists(status)) {
      throw ClaudeError::invalid_config(fmt::format(
          "Working directory does not exist: {}. Please ensure the directory exists before "
          "connecting.",
          display_path(*options_.cwd)));
    }
    if (!fs::is_directory(status)) {
      throw ClaudeError::invalid_config(fmt::format("Working directory path is not a directory: {}",
                                                    display_path(*options_.cwd)));
    }
  }
  cli_path_ = options_.cli_path ? *options_.cli_path : find_cli();
  if (options_.cwd) {
    cwd_ = options_.cwd;
  } else {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) cwd_ = here;
  }
  max_buffer_size_ = options_.max_buffer_size.value_or(kDefaultMaxBufferSize);
  stdout_ = std::make_shared<Output>();
  make_pipe(stdout_->wake_read, wake_write_);
  wake_read_ = stdout_->wake_read.get();
  make_pipe(abort_read_, abort_write_);
}

SubprocessTransport::~SubprocessTransport() {
  shutdown();
  if (exit_thread_.joinable()) exit_thread_.join();
  if (stderr_thread_.joinable()) {
    if (!stderr_done_->wait_for(kStderrDrain)) signal_fd(stderr_cancel_write_.get());
    stderr_thread_.join();
  }
  stderr_cancel_read_.reset();
  stderr_cancel_write_.reset();
  stdin_fd_.reset();
  wake_write_.reset();
  abort_read_.reset();
  abort_write_.reset();
}

fs::path SubprocessTransport::find_cli() {
  if (succeeds({"claude", "--version"})) return "claude";
  std::string which;
  if (succeeds({"which", "claude"}, &which)) {
    fs::path found = base::trim(base::lossy_utf8(which));
    if (!found.empty() && is_file(found)) return found;
  }
  std::vector<fs::path> candidates = {"/usr/local/bin/claude", "/opt/homebrew/bin/claude",
                                      "/usr/bin/claude"};
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (home) {
    candidates.push_back(fs::path(home) / ".local/bin/claude");
    candidates.push_back(fs::path(home) / "bin/claude");
  }
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
  if (const char* env = std::getenv("CLAUDE_CLI_PATH"); env && is_file(env)) return env;
  throw ClaudeError::cli_not_found(
      "Claude Code CLI not found. Please ensure 'claude' is in your PATH or set CLAUDE_CLI_PATH "
      "environment variable.");
}

void SubprocessTransport::check_version() const {
  base::Output out;
  try {
    out = base::run({.argv = {cli_path_.string(), "--version"},
                     .out = base::Stdio::Pipe,
                     .err = base::Stdio::Pipe});
  } catch (const base::Error& e) {
    throw ClaudeError::connection(fmt::format("Failed to get Claude version: {}", e.what()));
  }
  std::string text = base::lossy_utf8(out.out);
  std::string_view first = text;
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  size_t begin = 0;
  while (begin < first.size() && std::isspace(static_cast<unsigned char>(first[begin]))) ++begin;
  size_t end = begin;
  while (end < first.size() && !std::isspace(static_cast<unsigned char>(first[end]))) ++end;
  std::string word = base::trim(first.substr(begin, end - begin));
  auto version = parse_version(word);
  if (!version || *version < MIN_CLI_VERSION) {
    base::logger().warn(
        "Claude Code CLI ({}) version {} is below minimum required version {}. Some features may "
        "not work correctly.",
        display_path(cli_path_), word, MIN_CLI_VERSION_TEXT);
  }
}

base::Process SubprocessTransport::spawn_cli() {
  base::ProcessSpec spec;
  spec.argv.push_back(cli_path_.string());
  for (auto& arg : build_command()) spec.argv.push_back(std::move(arg));
  spec.cwd = cwd_;
  for (const auto& [k, v] : options_.env) spec.env[k] = v;
  spec.env["CLAUDE_CODE_ENTRYPOINT"] = "sdk-rs";
  spec.env["CLAUDE_AGENT_SDK_VERSION"] = "0.6.4";
  if (options_.enable_file_checkpointing) {
    spec.env["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"] = "true";
  }
  spec.in = base::Stdio::Pipe;
  spec.out = base::Stdio::Pipe;
  // Always read, so that a CLI that refuses to start can be told why.
  spec.err = base::Stdio::Pipe;
  spec.new_process_group = true;
  // What the agent starts (a dev server, a watcher) ends with the run.
  spec.contain = true;
  std::optional<base::Process> child;
  try {
    child = base::Process::spawn(spec);
  } catch (const base::Error& e) {
    throw ClaudeError::process({fmt::format("Failed to spawn Claude CLI process: {}", e.what()),
                                std::nullopt, std::nullopt});
  }
  if (child->stdin_fd() < 0) throw ClaudeError::connection("Failed to get stdin");
  if (child->stdout_fd() < 0) throw ClaudeError::connection("Failed to get stdout");
  return std::move(*child);
}

void SubprocessTransport::read_stderr(base::UniqueFd err_fd) {
  make_pipe(stderr_cancel_read_, stderr_cancel_write_);
  stderr_done_ = std::make_shared<base::OneShot<bool>>();
  stderr_tail_ = std::make_shared<StderrTail>();
  stderr_thread_ = std::thread([err_fd = std::move(err_fd), cancel = stderr_cancel_read_.get(),
                                done = stderr_done_, tail = stderr_tail_,
                                callback = options_.stderr_callback]() mutable {
    base::LineReader reader(err_fd.get(), kMaxStderrLine, cancel);
    std::string line;
    while (true) {
      auto status = reader.next(line);
      if (status == base::LineReader::Status::Eof) break;
      if (status == base::LineReader::Status::TooLong) continue;
      std::string text = base::lossy_utf8(line);
      if (callback) {
        try {
          (*callback)(text + "\n");
        } catch (...) {
          // A failing callback loses its line, not the stream.
        }
      }
      tail->add(std::move(text));
    }
    err_fd.reset();
    done->set(true);
  });
}

void SubprocessTransport::take_pipes(base::Process& child) {
  {
    std::lock_guard lock(stdin_mu_);
    // Duplicated so the child handle keeps its own descriptor; ours is non-blocking so a write
    // to a child that stopped reading can be given up.
    stdin_fd_.reset(::fcntl(child.stdin_fd(), F_DUPFD_CLOEXEC, 0));
    ::fcntl(stdin_fd_.get(), F_SETFL, ::fcntl(stdin_fd_.get(), F_GETFL) | O_NONBLOCK);
    child.close_stdin();
  }
  std::lock_guard lock(stdout_->mu);
  stdout_->fd.reset(child.release_stdout());
  // A larger pipe lets the CLI write a burst without waiting for each read (best effort).
  ::fcntl(stdout_->fd.get(), F_SETPIPE_SZ, kPipeSize);
  stdout_->reader.emplace(stdout_->fd.get(), max_buffer_size_ == 0 ? 0 : max_buffer_size_ - 1,
                          wake_read_);
}

void SubprocessTransport::send_prompt() {
  if (const auto* text = std::get_if<TextPrompt>(&prompt_)) {
    write(text->text);
    end_input();
  } else if (const auto* content = std::get_if<ContentPrompt>(&prompt_)) {
    json message = {
        {"message",
         {{"content", types::messages::write_user_content(content->blocks)}, {"role", "user"}}},
        {"type", "user"}};
    write(base::to_compact_json(message));
    end_input();
  }
}

void SubprocessTransport::connect() {
  if (!options_.skip_version_check && !std::getenv("CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK")) {
    check_version();
  }
  std::optional<base::Process> child = spawn_cli();
  read_stderr(base::UniqueFd(child->release_stderr()));
  take_pipes(*child);
  exit_watch_ = std::make_shared<ExitWatch>();
  exit_watch_->pid = child->pid();
  exit_thread_ = std::thread(watch_exit, exit_watch_, stderr_done_, stderr_tail_, exit_report_);
  {
    std::lock_guard lock(process_mu_);
    process_ = std::move(child);
  }
  ready_.store(true);
  send_prompt();
}

void SubprocessTransport::write(std::string_view text) {
  std::lock_guard lock(stdin_mu_);
  if (!stdin_fd_.valid()) throw ClaudeError::transport("stdin not available");
  auto write_all = [&](std::string_view bytes) -> int {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(stdin_fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errno;
      pollfd fds[2] = {{stdin_fd_.get(), POLLOUT, 0}, {abort_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errno;
      if (fds[1].revents != 0) return ECANCELED;
    }
    return 0;
  };
  if (int err = write_all(text)) {
    throw ClaudeError::transport("Failed to write to stdin: " + base::os_error_text(err));
  }
  if (int err = write_all("\n")) {
    throw ClaudeError::transport("Failed to write newline: " + base::os_error_text(err));
  }
}

void SubprocessTransport::end_input() { close_input(); }

void SubprocessTransport::close_input() {
  signal_fd(abort_write_.get());  // a writer stuck on a full pipe gives up and frees the lock
  std::lock_guard lock(stdin_mu_);
  stdin_fd_.reset();
}

std::unique_ptr<TransportStream> SubprocessTransport::read_messages() {
  return std::make_unique<LineStream>(stdout_, max_buffer_size_);
}

void SubprocessTransport::close() { wait_child(std::nullopt); }

void SubprocessTransport::close_until(std::chrono::steady_clock::time_point deadline) {
  wait_child(deadline);
}

void SubprocessTransport::wait_child(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  close_input();
  std::optional<base::Process> child;
  {
    std::lock_guard lock(process_mu_);
    child.swap(process_);
  }
  if (!child) {
    ready_.store(false);
    return;
  }
  // The exit watcher says when the CLI has exited and the rest of its group is stopped; only
  // then is it reaped. Signals sent before that reach the whole group safely.
  auto& exited = exit_watch_->exited;
  bool ended = deadline ? exited.wait_until(*deadline).has_value() : exited.wait().has_value();
  if (!ended) {
    child->kill(SIGTERM);
    ended = exited.wait_for(kTerminateGrace).has_value();
  }
  if (!ended) {
    child->kill(SIGKILL);
    exited.wait();
  }
  std::optional<base::ExitStatus> status;
  {
    std::lock_guard lock(exit_watch_->mu);
    exit_watch_->reaped = true;
    status = child->wait();
    exit_watch_->reaped_status = status;
  }
  if (!status->success()) {
    base::logger().warn(
        "Claude CLI exited with non-zero status (exit code {}). This is often normal.",
        status->code >= 0 ? fmt::format("Some({})", status->code) : std::string("None"));
  }
  ready_.store(false);
}

void SubprocessTransport::shutdown() {
  std::call_once(shutdown_once_, [&] {
    signal_fd(abort_write_.get());
    signal_fd(wake_write_.get());
    std::optional<base::Process> child;
    {
      std::lock_guard lock(process_mu_);
      child.swap(process_);
    }
    if (child) {
      std::lock_guard lock(exit_watch_->mu);
      exit_watch_->reaped = true;
      child->kill(SIGKILL);
      exit_watch_->reaped_status = child->wait();
    }
    // Without a CLI nothing will ever fill the report.
    if (!exit_watch_) exit_report_->close();
    ready_.store(false);
  });
}

}  // namespace tembrik::internal
