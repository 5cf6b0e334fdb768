#include "tolva-desktop/src/watch/fs_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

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

FsWatcher::FsWatcher(FsEventHandler handler) : handler_(std::move(handler)) {
  inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_.valid()) throw os_error(errno);
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) throw os_error(errno);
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
  if (add(absolute, recursive, skip) < 0) throw os_error(errno);
  {
    std::lock_guard lock(mu_);
    roots_.push_back(absolute);
  }
  if (recursive) add_below(absolute, skip);
}

int FsWatcher::add(const std::filesystem::path& path, bool recursive, const SkipFolder& skip) {
  int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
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
    if ((skip && skip(it->path())) || add(it->path(), true, skip) < 0) {
      it.disable_recursion_pending();
    }
  }
}

void FsWatcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(std::unexpected(os_error(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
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
      if (add(path, true, watch.skip) >= 0) add_below(path, watch.skip);
    }
    handler_(FsEvent{kind_of(e->mask), {std::move(path)}});
  }
}

}  // namespace tolva_desktop::watch
