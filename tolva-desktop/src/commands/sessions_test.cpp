// The session commands through the dispatcher, over a real store in a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/src/record.hpp"
#include "base/src/time.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_cwd.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error;
using testing::ok;
using tolva_core::session::Session;
using tolva_core::session::SessionData;
using tolva_core::session::SessionManager;

// Sends the session commands by name and JSON text through one harness and checks the answers
// against a real store under the test's home. Sessions come either from create_session, which
// picks the id, or from store_session, which writes a chosen id straight to disk. The tests then
// compare the answer text, the per-session record files and index.json. The store on disk is the
// state the calls share, so order matters inside a test: later counts and lists depend on the
// creates, deletes and prunes before them.
class SessionCommandsTest : public base::testing::HomeTest {
 protected:
  fs::path sessions() const { return home() / ".tolva" / "sessions"; }

  // A failed call is recorded but does not stop the test. It yields null, because an error text is
  // not JSON and parsing it would throw.
  json call_ok(std::string_view name, std::string_view args = "{}") {
    testing::Answer a = harness_.call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.text;
    return a.ok ? json::parse(a.text) : json();
  }

  // After a failed call the lookups give null and `get` throws, so a test never goes on with an
  // empty id.
  std::string create(std::string_view args = "{}") {
    return call_ok("create_session", args)["session"]["session_id"].get<std::string>();
  }

  // A session with a chosen id, written straight into the store.
  void store_session(const std::string& id, uint32_t messages = 0) {
    SessionManager store;
    // Only the count is set and the message list stays empty: `messages = 1` is enough to make a
    // session the prune keeps.
    SessionData data{.session = {.id = id,
                                 .title = "t " + id,
                                 .created_at = base::now(),
                                 .updated_at = base::now(),
                                 .message_count = messages}};
    // The record and the index are separate files, so both have to be written for the session to
    // look like a created one.
    store.save_session_data(data);
    auto index = store.load_index();
    // The front of the index is the newest end, matching the order list_sessions answers in.
    index.sessions.insert(index.sessions.begin(), data.session);
    store.save_index(index);
  }

  testing::CommandHarness harness_;
};

// Looks commands up without running them, so a command registered with the wrong one of ipc::sync
// and ipc::async shows here.
TEST_F(SessionCommandsTest, CommandsRunWhereThePageExpects) {
  const auto& table = commands::command_table();
  for (const char* name :
       {"get_session_count", "get_claude_sdk_session_id", "update_claude_sdk_session_id",
        "create_session", "list_sessions", "get_session", "delete_session", "update_session_title",
        "add_session_message", "cleanup_empty_sessions"}) {
    const ipc::Command* c = table.find(name);
    // Must be fatal: the next line dereferences the pointer.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, ipc::Mode::Sync) << name;
  }
  ASSERT_NE(table.find("prune_empty_sessions"), nullptr);
  EXPECT_EQ(table.find("prune_empty_sessions")->mode, ipc::Mode::Async);
}

TEST_F(SessionCommandsTest, ListsPageByPageNewestFirst) {
  std::vector<std::string> created;
  // 25 is five more than the default page of 20, so the first page is full and the second is
  // short.
  for (int i = 0; i < 25; ++i)
    created.push_back(create(R"({"title":"s)" + std::to_string(i) + "\"}"));
  std::vector<std::string> newest_first(created.rbegin(), created.rend());
  EXPECT_EQ(call_ok("get_session_count"), 25);

  auto ids = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& s : page["sessions"]) {
      EXPECT_EQ(s["session_key"], s["session_id"]);
      out.push_back(s["session_id"]);
    }
    return out;
  };
  // `from` and `count` cut the expected page out of `newest_first`. For an offset past the end,
  // `from` stays 25 with count 0, which keeps the iterators in range.
  struct Case {
    const char* args;
    size_t from, count;
    bool has_more;
  };
  // has_more is true when the page holds fewer sessions than remain after the offset. Offset 19
  // with limit 5 leaves 25 - 19 = 6, and 5 < 6 gives true; offset 20 leaves 5, so false. Limit 0
  // returns nothing while 25 remain, so true. The largest 64-bit offset checks that the
  // subtraction does not wrap round: the command tests offset < count first.
  for (const Case& c :
       {Case{"{}", 0, 20, true}, Case{R"({"limit":null,"offset":null})", 0, 20, true},
        Case{R"({"limit":20,"offset":20})", 20, 5, false},
        Case{R"({"limit":5,"offset":19})", 19, 5, true},
        Case{R"({"limit":5,"offset":20})", 20, 5, false}, Case{R"({"limit":0})", 0, 0, true},
        Case{R"({"offset":25})", 25, 0, false}, Case{R"({"offset":40})", 25, 0, false},
        Case{R"({"offset":18446744073709551615})", 25, 0, false}}) {
    json page = call_ok("list_sessions", c.args);
    std::vector<std::string> want(newest_first.begin() + c.from,
                                  newest_first.begin() + c.from + c.count);
    EXPECT_EQ(ids(page), want) << c.args;
    EXPECT_EQ(page["has_more"], c.has_more) << c.args;
  }
  // Both arguments are unsigned 64-bit numbers, so a negative value and a number sent as a string
  // are refused rather than converted.
  EXPECT_FALSE(harness_.call("list_sessions", R"({"limit":-1})").ok);
  EXPECT_FALSE(harness_.call("list_sessions", R"({"offset":"2"})").ok);
}

TEST_F(SessionCommandsTest, EmptyStoreListsNothing) {
  // Compared as text: an empty list has to be sent as `[]`, not null.
  EXPECT_EQ(harness_.call("list_sessions"), ok(R"({"sessions":[],"has_more":false})"));
  EXPECT_EQ(harness_.call("get_session_count"), ok("0"));
}

TEST_F(SessionCommandsTest, CreatedSessionBelongsToTheCurrentProject) {
  // Symlinks in the home path are resolved first, because the stored root is compared below as
  // text and two spellings of one folder would differ.
  fs::path project = fs::canonical(home()) / "project";
  fs::create_directories(project);
  // Setting the process's project root is for a child only (see in_child).
  testing::in_child([&] {
    tolva_core::config::set_project_root_env(project);

    testing::Answer a = harness_.call("create_session", R"({"title":null})");
    // Leaves the lambda before the parse below, which would throw on an error text.
    if (!a.ok) {
      ADD_FAILURE() << a.text;
      return;
    }
    json info = json::parse(a.text)["session"];
    std::string id = info["session_id"];
    // The clock's values are not known to the test, so the expected times are taken from the
    // stored record.
    SessionData stored = SessionManager().get_session(id);
    // The page's record in its own key order, times with a numeric offset.
    EXPECT_EQ(a.text, R"({"session":{"session_key":")" + id + R"(","session_id":")" + id +
                          R"(","title":"Untitled session","created_at":")" +
                          base::format_rfc3339_offset(stored.session.created_at) +
                          R"(","updated_at":")" +
                          base::format_rfc3339_offset(stored.session.updated_at) +
                          R"(","message_count":0}})");
    EXPECT_TRUE(info["created_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(stored.session.project_root, project.string());
    // The root is set by a second store call after the session is created, so the listing is
    // checked as well as the record.
    EXPECT_EQ(SessionManager().list_sessions(1, 0).at(0).project_root, project.string());

    EXPECT_EQ(call_ok("create_session")["session"]["title"], "Untitled session");
    EXPECT_EQ(call_ok("create_session", R"({"title":"  Mine "})")["session"]["title"], "  Mine ");
    // A title of the wrong type is refused before anything is created.
    EXPECT_FALSE(harness_.call("create_session", R"({"title":5})").ok);
    // Null title, no title and "  Mine " make three; the refused call adds none.
    EXPECT_EQ(call_ok("get_session_count"), 3);
  });
}

TEST_F(SessionCommandsTest, ReadsRetitlesAndMessagesASession) {
  std::string id = create();
  // The closing brace is left off so that each use can end the object itself. The title is the
  // empty string.
  std::string title_args = R"({"sessionId":")" + id + R"(","title":"")";
  EXPECT_EQ(harness_.call("update_session_title", title_args + "}"), ok("null"));
  EXPECT_EQ(call_ok("get_session", R"({"sessionId":")" + id + "\"}")[0]["title"], "");

  // The first eight characters of the id are enough here, since the store holds no other session
  // they could match.
  std::string message_args =
      R"({"sessionId":")" + id.substr(0, 8) + R"(","role":"user","content":"  fix the build  "})";
  json first = call_ok("add_session_message", message_args);
  json second = call_ok("add_session_message", message_args);
  // The id is made per call, so two equal messages stay two messages.
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["role"], "user");
  EXPECT_EQ(first["content"], "  fix the build  ");
  EXPECT_TRUE(first["timestamp"].get<std::string>().ends_with("+00:00")) << first;

  testing::Answer read = harness_.call("get_session", R"({"sessionId":")" + id + "\"}");
  ASSERT_TRUE(read.ok) << read.text;
  json view = json::parse(read.text);
  ASSERT_TRUE(view.is_array());
  // The view is sent as a pair: the session's info at 0, its messages at 1.
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["message_count"], 2);
  // An empty title is no placeholder, so the first message does not replace it.
  EXPECT_EQ(view[0]["title"], "");
  // The command builds its answer before moving the message into the store, so this checks that
  // what was answered is also what was stored.
  EXPECT_EQ(view[1], json::array({first, second}));
  // Records keep their declared key order; tool calls are not sent.
  EXPECT_TRUE(read.text.starts_with(R"([{"session_key":")")) << read.text;
  // Searched in the raw text because a parsed json object sorts its keys and would hide the order.
  EXPECT_NE(read.text.find(R"({"id":")" + first["id"].get<std::string>() +
                           R"(","role":"user","content":"  fix the build  ","timestamp":")"),
            std::string::npos)
      << read.text;

  EXPECT_EQ(harness_.call("update_session_title",
                          R"({"sessionId":")" + id + R"(","title":" Build fix "})"),
            ok("null"));
  // Read from disk to show that a new title reaches the index, not just the session's record.
  json index = json::parse(base::testing::read_file(sessions() / "index.json"));
  EXPECT_EQ(index["sessions"][0]["title"], " Build fix ");

  std::string other = create();
  EXPECT_EQ(harness_
                .call("add_session_message",
                      R"({"sessionId":")" + other + R"(","role":"user","content":"  hello  "})")
                .ok,
            true);
  // This session still had its placeholder title, so the first message replaced it, with the outer
  // spaces trimmed.
  EXPECT_EQ(call_ok("get_session", R"({"sessionId":")" + other + "\"}")[0]["title"], "hello");
}

TEST_F(SessionCommandsTest, UnknownAndAmbiguousIds) {
  // Both ids start with "abc", so that prefix fits two sessions, while "abc-2" in full fits one.
  store_session("abc-1");
  store_session("abc-2", 1);
  EXPECT_EQ(
      harness_.call("get_session", R"({"sessionId":"abc"})"),
      error("Ambiguous session ID 'abc' matches 2 sessions. Please provide more characters."));
  EXPECT_EQ(
      harness_.call("delete_session", R"({"sessionKey":"abc"})"),
      error("Ambiguous session ID 'abc' matches 2 sessions. Please provide more characters."));
  EXPECT_TRUE(harness_.call("get_session", R"({"sessionId":"abc-2"})").ok);

  for (const char* name : {"get_session", "get_claude_sdk_session_id"}) {
    EXPECT_EQ(harness_.call(name, R"({"sessionId":"zzz"})"), error("Session not found: zzz"))
        << name;
  }
  EXPECT_EQ(harness_.call("delete_session", R"({"sessionKey":"zzz"})"),
            error("Session not found: zzz"));
  EXPECT_EQ(harness_.call("update_session_title", R"({"sessionId":"zzz","title":"x"})"),
            error("Session not found: zzz"));
  EXPECT_EQ(
      harness_.call("add_session_message", R"({"sessionId":"zzz","role":"user","content":"x"})"),
      error("Session not found: zzz"));
  EXPECT_EQ(
      harness_.call("update_claude_sdk_session_id", R"({"sessionId":"zzz","sdkSessionId":"x"})"),
      error("Session not found: zzz"));
  // A missing argument is told apart from an unknown session: the error names the argument and the
  // command.
  EXPECT_EQ(harness_.call("get_session"),
            error("invalid argument `sessionId` of command `get_session`: missing required key"));

  // This also shows that the ambiguous delete above removed nothing, as abc-1 is still there to be
  // deleted.
  EXPECT_EQ(harness_.call("delete_session", R"({"sessionKey":"abc-1"})"), ok("null"));
  EXPECT_FALSE(fs::exists(sessions() / "abc-1.json"));
  EXPECT_EQ(call_ok("list_sessions")["sessions"].size(), 1u);
}

TEST_F(SessionCommandsTest, IdsThatLeaveTheStoreNameNoSession) {
  // A valid record one folder up must stay out of reach.
  store_session("victim", 1);
  // Joining "../x" to the sessions folder would reach this copy. Without a readable record there,
  // "not found" would prove nothing.
  fs::copy_file(sessions() / "victim.json", home() / ".tolva" / "x.json");
  for (std::string id : {"../x", "..", ".", "a/b", "a\\\\b"}) {
    // The C++ literal holds two backslashes, which JSON decodes to one, so the error shows `a\b`.
    std::string shown = id == "a\\\\b" ? "a\\b" : id;
    // Closes the argument name left open in each call below, then adds the id as its value.
    std::string key = R"(":")" + id + "\"";
    EXPECT_EQ(harness_.call("get_session", R"({"sessionId)" + key + "}"),
              error("Session not found: " + shown))
        << id;
    EXPECT_EQ(harness_.call("delete_session", R"({"sessionKey)" + key + "}"),
              error("Session not found: " + shown))
        << id;
    EXPECT_EQ(harness_.call("update_session_title", R"({"sessionId)" + key + R"(,"title":"t"})"),
              error("Session not found: " + shown))
        << id;
    EXPECT_EQ(harness_.call("update_claude_sdk_session_id",
                            R"({"sessionId)" + key + R"(,"sdkSessionId":"s"})"),
              error("Session not found: " + shown))
        << id;
  }
  EXPECT_TRUE(fs::exists(home() / ".tolva" / "x.json"));
  // Equal contents show that the retitle and the agent id update did not write to the copy either.
  EXPECT_EQ(base::testing::read_file(home() / ".tolva" / "x.json"),
            base::testing::read_file(sessions() / "victim.json"));
}

TEST_F(SessionCommandsTest, AgentCliSessionIdIsKeptOnTheRecordOnly) {
  std::string id = create();
  std::string key = R"({"sessionId":")" + id + "\"";
  EXPECT_EQ(harness_.call("get_claude_sdk_session_id", key + "}"), ok("null"));
  std::string index_before = base::testing::read_file(sessions() / "index.json");

  EXPECT_EQ(harness_.call("update_claude_sdk_session_id", key + R"(,"sdkSessionId":"sdk-1"})"),
            ok("null"));
  EXPECT_EQ(
      harness_.call("get_claude_sdk_session_id", R"({"sessionId":")" + id.substr(0, 6) + "\"}"),
      ok(R"("sdk-1")"));
  // Compared byte for byte: storing the agent's id must not touch the index at all.
  EXPECT_EQ(base::testing::read_file(sessions() / "index.json"), index_before);

  // The same value again leaves the file as it is: not even replaced by an equal copy.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((sessions() / (id + ".json")).c_str(), &before), 0);
  EXPECT_EQ(harness_.call("update_claude_sdk_session_id", key + R"(,"sdkSessionId":"sdk-1"})"),
            ok("null"));
  ASSERT_EQ(::stat((sessions() / (id + ".json")).c_str(), &after), 0);
  // Replacing the file with a new one would normally change the inode, which comparing contents
  // could not show.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(harness_.call("update_claude_sdk_session_id", key + "}"),
            error("invalid argument `sdkSessionId` of command `update_claude_sdk_session_id`: "
                  "missing required key"));
}

TEST_F(SessionCommandsTest, CleanupAndPruneRemoveSessionsWithoutMessages) {
  // Sessions without a project root are looked up in the current project: one of the test's.
  fs::create_directories(home() / "plain");
  base::testing::ScopedCwd cwd(home() / "plain");
  EXPECT_EQ(harness_.call("cleanup_empty_sessions"), ok("0"));
  store_session("full", 1);
  // The only session counts one message, so there is nothing to remove.
  EXPECT_EQ(harness_.call("cleanup_empty_sessions"), ok("0"));
  store_session("empty-1");
  store_session("empty-2");
  // Checks the asynchronous name; the synchronous one gets its own empty session below, since this
  // call leaves none behind.
  EXPECT_EQ(harness_.call("prune_empty_sessions"), ok("2"));
  EXPECT_FALSE(fs::exists(sessions() / "empty-1.json"));
  store_session("empty-3");
  EXPECT_EQ(harness_.call("cleanup_empty_sessions"), ok("1"));
  json left = call_ok("list_sessions");
  ASSERT_EQ(left["sessions"].size(), 1u);
  EXPECT_EQ(left["sessions"][0]["session_id"], "full");
}

TEST_F(SessionCommandsTest, StoreThatCannotBeOpenedFailsEveryCommand) {
  // A plain file sits where the `.tolva` folder belongs, so the sessions folder cannot be created
  // under it and opening the store fails.
  base::testing::write_file(home() / ".tolva", "not a folder");
  std::string want = "Failed to create sessions directory: \"" + sessions().string() +
                     "\": Not a directory (os error 20)";
  EXPECT_EQ(harness_.call("get_session_count"), error(want));
  EXPECT_EQ(harness_.call("create_session"), error(want));
  EXPECT_EQ(harness_.call("list_sessions"), error(want));
  EXPECT_EQ(harness_.call("prune_empty_sessions"), error(want));
}

TEST_F(SessionCommandsTest, UnreadableIndexIsReportedNotOverwritten) {
  base::testing::write_file(sessions() / "index.json", "{not json");
  testing::Answer a = harness_.call("create_session");
  EXPECT_FALSE(a.ok);
  // Only the start is compared; the rest of the message is the parser's own wording.
  EXPECT_TRUE(a.text.starts_with("Failed to parse session index: \"" +
                                 (sessions() / "index.json").string() + "\": "))
      << a.text;
  // Treating an unreadable index as empty and saving over it would lose its entries, so the failed
  // create has to leave the bytes as they were.
  EXPECT_EQ(base::testing::read_file(sessions() / "index.json"), "{not json");
  EXPECT_FALSE(harness_.call("list_sessions").ok);
}

}  // namespace
}  // namespace tolva_desktop::commands
