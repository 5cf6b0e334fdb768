// The registered command table and the small commands of the desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/src/files.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/app/init_params.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/ipc/dispatch.hpp"

namespace tolva_desktop::commands {
namespace {

// Fills the event sink that the context requires and drops what is sent to it; these tests look at
// answers only.
struct NoEvents final : ipc::EventSink {
  void emit(std::string_view, std::string) override {}
};

// Joins the real command table to a state, start parameters and a pool owned by the test. The
// dispatcher is declared last because it refers to the members above it: it is built after them
// and destroyed before them.
class CommandsTest : public ::testing::Test {
 protected:
  // Runs a synchronous command of the real table.
  std::pair<bool, std::string> call(std::string_view name, std::string_view args = "{}") {
    // Filled by the callback while `dispatch` is still running. The callback holds a reference to
    // this local, so the helper suits only commands that answer before `dispatch` returns.
    std::optional<std::pair<bool, std::string>> answer;
    bool handled = dispatcher_.dispatch(
        name, args, [&](bool ok, std::string text) { answer.emplace(ok, std::move(text)); });
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(answer) << name;
    // The expectations above record a failure but do not stop, so a missing answer becomes a
    // failed, empty one instead of reading an empty optional.
    return answer.value_or(std::pair{false, std::string()});
  }

  app::AppState state_;
  // The fields left out here have no value, and `get_init_params` must report them as null, not
  // omit them.
  app::InitParams init_{.lang = "ja", .cwd = "rel", .machine_id = "m-1"};
  NoEvents events_;
  base::ThreadPool pool_{1};
  // The last argument runs a posted function at once on the calling thread, so the tests need no
  // event loop.
  ipc::Dispatcher dispatcher_{commands::command_table(), ipc::Context{state_, init_, events_},
                              pool_, [](std::function<void()> fn) { fn(); }};
};

TEST_F(CommandsTest, TableHoldsTheCommandsWithTheirModes) {
  const auto& table = commands::command_table();
  for (const char* name :
       {"get_machine_id", "get_init_params", "check_claude_code_available", "claude_profiles",
        "get_session_count", "get_claude_sdk_session_id", "update_claude_sdk_session_id"}) {
    const ipc::Command* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    // The `call` helper relies on this mode, as it expects the answer by the time `dispatch`
    // returns.
    EXPECT_EQ(c->mode, ipc::Mode::Sync) << name;
  }
}

TEST_F(CommandsTest, InitParamsAndMachineId) {
  EXPECT_EQ(call("get_init_params"),
            (std::pair<bool, std::string>{
                true, R"({"user_id":null,"question":null,"session_id":null,"lang":"ja",)"
                      R"("cwd":"rel","machine_id":"m-1"})"}));
  auto [ok, id] = call("get_machine_id");
  EXPECT_TRUE(ok);
  // The answer is a JSON string whose two quotes count towards its size, so more than two
  // characters means the id is not empty.
  EXPECT_TRUE(id.starts_with("\"") && id.size() > 2) << id;
}

TEST_F(CommandsTest, AgentCliAvailabilityFollowsTheLoginShell) {
  base::testing::TempHome home;
  auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  // A login shell of our own that finds programs only in the test's folder (a real login shell
  // would read /etc/profile and its PATH).
  auto shell = home.path() / "login-sh";
  // Drops the flag it is given first and runs the command text that follows, with /bin/sh named in
  // full because the changed PATH would not find it.
  base::write_file_atomic(shell,
                          "#!/bin/sh\nshift\nPATH=" + bin.string() + " exec /bin/sh -c \"$1\"\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  ::setenv("SHELL", shell.c_str(), 1);
  EXPECT_EQ(call("check_claude_code_available").second, "false");
  base::write_file_atomic(bin / "claude", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  // The same dispatcher answered false a moment ago, so the look-up is made anew and not
  // remembered from the first call.
  EXPECT_EQ(call("check_claude_code_available").second, "true");
  ::unsetenv("SHELL");
}

TEST_F(CommandsTest, ProfilesOfTheHomeFolder) {
  base::testing::TempHome home;
  EXPECT_EQ(call("claude_profiles").second, "[]");
  // The plain folder becomes the profile "default", while a folder with a suffix takes the suffix
  // as its id: `.claude-work` gives "work".
  std::filesystem::create_directories(home.path() / ".claude" / "projects");
  std::filesystem::create_directories(home.path() / ".claude-work");
  base::write_file_atomic(home.path() / ".claude-work" / "settings.json", "{}");
  EXPECT_EQ(call("claude_profiles").second, R"([{"id":"default","config_dir":")" +
                                                (home.path() / ".claude").string() +
                                                R"("},{"id":"work","config_dir":")" +
                                                (home.path() / ".claude-work").string() + R"("}])");
}

TEST_F(CommandsTest, SessionCountAndAgentSessionIds) {
  base::testing::TempHome home;
  EXPECT_EQ(call("get_session_count"), (std::pair<bool, std::string>{true, "0"}));
  tolva_core::session::SessionManager store;
  std::string id = store.create_session(std::string("t")).id;
  EXPECT_EQ(call("get_session_count").second, "1");

  std::string args = R"({"sessionId":")" + id + R"("})";
  EXPECT_EQ(call("get_claude_sdk_session_id", args), (std::pair<bool, std::string>{true, "null"}));
  // The first eight characters of the id are enough to find the session; the full id then reads
  // the stored value back.
  EXPECT_EQ(call("update_claude_sdk_session_id",
                 R"({"sessionId":")" + id.substr(0, 8) + R"(","sdkSessionId":"sdk-1"})"),
            (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(call("get_claude_sdk_session_id", args).second, "\"sdk-1\"");

  // The same value again leaves the record as it is.
  auto record = home.path() / ".tolva/sessions" / (id + ".json");
  auto before = std::filesystem::last_write_time(record);
  // The inode is compared as well as the time, because a record replaced through a rename would
  // get a new inode even if its time looked the same.
  struct stat st_before {};
  ASSERT_EQ(::stat(record.c_str(), &st_before), 0);
  EXPECT_TRUE(call("update_claude_sdk_session_id",
                   R"({"sessionId":")" + id + R"(","sdkSessionId":"sdk-1"})")
                  .first);
  EXPECT_EQ(std::filesystem::last_write_time(record), before);
  struct stat st_after {};
  ASSERT_EQ(::stat(record.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not replaced either

  auto missing = call("get_claude_sdk_session_id", R"({"sessionId":"nope"})");
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second, "Session not found: nope");
  // No session "x" exists, yet the missing key is what gets reported: arguments are checked before
  // the session is looked up.
  auto bad = call("update_claude_sdk_session_id", R"({"sessionId":"x"})");
  EXPECT_EQ(bad.second,
            "invalid argument `sdkSessionId` of command "
            "`update_claude_sdk_session_id`: missing required key");
}

}  // namespace
}  // namespace tolva_desktop::commands
