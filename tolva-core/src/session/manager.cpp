#include "tolva-core/src/session/manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/record.hpp"
#include "base/src/time.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/session/id.hpp"
#include "tolva-core/src/session/index_text.hpp"

namespace tolva_core::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntitled = "Untitled session";
constexpr std::string_view kNewChat = "New Chat";
constexpr size_t kTitleLimit = 50;
constexpr size_t kTitleCut = 46;

std::string error_text(const std::error_code& ec) { return base::os_error_text(ec.value()); }

[[noreturn]] void not_found(std::string_view id) {
  throw base::Error(fmt::format("Session not found: {}", id));
}

// A placeholder title gives way to the first user message, trimmed and cut to fit.
std::string title_from(std::string_view content) {
  std::string title = base::trim(content);
  if (title.size() > kTitleLimit) {
    title = std::string(base::take_bytes(title, kTitleCut)) + "...";
  }
  return title;
}

void warn_failed_deletions(std::string_view what, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  std::string text = fmt::format("Warning: Failed to delete {} {}(s):\n", notes.size(), what);
  for (const auto& note : notes) text += fmt::format("  - {}\n", note);
  std::fputs(text.c_str(), stderr);
}

void erase_ids(SessionIndex& index, const std::set<std::string>& ids) {
  std::erase_if(index.sessions, [&](const Session& s) { return ids.contains(s.id); });
}

Session* find_entry(SessionIndex& index, std::string_view id) {
  auto it = std::find_if(index.sessions.begin(), index.sessions.end(),
                         [&](const Session& s) { return s.id == id; });
  return it == index.sessions.end() ? nullptr : &*it;
}

// One version of a file: its inode with the generation the filesystem gave it when it was made
// (so a later file that gets the same inode number is told apart), its size and its times. A writer
// that replaces the file makes another inode; one that writes into it changes its change time,
// which the filesystem keeps apart from a time read before.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  uint32_t generation = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  bool operator==(const FileVersion& o) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return dev == o.dev && ino == o.ino && generation == o.generation && size == o.size &&
           same(mtime, o.mtime) && same(ctime, o.ctime);
  }
};

// None where the filesystem has no generations to give.
std::optional<FileVersion> version_of(int fd) {
  struct stat st {};
  long generation = 0;  // the filesystem writes an int or a long here
  if (::fstat(fd, &st) != 0 || ::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) {
    return std::nullopt;
  }
  return FileVersion{st.st_dev,  st.st_ino,  static_cast<uint32_t>(generation),
                     st.st_size, st.st_mtim, st.st_ctim};
}

// The index text this process wrote last with its layout. A message is added often and the index
// may list thousands of sessions: while the file is still the version written, its text need not
// be read or its entries looked through again. Where versions cannot be told, the file is read and
// its bytes compared with the text.
struct LastIndex {
  std::mutex mu;
  fs::path path;
  std::string text;
  IndexLayout layout;
  std::optional<FileVersion> written;

  // The file at `at` is the version written. Only a file with its inode number is opened.
  bool holds(const fs::path& at) const {
    struct stat st {};
    if (!written || at != path || ::stat(at.c_str(), &st) != 0 || st.st_ino != written->ino ||
        st.st_dev != written->dev) {
      return false;
    }
    base::UniqueFd fd(::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return fd.valid() && version_of(fd.get()) == written;
  }

  void forget() {
    path.clear();
    text.clear();
    written.reset();
  }
};

LastIndex& last_index() {
  static LastIndex* last = new LastIndex;
  return *last;
}

}  // namespace

// An exclusive advisory lock on <sessions>/.lock for one read-modify-write cycle. Without it two
// processes changing one record (a converge run appending a row while the page adds a message)
// would each write back a copy that lacks the other's change. When the lock file cannot be opened
// the cycle runs unlocked; the write that follows reports the folder's problem.
class SessionManager::Lock {
 public:
  explicit Lock(const fs::path& dir)
      : fd_(::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.valid()) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  base::UniqueFd fd_;  // closing it lets the lock go
};

SessionManager::SessionManager() : SessionManager(default_sessions_dir()) {}

SessionManager::SessionManager(fs::path sessions_dir) : dir_(std::move(sessions_dir)) {
  // The store holds conversations and agent commands that may carry keys: private to the user.
  if (std::error_code ec = base::create_private_dirs(dir_)) {
    throw base::Error(error_text(ec))
        .context("Failed to create sessions directory: " + base::debug_quote(dir_));
  }
}

fs::path SessionManager::default_sessions_dir() {
  auto home = base::home_dir();
  if (!home) throw base::Error("Failed to get user home directory");
  return *home / ".tolva" / "sessions";
}

fs::path SessionManager::index_path() const { return dir_ / "index.json"; }

fs::path SessionManager::record_path(std::string_view id) const {
  return dir_ / (std::string(id) + ".json");
}

SessionIndex SessionManager::load_index() const {
  const fs::path path = index_path();
  std::optional<std::string> text;
  try {
    text = base::read_regular_file_if_exists(path);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to read session index: " + base::debug_quote(path));
  }
  if (!text) return {};
  try {
    return base::json::from_json<SessionIndex>(*text);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to parse session index: " + base::debug_quote(path));
  }
}

void SessionManager::save_index(const SessionIndex& index) const {
  const fs::path path = index_path();
  std::string text = base::json::to_pretty(index);
  try {
    base::write_file_atomic(path, text);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to write session index: " + base::debug_quote(path));
  }
}

void SessionManager::save_session_data(const SessionData& data) const {
  const fs::path path = record_path(data.session.id);
  if (!is_session_id(data.session.id)) {
    throw base::Error("not a session id: " + base::debug_quote(data.session.id))
        .context("Failed to write session: " + base::debug_quote(path));
  }
  std::string text = base::json::to_pretty(data);
  try {
    base::write_file_atomic(path, text);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to write session: " + base::debug_quote(path));
  }
}

std::string SessionManager::resolve_session_id(std::string_view prefix) const {
  // A text that could step out of the folder names no session; the empty prefix keeps the
  // index's rule (it matches every entry).
  if (!prefix.empty() && !is_session_id(prefix)) not_found(prefix);
  SessionIndex index = load_index();
  const Session* match = nullptr;
  size_t count = 0;
  for (const auto& s : index.sessions) {
    if (!s.id.starts_with(prefix)) continue;
    if (!match) match = &s;
    ++count;
  }
  if (count == 0) not_found(prefix);
  if (count > 1) {
    throw base::Error(fmt::format(
        "Ambiguous session ID '{}' matches {} sessions. Please provide more characters.", prefix,
        count));
  }
  return match->id;
}

SessionData SessionManager::get_session(std::string_view arg) const {
  std::string id;
  std::error_code ec;
  if (is_session_id(arg) &&
      fs::symlink_status(record_path(arg), ec).type() != fs::file_type::not_found && !ec) {
    id = arg;
  } else {
    id = resolve_session_id(arg);
    if (!is_session_id(id)) not_found(id);
  }
  const fs::path path = record_path(id);
  std::optional<std::string> text;
  try {
    text = base::read_regular_file_if_exists(path);
    if (!text) throw base::Error(base::os_error_text(ENOENT));
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to read session: " + base::debug_quote(path));
  }
  try {
    return base::json::from_json<SessionData>(*text);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to parse session: " + base::debug_quote(path));
  }
}

std::vector<std::string> SessionManager::delete_records(const std::vector<std::string>& ids) const {
  std::vector<std::string> notes;
  for (const auto& id : ids) {
    if (!is_session_id(id)) continue;  // never a file name
    const fs::path path = record_path(id);
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (!ec && status.type() == fs::file_type::not_found) continue;
    if (ec && ec == std::errc::no_such_file_or_directory) continue;
    if (!fs::remove(path, ec) && ec) notes.push_back(fmt::format("{}: {}", id, error_text(ec)));
  }
  return notes;
}

Session SessionManager::create_session(std::optional<std::string> title) const {
  Lock lock(dir_);
  SessionIndex index = load_index();
  if (index.sessions.size() >= kSessionLimit) {
    // The oldest (entries - 99) entries go, oldest first; the most recent are never touched.
    size_t excess = index.sessions.size() - (kSessionLimit - 1);
    std::vector<std::string> victims;
    for (size_t i = 0; i < excess; ++i) {
      victims.push_back(index.sessions[index.sessions.size() - 1 - i].id);
    }
    warn_failed_deletions("session file", delete_records(victims));
    erase_ids(index, std::set<std::string>(victims.begin(), victims.end()));
    save_index(index);
    std::fputs(fmt::format("Auto-pruned {} old session(s) (limit: {}, protected: {} most recent)\n",
                           victims.size(), kSessionLimit, kProtectedRecent)
                   .c_str(),
               stderr);
  }

  Session session{
      .id = base::uuid_v4(),
      .title = title ? std::move(*title) : std::string(kUntitled),
      .created_at = base::now(),
      .updated_at = base::now(),
  };
  save_session_data(SessionData{.session = session});

  // A record that no index entry lists would be a session no one can see or prune: when the
  // entry cannot be written (a full disk), the record goes again.
  try {
    index = load_index();
    index.sessions.insert(index.sessions.begin(), session);
    save_index(index);
  } catch (const base::Error&) {
    std::error_code ec;
    fs::remove(record_path(session.id), ec);
    throw;
  }
  return session;
}

std::vector<Session> SessionManager::list_sessions(size_t limit, size_t offset) const {
  SessionIndex index = load_index();
  std::vector<Session> out;
  for (size_t i = offset; i < index.sessions.size() && out.size() < limit; ++i) {
    out.push_back(std::move(index.sessions[i]));
  }
  return out;
}

size_t SessionManager::session_count() const { return load_index().sessions.size(); }

void SessionManager::add_message(std::string_view id, SessionMessage message) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  bool first = data.messages.empty();
  bool names_it = first && message.role == "user" &&
                  (data.session.title == kNewChat || data.session.title == kUntitled);
  if (names_it) data.session.title = title_from(message.content);
  data.messages.push_back(std::move(message));
  data.session.message_count = static_cast<uint32_t>(data.messages.size());
  data.session.updated_at = base::now();
  save_session_data(data);

  // The entry is moved in the index's text, not by reading and writing every entry anew.
  const fs::path path = index_path();
  std::optional<std::string> text;
  std::optional<IndexLayout> layout;
  {
    LastIndex& last = last_index();
    std::lock_guard hold(last.mu);
    if (last.holds(path)) {
      text = std::move(last.text);
      layout = std::move(last.layout);
    } else {
      try {
        text = base::read_regular_file_if_exists(path);
      } catch (const base::Error&) {
      }
      if (text && !last.written && last.path == path && last.text == *text) {
        layout = std::move(last.layout);
      }
    }
    last.forget();
  }
  if (text && !layout) layout = layout_of(*text);
  if (layout && move_entry_first(*text, *layout, data.session)) {
    base::UniqueFd file;
    try {
      file = base::write_file_atomic_kept(path, *text);
    } catch (base::Error& e) {
      throw std::move(e).context("Failed to write session index: " + base::debug_quote(path));
    }
    LastIndex& last = last_index();
    std::lock_guard hold(last.mu);
    last.path = path;
    last.text = std::move(*text);
    last.layout = std::move(*layout);
    last.written = version_of(file.get());
    return;
  }
  SessionIndex index = load_index();
  erase_ids(index, {data.session.id});
  index.sessions.insert(index.sessions.begin(), data.session);
  save_index(index);
}

void SessionManager::update_title(std::string_view id, std::string title) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  data.session.title = title;
  save_session_data(data);
  SessionIndex index = load_index();
  if (Session* entry = find_entry(index, data.session.id)) entry->title = std::move(title);
  save_index(index);
}

void SessionManager::delete_session(std::string_view arg) const {
  Lock lock(dir_);
  std::string id = resolve_session_id(arg);
  if (!is_session_id(id)) not_found(id);
  const fs::path path = record_path(id);
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  bool exists =
      ec ? ec != std::errc::no_such_file_or_directory : status.type() != fs::file_type::not_found;
  if (exists && !fs::remove(path, ec) && ec) {
    throw base::Error(error_text(ec))
        .context("Failed to delete session file: " + base::debug_quote(path));
  }
  SessionIndex index = load_index();
  erase_ids(index, {id});
  save_index(index);
}

size_t SessionManager::cleanup_empty_sessions() const {
  return cleanup_empty_sessions([](const Session&) { return true; });
}

size_t SessionManager::cleanup_empty_sessions(
    const std::function<bool(const Session&)>& removable) const {
  Lock lock(dir_);
  SessionIndex index = load_index();
  std::set<std::string> victims;
  for (const auto& s : index.sessions) {
    if (s.message_count == 0 && removable(s)) victims.insert(s.id);
  }
  warn_failed_deletions("empty session file",
                        delete_records(std::vector<std::string>(victims.begin(), victims.end())));
  size_t before = index.sessions.size();
  std::erase_if(index.sessions, [&](const Session& s) { return victims.contains(s.id); });
  size_t removed = before - index.sessions.size();
  save_index(index);
  return removed;
}

namespace {

// Stores one mirrored field in the record and, when the index lists the session, in its entry.
template <class T>
void set_mirrored(const SessionManager& store, std::string_view id,
                  std::optional<std::string> Session::*field, T value) {
  SessionData data = store.get_session(id);
  if (data.session.*field == value) return;
  data.session.*field = value;
  store.save_session_data(data);
  SessionIndex index = store.load_index();
  if (Session* entry = find_entry(index, data.session.id)) {
    entry->*field = std::move(value);
    store.save_index(index);
  }
}

}  // namespace

void SessionManager::set_profile(std::string_view id, std::string profile) const {
  Lock lock(dir_);
  set_mirrored(*this, id, &Session::profile, std::optional<std::string>(std::move(profile)));
}

void SessionManager::set_agent_command(std::string_view id,
                                       std::optional<std::string> command) const {
  Lock lock(dir_);
  set_mirrored(*this, id, &Session::agent_command, std::move(command));
}

void SessionManager::set_project_root(std::string_view id, const fs::path& root) const {
  Lock lock(dir_);
  set_mirrored(*this, id, &Session::project_root,
               std::optional<std::string>(base::lossy_utf8(root.native())));
}

std::optional<std::string> SessionManager::get_claude_sdk_session_id(std::string_view id) const {
  return get_session(id).claude_sdk_session_id;
}

namespace {

// Whether the store holds a record under exactly `id`: a worktree's session id is never read as
// a prefix of another session's.
bool holds_record(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::optional<std::string> SessionManager::renamed_branch(std::string_view id) const {
  if (!is_session_id(id) || !holds_record(record_path(id))) return std::nullopt;
  try {
    return get_session(id).renamed_branch;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

bool SessionManager::set_renamed_branch(std::string_view id,
                                        std::optional<std::string> name) const {
  if (!is_session_id(id)) return false;
  Lock lock(dir_);
  if (!holds_record(record_path(id))) return false;
  SessionData data = get_session(id);
  if (data.renamed_branch == name) return true;
  data.renamed_branch = std::move(name);
  save_session_data(data);
  return true;
}

void SessionManager::update_claude_sdk_session_id(std::string_view id, std::string sdk_id) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  if (data.claude_sdk_session_id == sdk_id) return;
  data.claude_sdk_session_id = std::move(sdk_id);
  save_session_data(data);
}

std::optional<ReviewRun> SessionManager::review_for(std::string_view id,
                                                    std::string_view diff_key) const {
  try {
    SessionData data = get_session(id);
    if (data.review && data.review->diff_key == diff_key) return std::move(data.review);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void SessionManager::set_review(std::string_view id, ReviewRun review) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  data.review = std::move(review);
  save_session_data(data);
}

void SessionManager::dismiss_finding(std::string_view id, std::string_view fingerprint) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  if (!data.review) return;
  auto& dismissed = data.review->dismissed;
  if (std::find(dismissed.begin(), dismissed.end(), fingerprint) != dismissed.end()) return;
  dismissed.emplace_back(fingerprint);
  save_session_data(data);
}

bool SessionManager::update(std::string_view id,
                            const std::function<bool(SessionData&)>& change) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  if (!change(data)) return false;
  save_session_data(data);
  return true;
}

}  // namespace tolva_core::session
