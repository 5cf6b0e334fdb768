#include "base/src/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/src/error.hpp"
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

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(os_error_text(errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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

// Removes temporary files of `target` whose writer is gone. Older names without a process id
// count as left behind once they are an hour old.
void remove_stale_temps(const fs::path& dir, const fs::path& target) {
  const std::string prefix = temp_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view middle(name);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - 4);
    bool stale = false;
    size_t dash = middle.find('-');
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(middle.data(), middle.data() + middle.size(), pid);
    if (dash != std::string_view::npos && err == std::errc() && ptr == middle.data() + dash &&
        pid > 0) {
      stale = pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
    } else {
      struct stat st;
      stale = ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
              std::time(nullptr) - st.st_mtime > 3600;
    }
    if (stale) ::unlink(it->path().c_str());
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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(os_error_text(errno));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw Error(os_error_text(err));
  };
  if (kept_mode && *kept_mode != 0600 && ::fchmod(fd, *kept_mode) != 0) give_up(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      give_up(errno);
    }
    done += static_cast<size_t>(n);
  }
  // No fsync: the rename is what keeps readers from a half-written file, and the store rewrites
  // its files on every message.
  if (::close(fd) != 0) {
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
