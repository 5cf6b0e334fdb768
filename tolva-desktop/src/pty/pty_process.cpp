#include "tolva-desktop/src/pty/pty_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process.hpp"

extern char** environ;

namespace tolva_desktop::pty {
namespace {

// How long a hung-up terminal has to end by itself before what is left of it is killed.
constexpr std::chrono::milliseconds kHangUpGrace{500};

base::Error os_error(int err) { return base::Error(base::os_error_text(err)); }

// The program as execve needs it: a name without "/" is looked up on our PATH, as a shell would.
std::string resolve_program(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;
}

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!changes.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void fail_child(int report_fd) {
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

PtyPair open_pty(uint16_t rows, uint16_t cols) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) throw os_error(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) throw os_error(errno);
  char name[128];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) throw os_error(err);
  base::UniqueFd secondary(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!secondary.valid()) throw os_error(errno);
  resize_pty(master.get(), rows, cols);
  return PtyPair{std::move(master), std::move(secondary)};
}

void resize_pty(int master, uint16_t rows, uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) throw os_error(errno);
}

void make_raw(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) throw os_error(errno);
  ::cfmakeraw(&mode);
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) throw os_error(errno);
}

base::UniqueFd duplicate_fd(int fd) {
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) throw os_error(errno);
  return copy;
}

PtyChild::PtyChild(PtyChild&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) {
  other.pid_ = -1;
  other.reaped_ = true;
}

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  pid_ = other.pid_;
  reaped_ = other.reaped_;
  other.pid_ = -1;
  other.reaped_ = true;
  return *this;
}

PtyChild PtyChild::spawn(const PtyCommand& command, int secondary) {
  // Everything the child needs is built before fork: after it, in a process with other threads,
  // the child may only make async-signal-safe calls.
  std::string program = resolve_program(command.program);
  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  std::string cwd = command.cwd.string();

  // The child reports a failed chdir or exec through this pipe; it closes on a successful exec.
  base::Pipe report;
  if (!base::make_pipe(report)) throw os_error(errno);
  const int report_fd = report.write.get();

  pid_t pid = ::fork();
  if (pid < 0) throw os_error(errno);
  if (pid == 0) {
    if (::login_tty(secondary) != 0) fail_child(report_fd);
    // Our ignored SIGPIPE and blocked signals would otherwise reach the user's shell.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors some library opened without close-on-exec stay out of the terminal.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail_child(report_fd);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail_child(report_fd);
  }
  report.write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    PtyChild failed(pid);
    failed.wait();
    throw os_error(err);
  }
  return PtyChild(pid);
}

void PtyChild::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void PtyChild::hang_up() {
  // The child leads a session of its own, so its pid is also its group's.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGHUP);
}

void PtyChild::hang_up_jobs() {
  // The child leads its own session, and is not reaped yet, so no other session has its id.
  std::set<pid_t> groups;
  for (const base::ProcessInfo& p : base::list_processes()) {
    if (p.session == pid_ && p.pgrp != pid_ && p.state != 'Z') groups.insert(p.pgrp);
  }
  for (pid_t group : groups) {
    ::kill(-group, SIGHUP);
    ::kill(-group, SIGCONT);  // a stopped job takes it only once it runs
  }
}

std::optional<uint32_t> PtyChild::end() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  hang_up();
  // The child is not reaped before the group is killed: while it is a zombie its pid cannot
  // name another process's group.
  const auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      exited = true;
      break;
    }
    if (r != 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A shell that did not end in time (busy, or ignoring the hang-up) has not passed it on to its
  // jobs either, and killing it will not: they get it here, as the shell would have sent it.
  if (!exited) hang_up_jobs();
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return wait();
}

std::optional<uint32_t> PtyChild::wait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r != pid_) return std::nullopt;
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<uint32_t>(128 + WTERMSIG(status));
  return std::nullopt;
}

}  // namespace tolva_desktop::pty
