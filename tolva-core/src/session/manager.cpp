#include "tolva-core/src/session/manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Skips the JSON string that starts at `at` (its opening quote); the position after its closing
// quote, or npos when it does not end. `escaped` tells whether it held a backslash.
size_t skip_string(std::string_view text, size_t at, bool* escaped = nullptr) {
  const char* data = text.data();
  for (size_t i = at + 1; i < text.size();) {
    const void* quote = std::memchr(data + i, '"', text.size() - i);
    if (!quote) return std::string_view::npos;
    size_t end = static_cast<const char*>(quote) - data;
    // A quote after an odd run of backslashes is part of the string.
    size_t slashes = 0;
    while (end - slashes > at + 1 && data[end - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      if (escaped && std::memchr(data + at + 1, '\\', end - at - 1)) *escaped = true;
      return end + 1;
    }
    i = end + 1;
  }
  return std::string_view::npos;
}

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Where the entries of an index text are: each entry's span, every "id" key of an entry's own
// level with its value's place (quotes left out), and the blanks the first entry is indented by.
struct IndexLayout {
  struct Entry {
    size_t begin, end;
  };
  struct Id {
    size_t entry, at, size;
  };
  std::vector<Entry> entries;
  std::vector<Id> ids;  // in the order of their entries
  size_t indent = 0;
};

// Reads the entry object that starts at `at` (its opening brace), noting the "id" keys of its own
// level as entry number `entry`. The position after its closing brace; npos when it is not an
// object as the store writes them (unbalanced, a string that does not end, an id that is not an
// unescaped string).
size_t scan_entry(std::string_view text, size_t at, size_t entry,
                  std::vector<IndexLayout::Id>& ids) {
  constexpr size_t npos = std::string_view::npos;
  size_t depth = 0;
  bool key_next = true;
  while (at < text.size()) {
    char c = text[at];
    if (c == '"') {
      size_t end = skip_string(text, at);
      if (end == npos) return npos;
      if (depth == 1 && key_next) {
        key_next = false;
        if (text.substr(at, end - at) == "\"id\"") {
          size_t value = skip_space(text, end);
          if (value >= text.size() || text[value] != ':') return npos;
          value = skip_space(text, value + 1);
          if (value >= text.size() || text[value] != '"') return npos;
          bool escaped = false;
          size_t value_end = skip_string(text, value, &escaped);
          if (value_end == npos || escaped) return npos;
          ids.push_back({entry, value + 1, value_end - value - 2});
          end = value_end;
        }
      }
      at = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      key_next = depth == 1;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return at + 1;
    } else if (c == ',' && depth == 1) {
      key_next = true;
    }
    ++at;
  }
  return npos;
}

// The layout of an index text as the store writes them: one "sessions" key holding an array of
// objects, indented by blanks. None for any other text; the caller then takes the long way.
std::optional<IndexLayout> layout_of(std::string_view text) {
  constexpr std::string_view kKey = "\"sessions\"";
  IndexLayout layout;
  size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  if (text.substr(at, kKey.size()) != kKey) return std::nullopt;
  at = skip_space(text, at + kKey.size());
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  at = skip_space(text, at + 1);
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] != ']') {
    if (text[at] != '{') return std::nullopt;
    size_t end = scan_entry(text, at, layout.entries.size(), layout.ids);
    if (end == std::string_view::npos) return std::nullopt;
    layout.entries.push_back({at, end});
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  if (at >= text.size()) return std::nullopt;
  at = skip_space(text, at + 1);
  if (at >= text.size() || text[at] != '}' || skip_space(text, at + 1) != text.size()) {
    return std::nullopt;
  }
  if (!layout.entries.empty()) {
    std::string_view head = text.substr(0, layout.entries.front().begin);
    size_t line = head.rfind('\n');
    std::string_view indent =
        line == std::string_view::npos ? std::string_view() : head.substr(line + 1);
    if (indent.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
    layout.indent = indent.size();
  }
  return layout;
}

// Replaces the entry of `entry.id` in the index text `index` by `entry` and moves it to the head,
// every other entry kept byte for byte: what loading, changing and saving the whole index
// writes, without reading every entry anew. `layout` is the text's and follows the edit. False,
// with both unchanged, when the id is not listed exactly once; the caller then takes the long way.
bool move_entry_first(std::string& index, IndexLayout& layout, const Session& entry) {
  size_t mine = 0, k = 0;
  for (const IndexLayout::Id& id : layout.ids) {
    if (std::string_view(index).substr(id.at, id.size) == entry.id) {
      ++mine;
      k = id.entry;
    }
  }
  if (mine != 1) return false;
  // The entry's own text, indented as the first entry is, goes to the head; the old one leaves
  // with the separator before it. The text is edited in place: it may be large.
  const std::string indent(layout.indent, ' ');
  std::string own;
  for (char c : base::json::to_pretty(entry)) {
    own += c;
    if (c == '\n') own += indent;
  }
  std::vector<IndexLayout::Id> own_ids;
  if (scan_entry(own, 0, 0, own_ids) != own.size()) return false;

  const std::vector<IndexLayout::Entry>& old = layout.entries;
  const size_t begin = old[0].begin;
  // How far the entries before and after the moved one move.
  size_t before = 0;
  if (k == 0) {
    index.replace(begin, old[0].end - old[0].begin, own);
  } else {
    const std::string separator(
        std::string_view(index).substr(old[k - 1].end, old[k].begin - old[k - 1].end));
    index.erase(old[k - 1].end, old[k].end - old[k - 1].end);
    index.insert(begin, own + separator);
    before = own.size() + separator.size();
  }
  const size_t after = own.size() - (old[k].end - old[k].begin);  // wraps when it shrank

  IndexLayout moved;
  moved.indent = layout.indent;
  moved.entries.reserve(old.size());
  moved.entries.push_back({begin, begin + own.size()});
  for (size_t i = 0; i < old.size(); ++i) {
    if (i == k) continue;
    size_t by = i < k ? before : after;
    moved.entries.push_back({old[i].begin + by, old[i].end + by});
  }
  moved.ids.reserve(layout.ids.size());
  for (const IndexLayout::Id& id : own_ids) moved.ids.push_back({0, begin + id.at, id.size});
  for (const IndexLayout::Id& id : layout.ids) {
    if (id.entry == k) continue;
    if (id.entry < k) {
      moved.ids.push_back({id.entry + 1, id.at + before, id.size});
    } else {
      moved.ids.push_back({id.entry, id.at + after, id.size});
    }
  }
  layout = std::move(moved);
  return true;
}

// The index text this process wrote last with its layout. A message is added often and the index
// may list thousands of sessions: when the file still holds exactly these bytes, its entries need
// not be looked through again. The file is read every time all the same, so a change by anyone
// else is seen.
struct LastIndex {
  std::mutex mu;
  fs::path path;
  std::string text;
  IndexLayout layout;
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

  index = load_index();
  index.sessions.insert(index.sessions.begin(), session);
  save_index(index);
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
  try {
    text = base::read_regular_file_if_exists(path);
  } catch (const base::Error&) {
  }
  std::optional<IndexLayout> layout;
  if (text) {
    LastIndex& last = last_index();
    std::lock_guard hold(last.mu);
    if (last.path == path && last.text == *text) {
      layout = std::move(last.layout);
      last.path.clear();
      last.text.clear();
    }
  }
  if (text && !layout) layout = layout_of(*text);
  if (layout && move_entry_first(*text, *layout, data.session)) {
    try {
      base::write_file_atomic(path, *text);
    } catch (base::Error& e) {
      throw std::move(e).context("Failed to write session index: " + base::debug_quote(path));
    }
    LastIndex& last = last_index();
    std::lock_guard hold(last.mu);
    last.path = path;
    last.text = std::move(*text);
    last.layout = std::move(*layout);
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

std::optional<ConvergeState> SessionManager::get_converge(std::string_view id) const {
  return get_session(id).converge;
}

// `change(state, created)` edits the state and answers whether to save; a state created here is
// stored only then.
template <class Fn>
auto SessionManager::with_converge(std::string_view id, Fn&& change) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  bool created = !data.converge;
  if (created) data.converge.emplace();
  auto result = change(*data.converge, created);
  if (result.save) save_session_data(data);
  return result;
}

namespace {
struct Saved {
  bool save = true;
};
}  // namespace

void SessionManager::start_ledger(std::string_view id) const {
  with_converge(id, [](ConvergeState& s, bool) {
    s.ledger = {};
    s.in_flight = RunInFlight{static_cast<uint64_t>(::getpid()), base::now()};
    return Saved{};
  });
}

void SessionManager::record_round(std::string_view id, converge::LedgerRow row,
                                  const std::vector<converge::QueueItem>& raised) const {
  with_converge(id, [&](ConvergeState& s, bool) {
    s.ledger.push(std::move(row));
    for (const converge::QueueItem& item : raised) s.queue.raise(item);
    return Saved{};
  });
}

void SessionManager::finish_ledger(std::string_view id, const converge::Exit& exit) const {
  with_converge(id, [&](ConvergeState& s, bool) {
    converge::finish_ledger(s.ledger, exit);
    s.in_flight.reset();
    return Saved{};
  });
}

void SessionManager::clear_in_flight(std::string_view id) const {
  with_converge(id, [](ConvergeState& s, bool) {
    bool marked = s.in_flight.has_value();
    s.in_flight.reset();
    return Saved{marked};
  });
}

void SessionManager::end_converge(std::string_view id) const {
  with_converge(id, [](ConvergeState& s, bool created) {
    const bool held = !s.ledger.rows.empty() || s.ledger.exit || !s.queue.items.empty();
    s.ledger = {};
    s.queue.items.clear();
    return Saved{!created && held};
  });
}

bool SessionManager::end_orphaned_run(std::string_view id,
                                      std::optional<converge::LedgerRow> since) const {
  return with_converge(id,
                       [&](ConvergeState& s, bool) {
                         if (!s.in_flight) return Saved{false};
                         if (since) s.ledger.push(std::move(*since));
                         s.ledger.exit = converge::LedgerExit::interrupted();
                         s.in_flight.reset();
                         return Saved{};
                       })
      .save;
}

void SessionManager::note_run_baseline(std::string_view id, RunInFlight::Baseline baseline) const {
  with_converge(id, [&](ConvergeState& s, bool) {
    if (!s.in_flight) return Saved{false};
    s.in_flight->baseline = std::move(baseline);
    return Saved{};
  });
}

bool SessionManager::raise_decision(std::string_view id, converge::QueueItem item) const {
  return with_converge(
             id, [&](ConvergeState& s, bool) { return Saved{s.queue.raise(std::move(item))}; })
      .save;
}

bool SessionManager::decide(std::string_view id, std::string_view fingerprint,
                            converge::Decision decision) const {
  Lock lock(dir_);
  SessionData data = get_session(id);
  if (!data.converge) return false;
  if (!data.converge->queue.decide(fingerprint, std::move(decision))) return false;
  save_session_data(data);
  return true;
}

void SessionManager::set_converge_config(std::string_view id,
                                         converge::ConvergeConfig config) const {
  with_converge(id, [&](ConvergeState& s, bool) {
    s.config = config;
    s.enabled = true;
    return Saved{};
  });
}

void SessionManager::set_converge_enabled(std::string_view id, bool enabled) const {
  with_converge(id, [&](ConvergeState& s, bool) {
    if (s.enabled == enabled) return Saved{false};
    s.enabled = enabled;
    return Saved{};
  });
}

DenyRules SessionManager::deny_rules(std::string_view id) const {
  try {
    Lock lock(dir_);
    SessionData data = get_session(id);
    if (!data.converge) return {};
    auto& queue = data.converge->queue;
    if (queue.identity_version == converge::kCurrentIdentityVersion) {
      return DenyRules{.rules = queue.deny_rules};
    }
    // Fingerprints of another scheme would deny the wrong findings: drop the queue's contents.
    size_t dropped = queue.deny_rules.size();
    queue.deny_rules.clear();
    queue.items.clear();
    queue.identity_version = converge::kCurrentIdentityVersion;
    if (dropped > 0) {
      try {
        save_session_data(data);
      } catch (const std::exception&) {
      }
    }
    return DenyRules{.dropped = dropped};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tolva_core::session
