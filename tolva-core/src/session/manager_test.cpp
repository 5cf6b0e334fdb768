// The session store on real files in a temporary HOME.
#include "tolva-core/src/session/manager.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "base/src/ids.hpp"
#include "base/src/time.hpp"
#include "base/testing/error_text.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/converge/store.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::write_file;
using tolva_core::session::ReviewRun;
using tolva_core::session::Session;
using tolva_core::session::SessionData;
using tolva_core::session::SessionIndex;
using tolva_core::session::SessionManager;
using tolva_core::session::SessionMessage;
namespace converge = tolva_core::converge;

class SessionStoreTest : public base::testing::HomeTest {
 protected:
  fs::path dir() const { return home() / ".tolva" / "sessions"; }
  fs::path record(const std::string& id) const { return dir() / (id + ".json"); }

  // Identifies one version of a file: a rewrite replaces it by a new file.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static SessionMessage message(std::string role, std::string content) {
    return SessionMessage{.id = base::uuid_v4(),
                          .role = std::move(role),
                          .content = std::move(content),
                          .timestamp = base::now()};
  }

  // An index of `n` sessions, newest first, each with its record; ids end in their position.
  std::vector<std::string> seed(const SessionManager& store, size_t n, uint32_t messages = 1) {
    SessionIndex index;
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) {
      Session s{.id = fmt::format("00000000-0000-4000-8000-{:012}", i),
                .title = fmt::format("session {}", i),
                .created_at = base::now(),
                .updated_at = base::now(),
                .message_count = messages};
      store.save_session_data(SessionData{.session = s});
      index.sessions.push_back(s);
      ids.push_back(s.id);
    }
    store.save_index(index);
    return ids;
  }

  static converge::QueueItem item(std::string fingerprint, std::string question = "Why?") {
    return converge::QueueItem{.fingerprint = std::move(fingerprint),
                               .question = std::move(question),
                               .severity = "HIGH",
                               .file = "src/lib.rs",
                               .reason = converge::Uncorroborated{},
                               .raised_at = base::now(),
                               .round = 1};
  }
};

TEST_F(SessionStoreTest, FreshStoreIsEmptyAndTheFirstCreateWritesBothFiles) {
  SessionManager store;
  EXPECT_EQ(store.sessions_dir(), dir());
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(store.list_sessions(10, 0).empty());
  EXPECT_EQ(store.session_count(), 0u);
  EXPECT_FALSE(fs::exists(dir() / "index.json"));

  Session s = store.create_session();
  EXPECT_EQ(s.title, "Untitled session");
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(read_file(record(s.id)), fmt::format("{{\n"
                                                 "  \"session\": {{\n"
                                                 "    \"id\": \"{}\",\n"
                                                 "    \"title\": \"Untitled session\",\n"
                                                 "    \"created_at\": \"{}\",\n"
                                                 "    \"updated_at\": \"{}\",\n"
                                                 "    \"message_count\": 0\n"
                                                 "  }},\n"
                                                 "  \"messages\": [],\n"
                                                 "  \"command_history\": [],\n"
                                                 "  \"total_input_tokens\": 0,\n"
                                                 "  \"total_output_tokens\": 0\n"
                                                 "}}",
                                                 s.id, base::format_rfc3339(s.created_at),
                                                 base::format_rfc3339(s.updated_at)));
  SessionIndex index = store.load_index();
  ASSERT_EQ(index.sessions.size(), 1u);
  EXPECT_EQ(index.sessions[0].id, s.id);
  EXPECT_EQ(store.create_session("Named").title, "Named");
  EXPECT_EQ(store.list_sessions(10, 0)[0].title, "Named");  // a new session stands first
}

TEST_F(SessionStoreTest, ListPagesThroughTheIndexInOrder) {
  SessionManager store;
  auto ids = seed(store, 5);
  auto page = store.list_sessions(2, 1);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, ids[1]);
  EXPECT_EQ(page[1].id, ids[2]);
  EXPECT_TRUE(store.list_sessions(0, 0).empty());
  EXPECT_EQ(store.list_sessions(10, 4).size(), 1u);
  EXPECT_TRUE(store.list_sessions(10, 9).empty());
  EXPECT_EQ(store.session_count(), 5u);
}

TEST_F(SessionStoreTest, BadFilesFailWithThePathAndAreNeverRewritten) {
  SessionManager store;
  auto ids = seed(store, 1);
  const fs::path index = dir() / "index.json";

  write_file(index, "{}");
  EXPECT_EQ(base::testing::error_text([&] { store.session_count(); }),
            "Failed to parse session index: " + base::debug_quote(index) +
                ": missing field `sessions` at line 1 column 2");
  EXPECT_THAT(base::testing::error_text([&] { store.create_session(); }),
              testing::StartsWith("Failed to parse session index: "));
  EXPECT_EQ(read_file(index), "{}");

  // Anything but a missing file is an error, not an empty index to overwrite.
  fs::remove(index);
  fs::create_directory(index);
  EXPECT_EQ(base::testing::error_text([&] { store.list_sessions(1, 0); }),
            "Failed to read session index: " + base::debug_quote(index) +
                ": Is a directory (os error 21)");
  EXPECT_THAT(base::testing::error_text([&] { store.create_session(); }),
              testing::StartsWith("Failed to read session index: "));
  fs::remove(index);
  seed(store, 1);

  const fs::path path = record(ids[0]);
  write_file(path, R"({"session": 1})");
  const std::string parse_error = "Failed to parse session: " + base::debug_quote(path) +
                                  ": invalid type: integer `1`, expected struct Session at line 1 "
                                  "column 13";
  EXPECT_EQ(base::testing::error_text([&] { store.get_session(ids[0]); }), parse_error);
  EXPECT_EQ(base::testing::error_text([&] { store.add_message(ids[0], message("user", "hi")); }),
            parse_error);
  EXPECT_EQ(read_file(path), R"({"session": 1})");
  EXPECT_FALSE(store.review_for(ids[0], "k"));
  EXPECT_EQ(converge::deny_rules(store, ids[0]).dropped, 0u);

  fs::remove(path);
  EXPECT_EQ(base::testing::error_text([&] { store.get_session(ids[0]); }),
            "Failed to read session: " + base::debug_quote(path) +
                ": No such file or directory (os error 2)");
}

// A FIFO put where a file belongs would hold every reader (an MCP server among them) until a
// writer came; it is refused at once and left as it is.
TEST_F(SessionStoreTest, AFifoInPlaceOfAFileIsAnErrorNotAWait) {
  SessionManager store;
  auto ids = seed(store, 1);
  const fs::path index = dir() / "index.json";
  const fs::path path = record(ids[0]);
  for (const fs::path& fifo : {index, path}) {
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  // Should a read wait after all, a writer comes after a while and the test fails instead of
  // hanging.
  std::atomic<bool> done = false;
  std::thread rescue([&] {
    for (int i = 0; i < 200 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const fs::path& fifo : {index, path}) {
      base::UniqueFd unblock(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
  });

  EXPECT_EQ(base::testing::error_text([&] { store.list_sessions(10, 0); }),
            "Failed to read session index: " + base::debug_quote(index) + ": not a regular file");
  EXPECT_THAT(base::testing::error_text([&] { store.create_session(); }),
              testing::StartsWith("Failed to read session index: "));
  // A whole id reads its record without the index.
  EXPECT_EQ(base::testing::error_text([&] { store.get_session(ids[0]); }),
            "Failed to read session: " + base::debug_quote(path) + ": not a regular file");
  EXPECT_THAT(base::testing::error_text([&] { store.add_message(ids[0], message("user", "hi")); }),
              testing::StartsWith("Failed to read session: "));
  EXPECT_FALSE(store.review_for(ids[0], "k"));
  done = true;
  rescue.join();
  for (const fs::path& fifo : {index, path}) {
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo) << fifo;
  }
}

// A gigabyte file (sparse: it costs nothing to make) is refused before it is read, not read whole
// and held for a minute before its parse fails; the file is left as it is.
TEST_F(SessionStoreTest, FilesOverTheSizeLimitAreRefusedBeforeTheyAreRead) {
  SessionManager store;
  auto ids = seed(store, 1);
  const fs::path index = dir() / "index.json";
  const fs::path path = record(ids[0]);
  const std::string over =
      ": the file is too large to read: 1073741824 bytes, over the limit of 64 MiB";
  for (const fs::path& file : {index, path}) fs::resize_file(file, uint64_t{1} << 30);
  EXPECT_EQ(base::testing::error_text([&] { store.list_sessions(10, 0); }),
            "Failed to read session index: " + base::debug_quote(index) + over);
  EXPECT_EQ(base::testing::error_text([&] { store.get_session(ids[0]); }),
            "Failed to read session: " + base::debug_quote(path) + over);
  EXPECT_THAT(base::testing::error_text([&] { store.add_message(ids[0], message("user", "hi")); }),
              testing::StartsWith("Failed to read session: "));
  for (const fs::path& file : {index, path}) EXPECT_EQ(fs::file_size(file), uint64_t{1} << 30);
  // Up to the limit a file is read as ever (this one then fails its parse).
  fs::resize_file(path, base::kMaxStoredFileBytes);
  EXPECT_THAT(base::testing::error_text([&] { store.get_session(ids[0]); }),
              testing::StartsWith("Failed to parse session: "));
}

TEST_F(SessionStoreTest, WriteAndDeleteFailuresNameTheirFile) {
  // A folder whose name needs escaping shows it in its debug form.
  const fs::path odd = home() / "odd \"store\"\n";
  SessionManager store(odd);
  Session s = store.create_session();

  const fs::path index = odd / "index.json";
  fs::remove(index);
  fs::create_directories(index / "keep");
  EXPECT_EQ(base::testing::error_text([&] { store.save_index(SessionIndex{}); }),
            "Failed to write session index: " + base::debug_quote(index) +
                ": Is a directory (os error 21)");
  EXPECT_NE(base::debug_quote(index).find("\\\"store\\\"\\n"), std::string::npos);
  fs::remove_all(index);

  const fs::path path = odd / (s.id + ".json");
  SessionData data = store.get_session(s.id);
  fs::remove(path);
  fs::create_directories(path / "keep");
  EXPECT_EQ(
      base::testing::error_text([&] { store.save_session_data(data); }),
      "Failed to write session: " + base::debug_quote(path) + ": Is a directory (os error 21)");
  store.save_index(SessionIndex{.sessions = {s}});
  EXPECT_EQ(base::testing::error_text([&] { store.delete_session(s.id); }),
            "Failed to delete session file: " + base::debug_quote(path) +
                ": Directory not empty (os error 39)");
  EXPECT_EQ(store.session_count(), 1u);  // the index is left alone

  data.session.id = "../escape";
  EXPECT_THAT(base::testing::error_text([&] { store.save_session_data(data); }),
              testing::StartsWith("Failed to write session: "));
  EXPECT_FALSE(fs::exists(home() / "escape.json"));
}

// A disk that fills up between a new record and its index entry leaves neither: a record that
// no entry lists is a session nobody can open or prune.
TEST_F(SessionStoreTest, ACreateWhoseIndexEntryCannotBeWrittenLeavesNoRecord) {
  SessionManager store;
  seed(store, 60);
  const fs::path index = dir() / "index.json";
  const std::string index_before = read_file(index);
  ASSERT_GT(index_before.size(), 8192u);
  auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir())) {
      found.insert(entry.path().filename().string());
    }
    found.erase(".lock");  // the store's lock, which the call takes
    return found;
  };
  const std::set<std::string> before = names();
  std::string error;
  {
    // Files may grow to 4 KiB for the call: the new record fits, the index no longer does.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    error = base::testing::error_text([&] { store.create_session(); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(error, "Failed to write session index: " + base::debug_quote(index) +
                       ": File too large (os error 27)");
  EXPECT_EQ(names(), before);
  EXPECT_EQ(read_file(index), index_before);
}

TEST_F(SessionStoreTest, IdsResolveByUniquePrefixOnly) {
  SessionManager store;
  SessionIndex index;
  for (const char* id : {"abc-1", "abd-2", "xyz-3"}) {
    Session s{.id = id, .title = "t", .created_at = base::now(), .updated_at = base::now()};
    store.save_session_data(SessionData{.session = s});
    index.sessions.push_back(s);
  }
  store.save_index(index);

  EXPECT_EQ(store.resolve_session_id("abc"), "abc-1");
  EXPECT_EQ(store.resolve_session_id("x"), "xyz-3");
  EXPECT_EQ(store.get_session("abd").session.id, "abd-2");
  EXPECT_EQ(base::testing::error_text([&] { store.resolve_session_id("ab"); }),
            "Ambiguous session ID 'ab' matches 2 sessions. Please provide more characters.");
  EXPECT_EQ(base::testing::error_text([&] { store.resolve_session_id(""); }),
            "Ambiguous session ID '' matches 3 sessions. Please provide more characters.");
  EXPECT_EQ(base::testing::error_text([&] { store.get_session("nope"); }),
            "Session not found: nope");
  EXPECT_EQ(base::testing::error_text([&] { store.delete_session("ABC"); }),
            "Session not found: ABC");
  // Texts that could step out of the sessions folder name no session, whatever is on disk.
  write_file(dir().parent_path() / "secret.json", "{}");
  for (const char* bad : {"../secret", "a/b", ".", "..", "abc\\1"}) {
    EXPECT_EQ(base::testing::error_text([&] { store.get_session(bad); }),
              std::string("Session not found: ") + bad);
    EXPECT_EQ(base::testing::error_text([&] { store.delete_session(bad); }),
              std::string("Session not found: ") + bad);
  }
  EXPECT_TRUE(fs::exists(dir().parent_path() / "secret.json"));

  // One listed session: the empty prefix names it.
  store.save_index(SessionIndex{.sessions = {index.sessions[2]}});
  EXPECT_EQ(store.resolve_session_id(""), "xyz-3");
  // A record on disk is found by its full id although the index does not list it, but it
  // cannot be deleted through the index.
  EXPECT_EQ(store.get_session("abc-1").session.id, "abc-1");
  EXPECT_EQ(base::testing::error_text([&] { store.delete_session("abc-1"); }),
            "Session not found: abc-1");
  store.delete_session("xyz");
  EXPECT_FALSE(fs::exists(record("xyz-3")));
  EXPECT_EQ(store.session_count(), 0u);
}

TEST_F(SessionStoreTest, PruneKeepsTheNewestAndReportsOnStandardError) {
  SessionManager store;
  auto ids = seed(store, 100);
  fs::remove(record(ids[98]));  // a missing victim file is skipped silently
  testing::internal::CaptureStderr();
  Session fresh = store.create_session();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Auto-pruned 1 old session(s) (limit: 100, protected: 10 most recent)\n");
  auto listed = store.list_sessions(200, 0);
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0].id, fresh.id);
  EXPECT_EQ(listed[1].id, ids[0]);
  EXPECT_EQ(listed[99].id, ids[98]);
  EXPECT_FALSE(fs::exists(record(ids[99])));
  EXPECT_TRUE(fs::exists(record(ids[97])));
}

TEST_F(SessionStoreTest, PruneOfAnOverfullIndexRemovesTheOldestDownTo99) {
  SessionManager store;
  auto ids = seed(store, 150);
  fs::remove(record(ids[120]));
  fs::remove(record(ids[140]));
  fs::create_directory(record(ids[140]));  // cannot be removed as a file: it is not empty
  write_file(record(ids[140]) / "x", "");
  testing::internal::CaptureStderr();
  store.create_session();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("Warning: Failed to delete 1 session file(s):\n"
                        "  - {}: Directory not empty (os error 39)\n"
                        "Auto-pruned 51 old session(s) (limit: 100, protected: 10 most recent)\n",
                        ids[140]));
  auto listed = store.list_sessions(200, 0);
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[99].id, ids[98]);
  for (size_t i = 99; i < 150; ++i) {
    if (i != 140) {
      EXPECT_FALSE(fs::exists(record(ids[i]))) << i;
    }
  }
}

TEST_F(SessionStoreTest, FirstUserMessageNamesAPlaceholderSession) {
  struct Case {
    std::string title;
    std::string role;
    std::string content;
    std::string expected;
  };
  const std::string fifty(50, 'b');
  // "é" is two bytes: placed at bytes 45-46, the cut at 46 moves back before it.
  const std::string split = std::string(45, 'c') + "\xC3\xA9" + std::string(10, 'd');
  const std::vector<Case> cases = {
      {"Untitled session", "user", "  \tFix the login bug \n", "Fix the login bug"},
      {"New Chat", "user", std::string(60, 'a'), std::string(46, 'a') + "..."},
      {"Untitled session", "user", "  " + fifty + "  ", fifty},
      {"Untitled session", "user", split, std::string(45, 'c') + "..."},
      {"Untitled session", "user", " \u3000 ", ""},
      {"Untitled session", "assistant", "Hello", "Untitled session"},
      {"My session", "user", "Hello", "My session"},
      {"new chat", "user", "Hello", "new chat"},
  };
  SessionManager store;
  for (const auto& c : cases) {
    Session s = store.create_session(c.title);
    store.add_message(s.id, message(c.role, c.content));
    EXPECT_EQ(store.get_session(s.id).session.title, c.expected) << c.content;
    EXPECT_EQ(store.list_sessions(1, 0)[0].title, c.expected);
  }
  // Only the first message of a record can name it.
  Session s = store.create_session();
  store.add_message(s.id, message("assistant", "Hi"));
  store.add_message(s.id, message("user", "Now name it"));
  EXPECT_EQ(store.get_session(s.id).session.title, "Untitled session");
}

TEST_F(SessionStoreTest, AddMessageCountsAndMovesTheSessionToTheFront) {
  SessionManager store;
  Session older = store.create_session("older");
  Session newer = store.create_session("newer");
  base::Time before = store.get_session(older.id).session.updated_at;
  store.add_message(older.id.substr(0, 8), message("user", "one"));
  store.add_message(older.id, message("user", "two"));
  SessionData data = store.get_session(older.id);
  EXPECT_EQ(data.messages.size(), 2u);
  EXPECT_EQ(data.session.message_count, 2u);
  EXPECT_GT(data.session.updated_at, before);
  auto listed = store.list_sessions(10, 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, older.id);
  EXPECT_EQ(listed[0].message_count, 2u);
  EXPECT_EQ(listed[1].id, newer.id);

  // A session the index lost is listed again by its next message.
  store.save_index(SessionIndex{.sessions = {listed[1]}});
  store.add_message(older.id, message("user", "three"));
  EXPECT_EQ(store.list_sessions(10, 0)[0].id, older.id);
  EXPECT_EQ(store.session_count(), 2u);
}

// The index as add_message leaves it is the index the store would write whole, for the first,
// a middle and the last entry and the only one; an index it did not write (compact, an id twice,
// an id escaped) comes out as a whole rewrite does.
TEST_F(SessionStoreTest, AddMessageWritesTheIndexTheStoreWouldWrite) {
  SessionManager store;
  const fs::path index = dir() / "index.json";
  auto ids = seed(store, 4);
  for (const std::string& id : {ids[0], ids[2], ids[3], ids[2]}) {
    store.add_message(id, message("user", "hi \"there\""));
    SessionIndex loaded = store.load_index();
    EXPECT_EQ(loaded.sessions.front().id, id);
    EXPECT_EQ(loaded.sessions.size(), 4u);
    EXPECT_EQ(read_file(index), base::json::to_pretty(loaded)) << id;
  }
  fs::remove(index);
  auto only = seed(store, 1);
  store.add_message(only[0], message("user", "x"));
  EXPECT_EQ(read_file(index), base::json::to_pretty(store.load_index()));

  auto entry = [&](const std::string& id) {
    return R"({"id":")" + id +
           R"(","title":"t","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z","message_count":1,"extra":{"id":"x","list":[1,{"a":"]"}]}})";
  };
  ids = seed(store, 3);
  std::string escaped = ids[1];
  escaped.replace(escaped.size() - 1, 1, "\\u0031");
  for (const std::string& text :
       {R"({"sessions":[)" + entry(ids[0]) + "," + entry(ids[1]) + "," + entry(ids[2]) + "]}",
        R"({"sessions":[)" + entry(ids[1]) + "," + entry(ids[0]) + "," + entry(ids[1]) + "]}",
        R"({"sessions":[)" + entry(ids[0]) + "," + entry(escaped) + "]}",
        "{\n  \"sessions\": [\n    " + entry(ids[0]) + ",\n    " + entry(ids[1]) + "\n  ]\n}\n"}) {
    write_file(index, text);
    store.add_message(ids[1], message("user", "y"));
    SessionIndex loaded = store.load_index();
    ASSERT_FALSE(loaded.sessions.empty()) << text;
    EXPECT_EQ(loaded.sessions.front().id, ids[1]) << text;
    EXPECT_EQ(loaded.sessions.front().message_count,
              store.get_session(ids[1]).session.message_count);
    size_t listed = 0;
    for (const Session& s : loaded.sessions) listed += s.id == ids[1];
    EXPECT_EQ(listed, 1u) << text;
  }
}

// Messages one after another, and between them the index rewritten by someone else: as the same
// bytes, as another order of the same length, as another store's index, and lost.
TEST_F(SessionStoreTest, AddMessageFollowsAnIndexRewrittenMeanwhile) {
  SessionManager store;
  const fs::path index = dir() / "index.json";
  auto ids = seed(store, 5);
  auto expect_head = [&](const std::string& id, size_t listed) {
    SessionIndex loaded = store.load_index();
    ASSERT_EQ(loaded.sessions.size(), listed);
    EXPECT_EQ(loaded.sessions.front().id, id);
    EXPECT_EQ(read_file(index), base::json::to_pretty(loaded)) << id;
  };
  store.add_message(ids[3], message("user", "a"));
  expect_head(ids[3], 5);
  store.add_message(ids[1], message("user", "b"));
  expect_head(ids[1], 5);

  write_file(index, read_file(index));
  store.add_message(ids[4], message("user", "c"));
  expect_head(ids[4], 5);

  SessionIndex swapped = store.load_index();
  std::swap(swapped.sessions[1], swapped.sessions[2]);
  std::string before = read_file(index);
  store.save_index(swapped);
  ASSERT_EQ(read_file(index).size(), before.size());
  store.add_message(ids[0], message("user", "d"));
  expect_head(ids[0], 5);
  EXPECT_EQ(store.load_index().sessions[2].id, swapped.sessions[1].id);

  // Another order written into the same file at once, its modification time put back: the same
  // inode, size and modification time as this store left it.
  swapped = store.load_index();
  std::swap(swapped.sessions[3], swapped.sessions[4]);
  {
    struct stat left {};
    ASSERT_EQ(::stat(index.c_str(), &left), 0);
    const std::string text = base::json::to_pretty(swapped);
    ASSERT_EQ(text.size(), static_cast<size_t>(left.st_size));
    base::UniqueFd fd(::open(index.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {left.st_atim, left.st_mtim};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
  }
  const std::string next = swapped.sessions[1].id;
  store.add_message(next, message("user", "d2"));
  expect_head(next, 5);
  auto order = [](const SessionIndex& listed) {
    std::vector<std::string> out;
    for (const Session& s : listed.sessions) out.push_back(s.id);
    return out;
  };
  std::vector<std::string> wanted = order(swapped);
  std::erase(wanted, next);
  wanted.insert(wanted.begin(), next);
  EXPECT_EQ(order(store.load_index()), wanted);

  // Another store's index in its own folder does not stand in for this one's.
  SessionManager other(dir().parent_path() / "other");
  auto other_ids = seed(other, 2);
  other.add_message(other_ids[1], message("user", "e"));
  store.add_message(ids[2], message("user", "f"));
  expect_head(ids[2], 5);

  store.save_index(SessionIndex{.sessions = {store.load_index().sessions[1]}});
  store.add_message(ids[3], message("user", "g"));
  expect_head(ids[3], 2);
}

// An index another writer left that the full reader refuses is not edited by a message and
// kept: the message fails as reading the index whole fails.
TEST_F(SessionStoreTest, AddMessageKeepsNoIndexTheReaderRefuses) {
  SessionManager store;
  const fs::path index = dir() / "index.json";
  auto ids = seed(store, 3);
  const std::string listed = read_file(index);
  for (const std::string& fault :
       {std::string("\"title\": \"twice\",\n      "), std::string("\"note\": \"\x01\",\n      ")}) {
    std::string text = listed;
    const size_t at = text.find("\"title\"", text.find(ids[2]));
    text.insert(at, fault);
    write_file(index, text);
    EXPECT_THAT(base::testing::error_text([&] { store.add_message(ids[2], message("user", "x")); }),
                testing::StartsWith("Failed to parse session index: "));
    EXPECT_EQ(read_file(index), text);
  }
}

TEST_F(SessionStoreTest, UnknownKeysAreDroppedAndOffsetTimesWrittenInUtc) {
  SessionManager store;
  const std::string id = "00000000-0000-4000-8000-000000000001";
  write_file(record(id),
             R"({"session":{"id":")" + id +
                 R"(","title":"t","created_at":"2024-05-01T12:00:00+02:00",)"
                 R"("updated_at":"2024-05-01T10:00:00Z","message_count":0,"pinned":true},)"
                 R"("messages":[],"theme":"dark"})");
  store.update_title(id, "renamed");
  std::string text = read_file(record(id));
  EXPECT_EQ(text.find("pinned"), std::string::npos);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_NE(text.find(R"("created_at": "2024-05-01T10:00:00Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("title": "renamed")"), std::string::npos);
  // The index did not list it: it is rewritten all the same, unchanged.
  EXPECT_EQ(read_file(dir() / "index.json"), "{\n  \"sessions\": []\n}");
}

// A time the clock cannot hold fails the read instead of coming back as another time.
TEST_F(SessionStoreTest, TimesOutsideTheClocksRangeAreRefusedNotRewritten) {
  SessionManager store;
  const std::string id = "00000000-0000-4000-8000-000000000002";
  const std::string text = R"({"session":{"id":")" + id +
                           R"(","title":"t","created_at":"2300-01-01T00:00:00Z",)"
                           R"("updated_at":"2024-05-01T10:00:00Z","message_count":0},)"
                           R"("messages":[]})";
  write_file(record(id), text);
  const std::string expected = "Failed to parse session: " + base::debug_quote(record(id)) +
                               ": input is out of range at line 1 column 103";
  EXPECT_EQ(base::testing::error_text([&] { store.get_session(id); }), expected);
  EXPECT_EQ(base::testing::error_text([&] { store.add_message(id, message("user", "hi")); }),
            expected);
  EXPECT_EQ(read_file(record(id)), text);
}

// The files hold conversations and agent commands: only their owner may read them. A mode the
// user chose and a link the user made stay as they are.
TEST_F(SessionStoreTest, FilesArePrivateAndLinksAndModesAreKept) {
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  SessionManager store;
  Session s = store.create_session("private");
  store.add_message(s.id, message("user", "sk-secret"));
  EXPECT_EQ(mode_of(home() / ".tolva"), 0700u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "index.json"), 0600u);
  EXPECT_EQ(mode_of(record(s.id)), 0600u);
  EXPECT_EQ(mode_of(dir() / ".lock"), 0600u);

  ASSERT_EQ(::chmod(record(s.id).c_str(), 0640), 0);
  store.add_message(s.id, message("user", "again"));
  EXPECT_EQ(mode_of(record(s.id)), 0640u);

  // Both files moved elsewhere and linked back: every later write lands at the link's target.
  const fs::path elsewhere = home() / "synced";
  fs::create_directories(elsewhere);
  // A temporary file of a writer killed before its rename is cleared away by the first write to
  // the folder.
  const fs::path stale = elsewhere / ".index.json.999999999-0badcafe.tmp";
  write_file(stale, "{\"sessions\": [");
  for (const fs::path& file : {dir() / "index.json", record(s.id)}) {
    fs::rename(file, elsewhere / file.filename());
    fs::create_symlink(elsewhere / file.filename(), file);
  }
  store.add_message(s.id, message("user", "through the links"));
  store.update_title(s.id, "linked");
  for (const fs::path& file : {dir() / "index.json", record(s.id)}) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file))) << file;
    EXPECT_NE(read_file(elsewhere / file.filename()).find("linked"), std::string::npos) << file;
  }
  EXPECT_EQ(store.get_session(s.id).messages.size(), 3u);
  EXPECT_EQ(mode_of(elsewhere / record(s.id).filename()), 0640u);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(SessionStoreTest, MirroredFieldsWriteNothingWhenUnchanged) {
  SessionManager store;
  Session s = store.create_session();
  const fs::path index = dir() / "index.json";

  store.set_profile(s.id, "work");
  store.set_project_root(s.id, home() / "repo");
  store.set_agent_command(s.id, "claude --verbose");
  Session entry = store.list_sessions(1, 0)[0];
  EXPECT_EQ(entry.profile, "work");
  EXPECT_EQ(entry.project_root, (home() / "repo").string());
  EXPECT_EQ(entry.agent_command, "claude --verbose");
  EXPECT_EQ(store.get_session(s.id).session.profile, "work");

  ino_t record_before = inode(record(s.id));
  ino_t index_before = inode(index);
  store.set_profile(s.id, "work");
  store.set_project_root(s.id, home() / "repo");
  store.set_agent_command(s.id, "claude --verbose");
  EXPECT_EQ(inode(record(s.id)), record_before);
  EXPECT_EQ(inode(index), index_before);

  store.set_agent_command(s.id, std::nullopt);
  EXPECT_FALSE(store.list_sessions(1, 0)[0].agent_command);
  record_before = inode(record(s.id));
  store.set_agent_command(s.id, std::nullopt);
  EXPECT_EQ(inode(record(s.id)), record_before);

  store.update_claude_sdk_session_id(s.id, "sdk-1");
  EXPECT_EQ(store.get_claude_sdk_session_id(s.id), "sdk-1");
  record_before = inode(record(s.id));
  store.update_claude_sdk_session_id(s.id, "sdk-1");
  EXPECT_EQ(inode(record(s.id)), record_before);
}

TEST_F(SessionStoreTest, CleanupRemovesSessionsWithoutMessagesAndAlwaysWritesTheIndex) {
  SessionManager store;
  Session empty = store.create_session();
  Session used = store.create_session();
  store.add_message(used.id, message("user", "hi"));
  EXPECT_EQ(store.cleanup_empty_sessions(), 1u);
  EXPECT_FALSE(fs::exists(record(empty.id)));
  ASSERT_EQ(store.session_count(), 1u);
  ino_t before = inode(dir() / "index.json");
  testing::internal::CaptureStderr();
  EXPECT_EQ(store.cleanup_empty_sessions(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(inode(dir() / "index.json"), before);
}

TEST_F(SessionStoreTest, ReviewsAreHandedOutForTheirDiffKeyOnly) {
  SessionManager store;
  Session s = store.create_session();
  EXPECT_FALSE(store.review_for(s.id, "k1"));
  EXPECT_FALSE(store.review_for("missing", "k1"));
  ino_t before = inode(record(s.id));
  store.dismiss_finding(s.id, "fp");  // no review: nothing to write
  EXPECT_EQ(inode(record(s.id)), before);

  store.set_review(s.id, ReviewRun{.findings = {{.fingerprint = "review:a.rs:3:HIGH",
                                                 .question = "Leak",
                                                 .severity = "HIGH",
                                                 .file = "a.rs",
                                                 .line = 3}},
                                   .diff_key = "k1",
                                   .elapsed_ms = 42});
  ASSERT_TRUE(store.review_for(s.id, "k1"));
  EXPECT_FALSE(store.review_for(s.id, "k2"));
  store.dismiss_finding(s.id, "review:a.rs:3:HIGH");
  before = inode(record(s.id));
  store.dismiss_finding(s.id, "review:a.rs:3:HIGH");
  EXPECT_EQ(inode(record(s.id)), before);
  auto review = store.review_for(s.id, "k1");
  EXPECT_EQ(review->dismissed, std::vector<std::string>{"review:a.rs:3:HIGH"});
  EXPECT_EQ(review->findings.size(), 1u);
}

// Two deny rules whose fingerprints differ only in bytes that are no UTF-8 would become one
// rule on the next write: the record is refused where those bytes are, and left as it is.
TEST_F(SessionStoreTest, RecordsWithBytesThatAreNoUtf8AreRefusedNotRewritten) {
  SessionManager store;
  Session s = store.create_session();
  for (const char* fingerprint : {"fp-A", "fp-B"}) {
    ASSERT_TRUE(converge::raise_decision(store, s.id, item(fingerprint)));
    ASSERT_TRUE(converge::decide(store, s.id, fingerprint, converge::Deny{.reason = "intended"}));
  }
  std::string text = read_file(record(s.id));
  for (auto [from, to] : {std::pair{"fp-A", "fp-\xFF"}, std::pair{"fp-B", "fp-\xFE"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, 4, to);
    }
  }
  write_file(record(s.id), text);
  // The first bad byte: its line, and its column counted in bytes.
  size_t bad = text.find('\xFF');
  size_t line_start = text.rfind('\n', bad) + 1;
  size_t line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(bad), '\n');
  const std::string expected =
      "Failed to parse session: " + base::debug_quote(record(s.id)) +
      fmt::format(": invalid unicode code point at line {} column {}", line, bad - line_start + 1);
  EXPECT_EQ(base::testing::error_text([&] { store.get_session(s.id); }), expected);
  EXPECT_EQ(base::testing::error_text(
                [&] { converge::decide(store, s.id, "fp-C", converge::Approve{}); }),
            expected);
  EXPECT_EQ(base::testing::error_text([&] { store.add_message(s.id, message("user", "hi")); }),
            expected);
  EXPECT_EQ(read_file(record(s.id)), text);
}

// Readers in other threads see the old file or the new one, never a part of it.
TEST_F(SessionStoreTest, ReadersNeverSeeAHalfWrittenRecord) {
  SessionManager store;
  Session s = store.create_session();
  std::string big(8000, 'x');
  std::atomic<bool> done{false};
  std::atomic<size_t> reads{0};
  std::atomic<size_t> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      SessionManager mine;
      while (!done) {
        try {
          mine.get_session(s.id);
          mine.session_count();
        } catch (const base::Error&) {
          ++failures;
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < 120; ++i) store.add_message(s.id, message("user", big));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(store.get_session(s.id).messages.size(), 120u);
}

// The same across processes: two reader processes parse every read while this one rewrites.
TEST_F(SessionStoreTest, ReaderProcessesNeverSeeAHalfWrittenRecord) {
  SessionManager store;
  Session s = store.create_session();
  const fs::path stop = home() / "stop";
  std::vector<pid_t> readers;
  for (int r = 0; r < 2; ++r) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      int reads = 0;
      SessionManager mine;
      while (!fs::exists(stop) || reads == 0) {
        try {
          mine.get_session(s.id);
          mine.load_index();
        } catch (const std::exception&) {
          ++failures;
        }
        ++reads;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    readers.push_back(pid);
  }
  std::string big(8000, 'y');
  for (int i = 0; i < 80; ++i) store.add_message(s.id, message("user", big));
  write_file(stop, "");
  for (pid_t pid : readers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Changes from several writers at once are all kept.
TEST_F(SessionStoreTest, ConcurrentChangesAreNotLost) {
  SessionManager store;
  Session s = store.create_session();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      SessionManager mine;
      for (int i = 0; i < 25; ++i) {
        if (t % 2)
          mine.add_message(s.id, message("user", "m"));
        else
          converge::record_round(mine, s.id, converge::LedgerRow{.round = uint64_t(i)}, {});
      }
    });
  }
  for (auto& t : writers) t.join();
  SessionData data = store.get_session(s.id);
  EXPECT_EQ(data.messages.size(), 50u);
  EXPECT_EQ(data.session.message_count, 50u);
  EXPECT_EQ(data.converge->ledger.rows.size(), 50u);
}

TEST_F(SessionStoreTest, NoHomeMeansNoStore) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "", 1);
  // The password database still knows root's home, so only the message is checked here.
  try {
    SessionManager::default_sessions_dir();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to get user home directory");
  }
  ::setenv("HOME", keep.c_str(), 1);

  write_file(home() / "blocker", "");
  EXPECT_EQ(
      base::testing::error_text([&] { SessionManager(home() / "blocker" / "sessions"); }),
      "Failed to create sessions directory: " + base::debug_quote(home() / "blocker" / "sessions") +
          ": Not a directory (os error 20)");
}

}  // namespace
