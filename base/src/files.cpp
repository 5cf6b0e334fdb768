#include "base/src/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/ids.hpp"

namespace base {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

namespace {

std::string too_large(uint64_t size, uint64_t limit = kMaxStoredFileBytes) {
  if (limit >= (uint64_t{1} << 20) && limit % (uint64_t{1} << 20) == 0) {
    return fmt::format("the file is too large to read: {} bytes, over the limit of {} MiB", size,
                       limit >> 20);
  }
  return fmt::format("the file is too large to read: {} bytes, over the limit of {} bytes", size,
                     limit);
}

// Hands the rest of `fd`'s bytes to `take` piece by piece, at most `limit` of them (more is an
// error).
template <typename Take>
void read_pieces(const UniqueFd& fd, uint64_t limit, Take&& take) {
  char buf[65536];
  uint64_t done = 0;
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(os_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    // The file grew past the limit after its size was looked at.
    if (done > limit) throw Error(too_large(done, limit));
    take(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// The rest of `fd`'s bytes, at most `limit` of them (more is an error).
std::string read_all(const UniqueFd& fd, uint64_t limit = UINT64_MAX) {
  std::string out;
  read_pieces(fd, limit, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(os_error_text(errno));
  }
  return read_all(fd);
}

std::optional<std::string> read_regular_file_if_exists(const std::filesystem::path& path) {
  // Opened without waiting: a FIFO would otherwise hold the open (and the reader) until some
  // writer came, and a terminal device must not become ours.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(os_error_text(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    throw Error(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
  }
  // Refused before a byte is read: a file of gigabytes (a sparse one costs nothing to make) would
  // otherwise be read whole and held, for a minute and more, before its parse failed.
  if (static_cast<uint64_t>(st.st_size) > kMaxStoredFileBytes) {
    throw Error(too_large(static_cast<uint64_t>(st.st_size)));
  }
  return read_all(fd, kMaxStoredFileBytes);
}

namespace {

constexpr std::string_view kLeavesWorktree = "the path leads out of the worktree";

std::atomic<bool> openat2_unavailable_for_tests = false;

// openat2 confined beneath `dir`; -1 with errno as the system sets it (ENOSYS where the kernel
// or a sandbox has no openat2).
int open_beneath(int dir, const char* relative, uint64_t flags) {
  if (openat2_unavailable_for_tests) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Without openat2: the path walked one name at a time, none of them followed if it is a link.
// Stricter than openat2 (a link that stays inside is refused too), never looser.
int open_by_names(int dir, std::string_view relative, int flags) {
  UniqueFd held;
  int at = dir;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string name(relative.substr(start, last ? std::string_view::npos : slash - start));
    start = slash + 1;
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    if (last) return ::openat(at, name.c_str(), flags | O_NOFOLLOW);
    if (name.empty() || name == ".") continue;
    int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        // A link where a folder was expected: refused like the link it is.
        struct stat st;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          errno = EXDEV;
        }
      }
      return -1;
    }
    held.reset(next);
    at = next;
  }
}

int open_inside(int dir, std::string_view relative, int flags) {
  if (relative.starts_with('/')) {
    errno = EXDEV;
    return -1;
  }
  const std::string path(relative);
  int fd = open_beneath(dir, path.c_str(), static_cast<uint64_t>(flags));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    fd = open_by_names(dir, relative, flags);
  }
  return fd;
}

std::string open_error(int err) {
  if (err == EXDEV) return std::string(kLeavesWorktree);
  // A socket cannot be opened; the last name a link that open_by_names would not follow.
  if (err == ENXIO || err == ELOOP) return "not a regular file";
  return os_error_text(err);
}

// Where `relative` under `root` leads, opened only to be looked at (a device or a FIFO is never
// opened for reading this way); none when nothing is there. Throws when it is not a regular file
// inside `root`.
std::optional<std::pair<UniqueFd, struct stat>> look_at(const UniqueFd& dir,
                                                        std::string_view relative) {
  UniqueFd path(open_inside(dir.get(), relative, O_PATH | O_CLOEXEC));
  if (!path.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error(open_error(errno));
  }
  struct stat st;
  if (::fstat(path.get(), &st) != 0) throw Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    throw Error(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
  }
  return std::pair{std::move(path), st};
}

UniqueFd open_root(const std::filesystem::path& root) {
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() && errno != ENOENT) throw Error(os_error_text(errno));
  return dir;
}

// `relative` under `root` opened for reading when it is a regular file inside `root` of at most
// `max_bytes`; none when nothing is there. The file opened must be the one looked at.
std::optional<UniqueFd> open_worktree_file(const std::filesystem::path& root,
                                           std::string_view relative, uint64_t max_bytes) {
  UniqueFd dir = open_root(root);
  if (!dir.valid()) return std::nullopt;
  auto looked = look_at(dir, relative);
  if (!looked) return std::nullopt;
  if (static_cast<uint64_t>(looked->second.st_size) > max_bytes) {
    throw Error(too_large(static_cast<uint64_t>(looked->second.st_size), max_bytes));
  }
  UniqueFd fd(open_inside(dir.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error(open_error(errno));
  }
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) throw Error(os_error_text(errno));
  if (opened.st_dev != looked->second.st_dev || opened.st_ino != looked->second.st_ino) {
    throw Error("not a regular file");  // something else was put there meanwhile
  }
  return fd;
}

}  // namespace

namespace detail {
void set_openat2_unavailable_for_tests(bool unavailable) {
  openat2_unavailable_for_tests = unavailable;
}
}  // namespace detail

std::optional<std::string> read_worktree_file(const std::filesystem::path& root,
                                              std::string_view relative, uint64_t max_bytes) {
  std::optional<UniqueFd> fd = open_worktree_file(root, relative, max_bytes);
  if (!fd) return std::nullopt;
  return read_all(*fd, max_bytes);
}

std::optional<std::string> hash_worktree_file(const std::filesystem::path& root,
                                              std::string_view relative, uint64_t max_bytes) {
  std::optional<UniqueFd> fd = open_worktree_file(root, relative, max_bytes);
  if (!fd) return std::nullopt;
  Sha256 hash;
  read_pieces(*fd, max_bytes, [&hash](std::string_view piece) { hash.update(piece); });
  return hash.hex24();
}

bool is_worktree_file(const std::filesystem::path& root, std::string_view relative) {
  try {
    UniqueFd dir = open_root(root);
    return dir.valid() && look_at(dir, relative).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

namespace fs = std::filesystem;

// Where a write to `path` lands: through every symbolic link to the file it names (which need
// not exist yet), so a link the user made stays a link.
fs::path write_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    if (hops == 40) throw Error(os_error_text(ELOOP));
    std::error_code ec;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) throw Error(os_error_text(ec.value()));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

// ".<name>.<pid>-<random>.tmp": the writer's process id tells a later writer whether the file
// is still being written or was left behind by a writer that died.
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + "."; }

// Whether the temporary file `name` in `dir` was left behind by a writer that died. `files`
// are the names of the folder's other entries: a temporary file of a name that exists there
// belongs to an earlier write of it. Older names without a process id count as left behind once
// they are an hour old, and only for `target` itself.
bool left_behind(const fs::path& dir, std::string_view name, const fs::path& target,
                 const std::set<std::string, std::less<>>& files) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  const std::string own_prefix = temp_prefix(target);
  if (name.starts_with(own_prefix)) {
    std::string_view middle = name.substr(own_prefix.size(), name.size() - own_prefix.size() - 4);
    size_t dash = middle.find('-');
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(middle.data(), middle.data() + middle.size(), pid);
    if (dash != std::string_view::npos && err == std::errc() && ptr == middle.data() + dash &&
        pid > 0) {
      return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    struct stat st;
    const fs::path path = dir / name;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::time(nullptr) - st.st_mtime > 3600;
  }
  // ".<file>.<pid>-<8 hex>.tmp" of another file of the folder.
  std::string_view inner = name.substr(1, name.size() - 5);
  size_t dot = inner.rfind('.');
  if (dot == std::string_view::npos || !files.contains(inner.substr(0, dot))) return false;
  std::string_view middle = inner.substr(dot + 1);
  size_t dash = middle.find('-');
  if (dash == std::string_view::npos || middle.size() - dash - 1 != 8) return false;
  pid_t pid = 0;
  auto [ptr, err] = std::from_chars(middle.data(), middle.data() + dash, pid);
  if (err != std::errc() || ptr != middle.data() + dash || pid <= 0) return false;
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// How often one folder is looked through for left-behind temporary files. A folder of thousands
// of session records would otherwise be listed on every write of every record.
constexpr auto kSweepInterval = std::chrono::seconds(60);

// Removes the temporary files in the target's folder whose writer is gone, the target's own and
// those of every other file there, at most once a minute per folder.
void remove_stale_temps(const fs::path& dir, const fs::path& target) {
  static std::mutex mu;
  static std::map<fs::path, std::chrono::steady_clock::time_point> last_sweep;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto it = last_sweep.find(dir);
    if (it != last_sweep.end() && now - it->second < kSweepInterval) return;
    last_sweep[dir] = now;
  }
  std::vector<std::string> temps;
  std::set<std::string, std::less<>> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.') && name.ends_with(".tmp")) {
      temps.push_back(std::move(name));
    } else {
      files.insert(std::move(name));
    }
  }
  for (const std::string& name : temps) {
    if (left_behind(dir, name, target, files)) ::unlink((dir / name).c_str());
  }
}

// Writes the bytes to a temporary file renamed over `path` (over the file a symbolic link there
// names, with `follow`); with `keep`, answers a descriptor for reading the file written, opened
// before the rename so it is the file written.
UniqueFd write_atomic(const std::filesystem::path& path, std::string_view bytes, bool keep,
                      bool follow = true) {
  const fs::path target = follow ? write_target(path) : path;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_stale_temps(dir, target);
  std::optional<mode_t> kept_mode;
  if (struct stat st; ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    kept_mode = st.st_mode & 07777;
  }
  fs::path tmp =
      dir / fmt::format("{}{}-{}.tmp", temp_prefix(target), ::getpid(), uuid_v4().substr(0, 8));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) throw Error(os_error_text(errno));
  auto give_up = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    throw Error(os_error_text(err));
  };
  if (kept_mode && *kept_mode != 0600 && ::fchmod(fd.get(), *kept_mode) != 0) give_up(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up(errno);
    }
    done += static_cast<size_t>(n);
  }
  // No fsync: the rename is what keeps readers from a half-written file, and the store rewrites
  // its files on every message. Closed by hand, as only close tells of a write that failed late.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(os_error_text(err));
  }
  UniqueFd kept;
  if (keep) {
    kept = UniqueFd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!kept.valid()) give_up(errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(os_error_text(err));
  }
  return kept;
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  write_atomic(path, bytes, false);
}

UniqueFd write_file_atomic_kept(const std::filesystem::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, true);
}

void write_file_atomic_no_follow(const std::filesystem::path& path, std::string_view bytes) {
  write_atomic(path, bytes, false, false);
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code()
                               : std::error_code(ENOTDIR, std::system_category());
  }
  if (errno != ENOENT) return std::error_code(errno, std::system_category());
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_private_dirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Made meanwhile by someone else, or a "." or ".." at the end: fine when it is a folder now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::error_code(err, std::system_category());
  }
  return {};
}

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  return ec ? path : c;
}

}  // namespace base
