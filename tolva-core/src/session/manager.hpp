#pragma once
// tolva_core::session::SessionManager: the session store under ~/.tolva/sessions.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/session/records.hpp"

namespace tolva_core::session {

// The store of every session: index.json lists them, <id>.json holds each one's record. It keeps
// nothing in memory: build one per piece of work; each operation reads the files it needs, changes
// them and writes them back whole. Files are replaced through a temporary file and a rename, so a
// reader in any process sees an old or a new file, never a part of one. Read-modify-write cycles
// of all managers on one folder, across threads and processes, take turns on an advisory lock
// file, so two changes to the same record never overwrite each other.
//
// Every per-session operation takes a full id or an unambiguous prefix of one. Failures throw
// base::Error whose chain reads outermost first ("Failed to parse session: \"/…\": …").
class SessionManager {
 public:
  // The store in ~/.tolva/sessions, creating the folder.
  SessionManager();
  // The store in `sessions_dir`, creating the folder.
  explicit SessionManager(std::filesystem::path sessions_dir);

  // ~/.tolva/sessions; "Failed to get user home directory" without a home.
  static std::filesystem::path default_sessions_dir();
  const std::filesystem::path& sessions_dir() const { return dir_; }

  SessionIndex load_index() const;
  void save_index(const SessionIndex& index) const;
  void save_session_data(const SessionData& data) const;
  std::string resolve_session_id(std::string_view prefix) const;
  SessionData get_session(std::string_view id) const;

  Session create_session(std::optional<std::string> title = std::nullopt) const;
  std::vector<Session> list_sessions(size_t limit, size_t offset) const;
  size_t session_count() const;
  void add_message(std::string_view id, SessionMessage message) const;
  void update_title(std::string_view id, std::string title) const;
  void delete_session(std::string_view id) const;
  size_t cleanup_empty_sessions() const;
  // The same, of only those sessions without messages that `removable` answers true for. It is
  // asked while the store is locked (keep it quick), so a session that gained a message since the
  // caller looked stays.
  size_t cleanup_empty_sessions(const std::function<bool(const Session&)>& removable) const;
  void set_profile(std::string_view id, std::string profile) const;
  void set_agent_command(std::string_view id, std::optional<std::string> command) const;
  void set_project_root(std::string_view id, const std::filesystem::path& root) const;
  std::optional<std::string> get_claude_sdk_session_id(std::string_view id) const;
  // The branch name Tolva renamed the session's own branch to, of the session stored under
  // exactly this id (never a prefix); none when there is none or the record cannot be read.
  std::optional<std::string> renamed_branch(std::string_view id) const;
  // Remembers that name (none forgets it) for the session stored under exactly this id; a
  // session the store does not hold is left alone (false).
  bool set_renamed_branch(std::string_view id, std::optional<std::string> name) const;
  void update_claude_sdk_session_id(std::string_view id, std::string sdk_id) const;

  // Never fails: any error reads as no review.
  std::optional<ReviewRun> review_for(std::string_view id, std::string_view diff_key) const;
  void set_review(std::string_view id, ReviewRun review) const;
  void dismiss_finding(std::string_view id, std::string_view fingerprint) const;

  // Reads the session's record, lets `change` edit it and, when `change` answers true, writes it
  // back whole, all in one turn on the store's lock; the index is left as it is. The answer is
  // `change`'s.
  bool update(std::string_view id, const std::function<bool(SessionData&)>& change) const;

  // Pruning keeps at most this many sessions, never touching the most recent ones.
  static constexpr size_t kSessionLimit = 100;
  static constexpr size_t kProtectedRecent = 10;

 private:
  class Lock;
  std::filesystem::path index_path() const;
  std::filesystem::path record_path(std::string_view id) const;
  // Deletes the records of `ids`; the failures as "id: error" notes.
  std::vector<std::string> delete_records(const std::vector<std::string>& ids) const;

  std::filesystem::path dir_;
};

}  // namespace tolva_core::session
