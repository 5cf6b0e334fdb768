#include "tolva-desktop/src/watch/fs_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/src/files.hpp"

namespace tolva_desktop::watch {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

EventKind kind_of(uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return EventKind::Create;
  if (mask & (IN_MODIFY | IN_ATTRIB)) return EventKind::Modify;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return EventKind::Remove;
  return EventKind::Other;
}

base::Error os_error(int err) { return base::Error(base::os_error_text(err)); }

// What a tree holds, folded into one number: every entry that `skip` does not leave out, with
// its type and inode, and a file's size and times. Symbolic links are not followed.
uint64_t tree_fingerprint(const std::filesystem::path& root, const SkipFolder& skip) {
  namespace fs = std::filesystem;
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  auto entry = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::string& name = path.native();
    mix(name.data(), name.size());
    // A folder's own times change with every entry made in it, noise too: its entries tell.
    const bool folder = S_ISDIR(st.st_mode);
    const int64_t facts[] = {static_cast<int64_t>(st.st_mode),
                             static_cast<int64_t>(st.st_ino),
                             folder ? 0 : static_cast<int64_t>(st.st_size),
                             folder ? 0 : st.st_mtim.tv_sec,
                             folder ? 0 : st.st_mtim.tv_nsec,
                             folder ? 0 : st.st_ctim.tv_sec,
                             folder ? 0 : st.st_ctim.tv_nsec};
    mix(facts, sizeof facts);
  };
  entry(root);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (skip && skip(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    entry(it->path());
  }
  return hash;
}

// Why a folder could not be watched, as a user can act on it.
base::Error left_out_reason(int err) {
  if (err == ENOSPC) {
    return base::Error(
        "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)");
  }
  return os_error(err);
}

}  // namespace

std::string_view kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::Access:
      return "access";
    case EventKind::Create:
      return "create";
    case EventKind::Modify:
      return "modify";
    case EventKind::Remove:
      return "remove";
    case EventKind::Other:
      return "other";
    case EventKind::Any:
      return "any";
  }
  return "any";
}

FsWatcher::FsWatcher(FsEventHandler handler, LeftOutHandler left_out)
    : handler_(std::move(handler)), left_out_handler_(std::move(left_out)) {
  inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_.valid()) throw os_error(errno);
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) throw os_error(errno);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw os_error(errno);
  try {
    thread_ = std::thread(&FsWatcher::run, this);
  } catch (const std::system_error& e) {
    throw base::Error(e.what());
  }
}

FsWatcher::~FsWatcher() {
  uint64_t one = 1;
  ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
  (void)ignored;
  thread_.join();
}

void FsWatcher::watch(const std::filesystem::path& path, bool recursive, SkipFolder skip) {
  std::filesystem::path absolute = std::filesystem::absolute(path);
  // The path itself may be a link to the folder; nothing below it is followed.
  if (add(absolute, recursive, skip, true) < 0) throw os_error(errno);
  {
    std::lock_guard lock(mu_);
    roots_.push_back(absolute);
  }
  if (recursive) add_below(absolute, skip);
}

int FsWatcher::add(const std::filesystem::path& path, bool recursive, const SkipFolder& skip,
                   bool follow) {
  int wd = ::inotify_add_watch(inotify_.get(), path.c_str(),
                               kMask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) return wd;
  std::lock_guard lock(mu_);
  watches_[wd] = Watch{path, recursive, skip};
  return wd;
}

void FsWatcher::add_below(const std::filesystem::path& path, const SkipFolder& skip) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are not followed (the iterator does not descend into them either), so a
    // link cannot lead the watch in a circle or out of the folder.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    if (skip && skip(it->path())) {
      it.disable_recursion_pending();
    } else if (add(it->path(), true, skip) < 0) {
      leave_out(it->path(), skip, errno);
      it.disable_recursion_pending();
    }
  }
}

bool FsWatcher::add_tree(const std::filesystem::path& path, const SkipFolder& skip) {
  if (add(path, true, skip) < 0) {
    leave_out(path, skip, errno);
    return false;
  }
  add_below(path, skip);
  return true;
}

void FsWatcher::leave_out(const std::filesystem::path& path, const SkipFolder& skip, int err) {
  // A folder that went meanwhile is no loss: its parent's watch sees it come back.
  if (err == ENOENT || err == ENOTDIR) return;
  const uint64_t fingerprint = tree_fingerprint(path, skip);
  {
    std::lock_guard lock(mu_);
    if (left_out_.empty()) rescan_due_ = std::chrono::steady_clock::now() + kRescanEvery;
    if (!left_out_.try_emplace(path, LeftOut{skip, fingerprint}).second) return;
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
  if (left_out_handler_) left_out_handler_(path, left_out_reason(err));
}

void FsWatcher::rescan() {
  std::vector<std::pair<std::filesystem::path, LeftOut>> folders;
  {
    std::lock_guard lock(mu_);
    folders.assign(left_out_.begin(), left_out_.end());
    rescan_due_ = std::chrono::steady_clock::now() + kRescanEvery;
  }
  for (auto& [path, left] : folders) {
    // Watched again once the system lets it; what changed meanwhile is not known.
    if (add(path, true, left.skip) >= 0) {
      {
        std::lock_guard lock(mu_);
        left_out_.erase(path);
      }
      add_below(path, left.skip);
      handler_(FsEvent{EventKind::Other, {path}});
      continue;
    }
    const int err = errno;
    const uint64_t now = tree_fingerprint(path, left.skip);
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      auto it = left_out_.find(path);
      if (it == left_out_.end()) continue;
      changed = it->second.fingerprint != now;
      it->second.fingerprint = now;
      if (err == ENOENT) left_out_.erase(it);
    }
    if (changed) handler_(FsEvent{EventKind::Other, {path}});
  }
}

void FsWatcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    // No timer runs while every folder is watched.
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (!left_out_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            rescan_due_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
    }
    pollfd fds[3] = {
        {inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      handler_(std::unexpected(os_error(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      uint64_t count = 0;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
    }
    bool due = false;
    {
      std::lock_guard lock(mu_);
      due = !left_out_.empty() && std::chrono::steady_clock::now() >= rescan_due_;
    }
    if (due) rescan();
    if (ready == 0 || fds[0].revents == 0) continue;
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handler_(std::unexpected(os_error(errno)));
      return;
    }
    dispatch(buf, static_cast<size_t>(n));
  }
}

void FsWatcher::dispatch(const char* buf, size_t len) {
  size_t pos = 0;
  while (pos + sizeof(inotify_event) <= len) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + pos);
    pos += sizeof(inotify_event) + e->len;
    if (e->mask & IN_Q_OVERFLOW) {
      FsEvent lost{EventKind::Other, {}};
      {
        std::lock_guard lock(mu_);
        lost.paths = roots_;
      }
      handler_(std::move(lost));
      continue;
    }
    Watch watch;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(e->wd);
      if (it == watches_.end()) continue;
      if (e->mask & IN_IGNORED) {
        watches_.erase(it);
        continue;
      }
      watch = it->second;
    }
    std::filesystem::path path = watch.path;
    if (e->len > 0 && e->name[0] != '\0') path /= std::string(e->name);
    // A folder that appears under a recursive watch is watched too, with what it already holds.
    if (watch.recursive && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) &&
        !(watch.skip && watch.skip(path))) {
      add_tree(path, watch.skip);
    }
    handler_(FsEvent{kind_of(e->mask), {std::move(path)}});
  }
}

}  // namespace tolva_desktop::watch
