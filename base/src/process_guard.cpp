#include "base/src/process_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "base/src/log.hpp"
#include "base/src/process.hpp"

namespace base {

namespace {

// One note to the helper; eight bytes, so every write is whole (below PIPE_BUF) whichever thread
// makes it.
struct Note {
  char op;  // 'S': a session leader started, 'P': a plain child started, 'U': reaped
  char pad[3];
  int32_t pid;
};
static_assert(sizeof(Note) == 8);

std::atomic<int> g_note_fd{-1};
std::atomic<pid_t> g_guard_pid{-1};

void send(char op, pid_t pid) {
  int fd = g_note_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  Note note{op, {}, static_cast<int32_t>(pid)};
  while (::write(fd, &note, sizeof note) < 0 && errno == EINTR) {
  }
}

// The helper itself. It is forked from a process that may have other threads, so it makes
// system calls only: no allocation, no locks, no stdio. Its tables live in static storage.

constexpr int kMaxChildren = 8192;
constexpr int kMaxProcesses = 32768;

// A child that leads a session stays listed after it is reaped while other processes of its
// session remain (a job it left behind), so they are ended too; once none remains it is dropped,
// before its number can name another session.
struct Child {
  pid_t pid;
  bool session;
  bool reaped;
};
Child g_children[kMaxChildren];
int g_child_count = 0;

struct Row {
  pid_t pid, ppid, session;
  char state;
  bool target;
};
Row g_rows[kMaxProcesses];
int g_row_count = 0;

// Processes the helper has stopped, to be killed at the end.
pid_t g_stopped[kMaxProcesses];
int g_stopped_count = 0;

// True when a session of a reaped leader is waiting to be checked for members.
bool g_lingering = false;

void note(const Note& n) {
  if (n.op == 'U') {
    for (int i = 0; i < g_child_count; ++i) {
      if (g_children[i].pid != n.pid || g_children[i].reaped) continue;
      if (g_children[i].session) {
        g_children[i].reaped = true;
        g_lingering = true;
      } else {
        g_children[i] = g_children[--g_child_count];
      }
      return;
    }
    return;
  }
  if (g_child_count < kMaxChildren) g_children[g_child_count++] = Child{n.pid, n.op == 'S', false};
}

bool parse_int(const char*& p, const char* end, pid_t& out) {
  while (p < end && *p == ' ') ++p;
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p >= end || *p < '0' || *p > '9') return false;
  long value = 0;
  while (p < end && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
  out = static_cast<pid_t>(negative ? -value : value);
  return true;
}

// /proc/<pid>/stat: "pid (name) state ppid pgrp session ..."; the name may hold anything.
bool read_row(const char* name, Row& row) {
  char path[64] = "/proc/";
  size_t len = 6;
  for (const char* c = name; *c && len < sizeof path - 6; ++c) path[len++] = *c;
  std::memcpy(path + len, "/stat", 6);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  const char* end = buf + n;
  const char* close = nullptr;
  for (const char* c = buf; c < end; ++c) {
    if (*c == ')') close = c;
  }
  if (!close || close + 2 >= end) return false;
  const char* p = close + 2;
  row.state = *p++;
  pid_t pgrp = 0;
  if (!parse_int(p, end, row.ppid) || !parse_int(p, end, pgrp) || !parse_int(p, end, row.session)) {
    return false;
  }
  const char* q = name;
  return parse_int(q, q + std::strlen(q), row.pid);
}

void scan() {
  g_row_count = 0;
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  while (true) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buf + off);
      off += entry->reclen;
      if (entry->name[0] < '1' || entry->name[0] > '9') continue;
      if (g_row_count == kMaxProcesses) break;
      Row& row = g_rows[g_row_count];
      row.target = false;
      if (read_row(entry->name, row)) ++g_row_count;
    }
  }
  ::close(dir);
}

// Drops the reaped leaders whose sessions have no process left.
void prune_sessions() {
  scan();
  g_lingering = false;
  for (int i = 0; i < g_child_count;) {
    const Child& c = g_children[i];
    bool members = false;
    for (int j = 0; c.reaped && !members && j < g_row_count; ++j) {
      members = g_rows[j].session == c.pid && g_rows[j].state != 'Z';
    }
    if (c.reaped && !members) {
      g_children[i] = g_children[--g_child_count];
      continue;
    }
    if (c.reaped) g_lingering = true;
    ++i;
  }
}

bool stopped_already(pid_t pid) {
  for (int i = 0; i < g_stopped_count; ++i) {
    if (g_stopped[i] == pid) return true;
  }
  return false;
}

// "TOLVA_CONTAINED_<owner pid>=": the start of the marks of the process the helper guards,
// written before the fork.
char g_mark_prefix[64];
size_t g_mark_prefix_len = 0;
char g_environ[1 << 18];

// Whether the process's environment carries a mark of the guarded process.
bool marked(pid_t pid) {
  if (g_mark_prefix_len == 0) return false;
  char path[64] = "/proc/";
  size_t len = 6;
  char digits[16];
  int count = 0;
  for (pid_t p = pid; p > 0 && count < 16; p /= 10)
    digits[count++] = static_cast<char>('0' + p % 10);
  while (count > 0) path[len++] = digits[--count];
  std::memcpy(path + len, "/environ", 9);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t have = 0;
  while (have < sizeof g_environ) {
    ssize_t n = ::read(fd, g_environ + have, sizeof g_environ - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  for (size_t start = 0; start < have;) {
    size_t end = start;
    while (end < have && g_environ[end] != '\0') ++end;
    if (end - start > g_mark_prefix_len &&
        std::memcmp(g_environ + start, g_mark_prefix, g_mark_prefix_len) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool registered(const Row& row) {
  for (int i = 0; i < g_child_count; ++i) {
    const Child& c = g_children[i];
    if ((!c.reaped && c.pid == row.pid) || (c.session && row.session == c.pid)) return true;
  }
  return false;
}

// Stops every process that is ours to end, scanning again until a scan finds none new: a stopped
// process forks no more, so what one started between a scan and its stop shows in the next.
// Then kills them all.
void end_children() {
  const pid_t self = ::getpid();
  for (int pass = 0; pass < 100; ++pass) {
    scan();
    for (int i = 0; i < g_row_count; ++i) {
      Row& row = g_rows[i];
      row.target = row.pid != self && row.state != 'Z' &&
                   (registered(row) || stopped_already(row.pid) || marked(row.pid));
    }
    // What the targets started, to any depth.
    for (bool grew = true; grew;) {
      grew = false;
      for (int i = 0; i < g_row_count; ++i) {
        Row& row = g_rows[i];
        if (row.target || row.pid == self) continue;
        for (int j = 0; j < g_row_count; ++j) {
          if (g_rows[j].target && g_rows[j].pid == row.ppid) {
            row.target = grew = true;
            break;
          }
        }
      }
    }
    bool stopped_new = false;
    for (int i = 0; i < g_row_count; ++i) {
      const Row& row = g_rows[i];
      if (!row.target || row.state == 'Z' || stopped_already(row.pid)) continue;
      if (g_stopped_count == kMaxProcesses) break;
      ::kill(row.pid, SIGSTOP);
      g_stopped[g_stopped_count++] = row.pid;
      stopped_new = true;
    }
    if (!stopped_new) break;
  }
  for (int i = 0; i < g_stopped_count; ++i) ::kill(g_stopped[i], SIGKILL);
  for (int i = 0; i < g_child_count; ++i) {
    if (!g_children[i].reaped) ::kill(g_children[i].pid, SIGKILL);
  }
}

[[noreturn]] void guard_main(int notes) {
  // The terminal's signals and a plain kill of the application's group are for the application;
  // the helper ends when the pipe closes.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "tolva-guard", 0, 0, 0);
  // Nothing of the application's stays open here: a pipe a reader waits on would not close.
  int moved = ::fcntl(notes, F_DUPFD, 10);
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::dup2(moved, 3);
  ::close_range(4, ~0U, 0);

  alignas(Note) char buf[4096];
  size_t have = 0;
  while (true) {
    // While a reaped leader's session may still have members, look again every second.
    pollfd wait{3, POLLIN, 0};
    int ready = ::poll(&wait, 1, g_lingering ? 1000 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      prune_sessions();
      continue;
    }
    ssize_t n = ::read(3, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t used = 0;
    for (; have - used >= sizeof(Note); used += sizeof(Note)) {
      Note n;
      std::memcpy(&n, buf + used, sizeof n);
      note(n);
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
    if (g_lingering) prune_sessions();
  }
  end_children();
  ::_exit(0);
}

}  // namespace

namespace {

// The children not reaped yet (pid -> leads a session), kept so that a helper started after
// the last one ended can be told of them. Never destroyed: children may be reaped while the
// process exits.
struct Registry {
  std::mutex mu;
  std::map<pid_t, bool> live;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Forks a helper and tells it of every live child; the caller holds the registry's lock.
bool start_helper() {
  Pipe pipe;
  if (!make_pipe(pipe)) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) guard_main(pipe.read.get());
  g_guard_pid.store(pid, std::memory_order_relaxed);
  int old = g_note_fd.exchange(pipe.write.release(), std::memory_order_relaxed);
  if (old >= 0) ::close(old);
  for (const auto& [child, leads] : registry().live) send(leads ? 'S' : 'P', child);
  return true;
}

// Waits for the helper; when it ends while this process lives, starts another.
void watch_helper() {
  while (true) {
    pid_t pid = g_guard_pid.load(std::memory_order_relaxed);
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;  // not ours to wait for: nothing more can be told
    ExitStatus ended;
    if (WIFEXITED(raw)) ended.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) ended.signal = WTERMSIG(raw);
    bool started;
    int error = 0;
    {
      std::lock_guard lock(registry().mu);
      started = start_helper();
      if (!started) error = errno;
    }
    if (!started) {
      logger().warn("the child guard ended ({}); no other could be started: {}", ended.describe(),
                    std::strerror(error));
      return;
    }
    logger().warn("the child guard ended ({}); another guards the children now", ended.describe());
  }
}

}  // namespace

bool guard_children() {
  if (children_guarded()) return true;
  int written = std::snprintf(g_mark_prefix, sizeof g_mark_prefix,
                              "TOLVA_CONTAINED_%d=", static_cast<int>(::getpid()));
  g_mark_prefix_len = written > 0 ? static_cast<size_t>(written) : 0;
  {
    std::lock_guard lock(registry().mu);
    if (!start_helper()) return false;
  }
  std::thread(watch_helper).detach();
  return true;
}

bool children_guarded() { return g_note_fd.load(std::memory_order_relaxed) >= 0; }

pid_t child_guard_pid() { return g_guard_pid.load(std::memory_order_relaxed); }

std::string containment_mark(unsigned serial) {
  return "TOLVA_CONTAINED_" + std::to_string(::getpid()) + "=" + std::to_string(serial);
}

namespace {

bool carries(pid_t pid, std::string_view mark) {
  std::optional<std::string> environ;
  try {
    environ = read_file_if_exists("/proc/" + std::to_string(pid) + "/environ");
  } catch (const std::exception&) {
    return false;
  }
  if (!environ) return false;
  std::string_view rest(*environ);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    if (rest.substr(0, end) == mark) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

void end_marked(std::string_view mark, unsigned long long since) {
  const pid_t self = ::getpid();
  std::set<pid_t> stopped;
  // A stopped process forks no more, so what one started before its stop shows in the next scan.
  for (int pass = 0; pass < 100; ++pass) {
    bool fresh = false;
    for (const ProcessInfo& p : list_processes()) {
      if (p.pid == self || p.state == 'Z' || p.started < since || stopped.contains(p.pid)) {
        continue;
      }
      if (!carries(p.pid, mark)) continue;
      ::kill(p.pid, SIGSTOP);
      stopped.insert(p.pid);
      fresh = true;
    }
    if (!fresh) break;
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

namespace guard {
void started(pid_t pid, bool leads_session) {
  std::lock_guard lock(registry().mu);
  registry().live[pid] = leads_session;
  send(leads_session ? 'S' : 'P', pid);
}
void reaped(pid_t pid) {
  std::lock_guard lock(registry().mu);
  registry().live.erase(pid);
  send('U', pid);
}
}  // namespace guard

}  // namespace base
