#include "tolva-desktop/src/watch/fs_watcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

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

FsWatcher::FsWatcher() {
  inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_.valid()) throw os_error(errno);
}

FsWatcher::~FsWatcher() = default;

FsWatcher::RootId FsWatcher::watch(const std::filesystem::path& path, bool recursive,
                                   FsEventHandler handler, SkipFolder skip,
                                   LeftOutHandler left_out) {
  auto root = std::make_shared<Root>();
  root->path = std::filesystem::absolute(path);
  root->recursive = recursive;
  root->handler = std::move(handler);
  root->skip = std::move(skip);
  root->left_out_handler = std::move(left_out);
  {
    std::lock_guard lock(mu_);
    root->id = next_id_++;
    roots_[root->id] = root;
  }
  // The path itself may be a link to the folder; nothing below it is followed.
  if (!add(root, root->path, recursive, true)) {
    const int err = errno;
    unwatch(root->id);
    throw os_error(err);
  }
  if (recursive) add_below(root, root->path);
  return root->id;
}

void FsWatcher::unwatch(RootId id) {
  std::lock_guard lock(mu_);
  auto it = roots_.find(id);
  if (it == roots_.end()) return;
  release(*it->second);
  roots_.erase(it);
}

void FsWatcher::release(Root& root) {
  root.released = true;
  left_out_count_ -= root.left_out.size();
  root.left_out.clear();
  for (int wd : root.wds) {
    auto it = holders_.find(wd);
    if (it == holders_.end()) continue;
    std::erase_if(it->second, [&](const Holder& h) { return h.root.get() == &root; });
    if (!it->second.empty()) continue;
    // Its IN_IGNORED finds no holder and is passed over.
    ::inotify_rm_watch(inotify_.get(), wd);
    holders_.erase(it);
  }
  root.wds.clear();
}

bool FsWatcher::add(const std::shared_ptr<Root>& root, const std::filesystem::path& path,
                    bool recursive, bool follow) {
  // Under the lock, so that a watch descriptor another root lets go meanwhile is not taken for
  // one that is still held.
  std::lock_guard lock(mu_);
  if (root->released) return true;
  int wd = ::inotify_add_watch(inotify_.get(), path.c_str(),
                               kMask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) return false;
  std::vector<Holder>& holders = holders_[wd];
  for (Holder& h : holders) {
    if (h.root == root) {
      h.path = path;
      h.recursive = recursive;
      return true;
    }
  }
  holders.push_back(Holder{root, path, recursive});
  root->wds.push_back(wd);
  return true;
}

void FsWatcher::add_below(const std::shared_ptr<Root>& root, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are not followed (the iterator does not descend into them either), so a
    // link cannot lead the watch in a circle or out of the folder.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    if (root->skip && root->skip(it->path())) {
      it.disable_recursion_pending();
    } else if (!add(root, it->path(), true)) {
      leave_out(root, it->path(), errno);
      it.disable_recursion_pending();
    }
  }
}

bool FsWatcher::add_tree(const std::shared_ptr<Root>& root, const std::filesystem::path& path) {
  if (!add(root, path, true)) {
    leave_out(root, path, errno);
    return false;
  }
  add_below(root, path);
  return true;
}

void FsWatcher::leave_out(const std::shared_ptr<Root>& root, const std::filesystem::path& path,
                          int err) {
  // A folder that went meanwhile is no loss: its parent's watch sees it come back.
  if (err == ENOENT || err == ENOTDIR) return;
  const uint64_t fingerprint = tree_fingerprint(path, root->skip);
  {
    std::lock_guard lock(mu_);
    if (root->released) return;
    if (left_out_count_ == 0) rescan_due_ = std::chrono::steady_clock::now() + kRescanEvery;
    if (!root->left_out.try_emplace(path, LeftOut{fingerprint}).second) return;
    ++left_out_count_;
  }
  if (root->left_out_handler) root->left_out_handler(path, left_out_reason(err));
}

std::optional<std::chrono::steady_clock::time_point> FsWatcher::rescan_due() {
  std::lock_guard lock(mu_);
  if (left_out_count_ == 0) return std::nullopt;
  return rescan_due_;
}

std::vector<std::shared_ptr<FsWatcher::Root>> FsWatcher::all_roots() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Root>> roots;
  for (const auto& [id, root] : roots_) roots.push_back(root);
  return roots;
}

void FsWatcher::rescan() {
  std::vector<std::pair<std::shared_ptr<Root>, std::filesystem::path>> folders;
  {
    std::lock_guard lock(mu_);
    if (left_out_count_ == 0 || std::chrono::steady_clock::now() < rescan_due_) return;
    rescan_due_ = std::chrono::steady_clock::now() + kRescanEvery;
    for (const auto& [id, root] : roots_) {
      for (const auto& [path, left] : root->left_out) folders.emplace_back(root, path);
    }
  }
  for (auto& [root, path] : folders) {
    // Watched again once the system lets it; what changed meanwhile is not known.
    if (add(root, path, true)) {
      {
        std::lock_guard lock(mu_);
        if (root->left_out.erase(path) > 0) --left_out_count_;
      }
      add_below(root, path);
      root->handler(FsEvent{EventKind::Other, {path}});
      continue;
    }
    const int err = errno;
    const uint64_t now = tree_fingerprint(path, root->skip);
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      auto it = root->left_out.find(path);
      if (it == root->left_out.end()) continue;
      changed = it->second.fingerprint != now;
      it->second.fingerprint = now;
      if (err == ENOENT) {
        root->left_out.erase(it);
        --left_out_count_;
      }
    }
    if (changed) root->handler(FsEvent{EventKind::Other, {path}});
  }
}

bool FsWatcher::take_events() {
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n >= 0) {
      dispatch(buf, static_cast<size_t>(n));
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    const base::Error why = os_error(errno);
    for (const auto& root : all_roots()) root->handler(std::unexpected(why));
    return false;
  }
}

void FsWatcher::dispatch(const char* buf, size_t len) {
  size_t pos = 0;
  while (pos + sizeof(inotify_event) <= len) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + pos);
    pos += sizeof(inotify_event) + e->len;
    if (e->mask & IN_Q_OVERFLOW) {
      for (const auto& root : all_roots()) root->handler(FsEvent{EventKind::Other, {root->path}});
      continue;
    }
    std::vector<Holder> holders;
    {
      std::lock_guard lock(mu_);
      auto it = holders_.find(e->wd);
      if (it == holders_.end()) continue;
      if (e->mask & IN_IGNORED) {
        // The folder went (or its file system): the kernel let the watch go for every root.
        for (Holder& h : it->second) std::erase(h.root->wds, e->wd);
        holders_.erase(it);
        continue;
      }
      holders = it->second;
    }
    const bool new_folder = (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO));
    for (Holder& h : holders) {
      std::filesystem::path path = h.path;
      if (e->len > 0 && e->name[0] != '\0') path /= std::string(e->name);
      // A folder that appears under a recursive watch is watched too, with what it already holds.
      if (h.recursive && new_folder && !(h.root->skip && h.root->skip(path))) {
        add_tree(h.root, path);
      }
      h.root->handler(FsEvent{kind_of(e->mask), {std::move(path)}});
    }
  }
}

}  // namespace tolva_desktop::watch
