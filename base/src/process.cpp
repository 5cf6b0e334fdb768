#include "base/src/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process_guard.hpp"

extern char** environ;

namespace base {

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The children that lead a process group of their own and are not reaped yet, for
// kill_child_groups. A leader is listed from its spawn until it is reaped, and reaping takes the
// same lock, so a listed id always still names a group of ours. Never destroyed: children may
// still be reaped while the process exits.
struct GroupList {
  std::mutex mu;
  std::set<pid_t> leaders;
};
GroupList& group_list() {
  static GroupList* list = new GroupList;
  return *list;
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

std::string find_on_path(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Signals the groups the leaders lead and every other process of their sessions: a job moved to a
// group of its own, or left behind by a shell that ended, still holds the child's pipes or work.
// An unreaped leader's id names no other session.
void signal_sessions(const std::set<pid_t>& leaders, int sig) {
  if (leaders.empty()) return;
  for (pid_t leader : leaders) ::kill(-leader, sig);
  for (const ProcessInfo& p : list_processes()) {
    if (p.state != 'Z' && p.pid != p.session && leaders.contains(p.session)) ::kill(p.pid, sig);
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* abbrev = sigabbrev_np(signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev)
                  : fmt::format("signal: {}", signal);
  }
  return fmt::format("exit status: {}", code);
}

namespace {

// The child's environment: ours unless the spec clears it, with the spec's changes and a contained
// child's `mark`.
std::map<std::string, std::string> child_env(const ProcessSpec& spec, const std::string& mark) {
  std::map<std::string, std::string> env;
  if (!spec.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : spec.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  if (!mark.empty()) {
    size_t eq = mark.find('=');
    env[mark.substr(0, eq)] = mark.substr(eq + 1);
  }
  return env;
}

// The null-terminated list of pointers into `strings` that posix_spawn takes; valid while they
// are.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child's standard streams (its ends of the pipes, or /dev/null) and working folder.
void add_file_actions(posix_spawn_file_actions_t& actions, const ProcessSpec& spec,
                      const Pipe& in_pipe, const Pipe& out_pipe, const Pipe& err_pipe) {
  auto wire = [&](Stdio mode, int child_fd, int pipe_end) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, pipe_end, child_fd);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null",
                                       child_fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  };
  wire(spec.in, 0, in_pipe.read.get());
  wire(spec.out, 1, out_pipe.write.get());
  wire(spec.err, 2, err_pipe.write.get());
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());
}

// SIGPIPE back to its default and no signal blocked in the child.
void set_spawn_attributes(posix_spawnattr_t& attr, bool group) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  // A session of its own: what the child starts stays in it even in a process group of its own,
  // so the guard finds it when this process dies.
  if (group) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
}

}  // namespace

Process Process::spawn(const ProcessSpec& spec) {
  ignore_sigpipe_once();
  if (spec.argv.empty()) throw Error("empty command line");

  std::string mark;
  if (spec.contain) {
    static std::atomic<unsigned> serial{0};
    mark = containment_mark(++serial);
  }
  const bool group = spec.new_process_group || spec.contain;
  const std::map<std::string, std::string> env = child_env(spec, mark);
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp = c_strings(env_strings);

  auto path_it = env.find("PATH");
  std::string program =
      find_on_path(spec.argv[0], path_it != env.end() ? path_it->second : "/usr/bin:/bin");
  if (program.empty()) throw Error(os_error_text(ENOENT));

  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv = c_strings(args);

  Pipe in_pipe, out_pipe, err_pipe;
  if ((spec.in == Stdio::Pipe && !make_pipe(in_pipe)) ||
      (spec.out == Stdio::Pipe && !make_pipe(out_pipe)) ||
      (spec.err == Stdio::Pipe && !make_pipe(err_pipe))) {
    throw Error(os_error_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_file_actions(actions, spec, in_pipe, out_pipe, err_pipe);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  set_spawn_attributes(attr, group);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error(os_error_text(rc));

  guard::started(pid, group);
  Process p;
  p.pid_ = pid;
  p.group_ = group;
  p.mark_ = std::move(mark);
  if (!p.mark_.empty()) {
    // What it starts starts no sooner; older processes need not be looked at.
    for (const ProcessInfo& info : list_processes(pid)) p.started_ = info.started;
  }
  if (p.group_) {
    std::lock_guard lock(group_list().mu);
    group_list().leaders.insert(pid);
  }
  // The child's ends close with the pipes; ours stay with the process.
  p.in_ = std::move(in_pipe.write);
  p.out_ = std::move(out_pipe.read);
  p.err_ = std::move(err_pipe.read);
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      group_(o.group_),
      mark_(std::move(o.mark_)),
      started_(o.started_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(o.status_) {
  o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

Process::~Process() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    wait();
  }
}

bool Process::write_stdin(std::string_view bytes) {
  if (!in_.valid()) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Process::close_stdin() { in_.reset(); }

std::optional<ExitStatus> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  std::unique_lock<std::mutex> listed;
  if (group_) listed = std::unique_lock(group_list().mu);
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode(raw);
    if (group_) group_list().leaders.erase(pid_);
    guard::reaped(pid_);
    if (listed) listed.unlock();
    reaped_now();
  }
  return status_;
}

ExitStatus Process::wait() {
  if (status_) return *status_;
  if (group_) {
    // Waits for the exit without reaping, so the group stays ours until it leaves the list.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  std::unique_lock<std::mutex> listed;
  if (group_) listed = std::unique_lock(group_list().mu);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      status_ = ExitStatus{};
      break;
    }
  }
  if (!status_) status_ = decode(raw);
  if (group_) group_list().leaders.erase(pid_);
  guard::reaped(pid_);
  if (listed) listed.unlock();
  reaped_now();
  return *status_;
}

void Process::reaped_now() {
  if (mark_.empty()) return;
  end_marked(mark_, started_);
  mark_.clear();
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  if (auto s = try_wait()) return s;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd.valid()) {
      pollfd pfd{pidfd.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    if (auto s = try_wait()) return s;
  }
  return try_wait();
}

void Process::kill(int sig) {
  if (pid_ <= 0 || status_) return;
  if (group_)
    signal_sessions({pid_}, sig);
  else
    ::kill(pid_, sig);
}

namespace {

// The fields of a /proc/<pid>/stat text after its command's ")": the state, ppid, process group
// and session, then, 15 fields on, the start time (0 when the text stops before it). Parsed by
// hand: a scan reads hundreds.
std::optional<ProcessInfo> parse_stat(pid_t pid, std::string_view rest) {
  ProcessInfo info{.pid = pid};
  size_t at = 0;
  auto next_field = [&]() -> std::optional<std::string_view> {
    while (at < rest.size() && std::isspace(static_cast<unsigned char>(rest[at]))) ++at;
    if (at == rest.size()) return std::nullopt;
    size_t end = at;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    std::string_view field = rest.substr(at, end - at);
    at = end;
    return field;
  };
  auto number = [&](auto& value) {
    std::optional<std::string_view> field = next_field();
    if (!field) return false;
    const char* first = field->data();
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, field->data() + field->size(), value);
    return ec == std::errc() && ptr == field->data() + field->size();
  };
  std::optional<std::string_view> state = next_field();
  if (!state) return std::nullopt;
  info.state = state->front();
  if (!number(info.ppid) || !number(info.pgrp) || !number(info.session)) return std::nullopt;
  for (int skipped = 0; skipped < 15; ++skipped) {
    if (!next_field()) return info;
  }
  unsigned long long started = 0;
  if (number(started)) info.started = started;
  return info;
}

// The process's stat file, opened relative to `dir` (a /proc folder's descriptor, or AT_FDCWD for
// a full path), when it can be read.
std::optional<ProcessInfo> read_process_at(int dir, const char* path, pid_t pid) {
  UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return parse_stat(pid, text.substr(close + 1));
}

}  // namespace

std::vector<ProcessInfo> list_processes(pid_t only) {
  if (only > 0) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(only));
    std::optional<ProcessInfo> info = read_process_at(AT_FDCWD, path, only);
    return info ? std::vector<ProcessInfo>{*info} : std::vector<ProcessInfo>{};
  }
  std::vector<ProcessInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) continue;
    char path[40];
    std::snprintf(path, sizeof path, "%d/stat", pid);
    if (std::optional<ProcessInfo> info = read_process_at(::dirfd(proc.get()), path, pid)) {
      out.push_back(*info);
    }
  }
  return out;
}

void kill_child_groups(int sig) {
  std::lock_guard lock(group_list().mu);
  signal_sessions(group_list().leaders, sig);
}

Output run(ProcessSpec spec, const RunLimits& limits, std::string_view input) {
  // Group the child so a time-out or a cancel takes its descendants too.
  if (limits.timeout || limits.cancel) spec.new_process_group = true;
  Process p = Process::spawn(spec);
  return run(p, limits, input);
}

namespace {

// One spawned child run to its end: its input written, both outputs read up to the cap, and the
// deadline and the cancel flag kept while it runs and after it has closed its outputs.
class ChildRun {
 public:
  ChildRun(Process& p, const RunLimits& limits, std::string_view input)
      : p_(p),
        limits_(limits),
        input_(input),
        deadline_(limits.timeout ? Clock::now() + *limits.timeout : Clock::time_point::max()) {}

  Output finish() {
    start();
    pump();
    // Closing both outputs is not exiting: a child that redirected them and then hangs must
    // still meet the deadline and the cancel.
    if (wait_within_limits()) return std::move(result_);
    if (result_.timed_out || result_.cancelled) p_.kill(SIGKILL);
    result_.status = p_.wait();
    return std::move(result_);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void start() {
    in_ = p_.stdin_fd();
    if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    if (in_ >= 0 && input_.empty()) {
      p_.close_stdin();
      in_ = -1;
    }
    out_ = p_.stdout_fd();
    err_ = p_.stderr_fd();
    // A contained child's end is watched too: what it left may hold its outputs open, and is
    // killed once it is reaped, which lets them close.
    if (p_.contained()) exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, p_.pid(), 0)));
  }

  // The longest the next wait may take: up to the deadline (-1: none), and with a cancel flag
  // no longer than one poll of it. None once the deadline has passed.
  std::optional<int64_t> next_wait() const {
    int64_t wait_ms = -1;
    if (limits_.timeout) {
      wait_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (wait_ms <= 0) return std::nullopt;
      wait_ms = std::min<int64_t>(wait_ms, INT32_MAX);
    }
    if (limits_.cancel)
      wait_ms = wait_ms < 0 ? kCancelPoll.count() : std::min(wait_ms, kCancelPoll.count());
    return wait_ms;
  }

  // Until the outputs have closed and the input is written, or a limit is reached.
  void pump() {
    while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
      if (is_set(limits_.cancel)) {
        result_.cancelled = true;
        return;
      }
      std::optional<int64_t> wait_ms = next_wait();
      if (!wait_ms) {
        result_.timed_out = true;
        return;
      }
      pollfd fds[4];
      int n = 0;
      if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
      if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
      if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
      if (exited_.valid()) fds[n++] = {exited_.get(), POLLIN, 0};
      int r = ::poll(fds, n, static_cast<int>(*wait_ms));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Without poll we can neither read nor keep the time limit: stop the child, report it.
        int err = errno;
        p_.kill(SIGKILL);
        p_.wait();
        throw Error(os_error_text(err));
      }
      for (int k = 0; k < n; ++k) {
        if (fds[k].revents) ready(fds[k].fd);
      }
    }
  }

  void ready(int fd) {
    if (fd == exited_.get()) {
      p_.wait();
      exited_.reset();
    } else if (fd == in_) {
      write_input();
    } else {
      read_output(fd);
    }
  }

  void write_input() {
    ssize_t w = ::write(in_, input_.data() + written_, input_.size() - written_);
    if (w > 0) written_ += static_cast<size_t>(w);
    // A child that stops reading its input is no failure of ours.
    if (w < 0 && errno != EAGAIN && errno != EINTR) written_ = input_.size();
    if (written_ >= input_.size()) {
      p_.close_stdin();
      in_ = -1;
    }
  }

  void read_output(int fd) {
    char buf[65536];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    bool is_out = fd == out_;
    if (got <= 0) {
      if (is_out)
        out_ = -1;
      else
        err_ = -1;
      return;
    }
    std::string& dst = is_out ? result_.out : result_.err;
    bool& truncated = is_out ? result_.out_truncated : result_.err_truncated;
    size_t room = limits_.max_output > dst.size() ? limits_.max_output - dst.size() : 0;
    size_t take = std::min(room, static_cast<size_t>(got));
    dst.append(buf, take);
    if (take < static_cast<size_t>(got)) truncated = true;
  }

  // With a deadline or a cancel flag, waits for the exit while neither is reached; true once the
  // child's status is in the result.
  bool wait_within_limits() {
    while (!result_.timed_out && !result_.cancelled && (limits_.timeout || limits_.cancel)) {
      if (is_set(limits_.cancel)) {
        result_.cancelled = true;
        break;
      }
      std::optional<int64_t> wait_ms = next_wait();
      if (std::optional<ExitStatus> status =
              p_.wait_for(std::chrono::milliseconds(wait_ms.value_or(0)))) {
        result_.status = *status;
        return true;
      }
      if (limits_.timeout && Clock::now() >= deadline_) result_.timed_out = true;
    }
    return false;
  }

  Process& p_;
  const RunLimits& limits_;
  const std::string_view input_;
  const Clock::time_point deadline_;
  Output result_;
  int in_ = -1, out_ = -1, err_ = -1;
  size_t written_ = 0;
  UniqueFd exited_;
};

}  // namespace

Output run(Process& p, const RunLimits& limits, std::string_view input) {
  return ChildRun(p, limits, input).finish();
}

bool LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  if (cancel_fd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
    while (true) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0) {
        eof_ = true;
        return false;
      }
      if (fds[0].revents != 0) break;
    }
  }
  size_t old = buf_.size();
  buf_.resize(old + 65536);
  while (true) {
    ssize_t n = ::read(fd_, buf_.data() + old, 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buf_.resize(old);
      eof_ = true;
      return false;
    }
    buf_.resize(old + static_cast<size_t>(n));
    return true;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  size_t scan = start_;
  while (true) {
    size_t nl = buf_.find('\n', scan);
    if (skipping_) {
      if (nl != std::string::npos) {
        start_ = nl + 1;
        scan = start_;
        skipping_ = false;
        continue;
      }
      // Drop what we have of the over-long line and keep reading.
      buf_.clear();
      start_ = scan = 0;
      if (!fill()) return Status::Eof;
      continue;
    }
    if (nl != std::string::npos && nl - start_ <= max_) {
      line.assign(buf_, start_, nl - start_);
      start_ = nl + 1;
      return Status::Line;
    }
    if ((nl != std::string::npos ? nl : buf_.size()) - start_ > max_) {
      if (nl != std::string::npos) {
        start_ = nl + 1;
      } else {
        skipping_ = true;
        start_ = buf_.size();
      }
      return Status::TooLong;
    }
    size_t scanned = buf_.size() - start_;  // fill() may move the unread bytes to the front
    bool more = fill();
    scan = start_ + scanned;
    if (!more) {
      if (start_ < buf_.size()) {
        line.assign(buf_, start_, buf_.size() - start_);
        start_ = buf_.size();
        return Status::Line;
      }
      return Status::Eof;
    }
  }
}

}  // namespace base
