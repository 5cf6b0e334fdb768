#include "base/src/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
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

std::string too_large(uint64_t size) {
  return fmt::format("the file is too large to read: {} bytes, over the limit of {} MiB", size,
                     kMaxStoredFileBytes >> 20);
}

// The rest of `fd`'s bytes, at most `limit` of them (more is an error).
std::string read_all(const UniqueFd& fd, uint64_t limit = UINT64_MAX) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(os_error_text(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > limit) {
      // The file grew past the limit after its size was looked at.
      throw Error(too_large(out.size() + static_cast<uint64_t>(n)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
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

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const fs::path target = write_target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_stale_temps(dir, target);
  std::optional<mode_t> kept_mode;
  if (struct stat st; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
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
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(os_error_text(err));
  }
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
