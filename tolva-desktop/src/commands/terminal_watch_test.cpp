// The terminal and watching commands through the command table, as the page calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/src/files.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/app/init_params.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/ipc/dispatch.hpp"
#include "tolva-desktop/src/pty/testing/recording_sink.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = std::pair<bool, std::string>;

// Runs commands the way the page does: call() hands a name and JSON text to the dispatcher, which
// finds the command in the real table and runs it on this fixture's state, while its events land
// in the recording sink. The dispatcher is built from the members declared above it, so it has to
// stay the last of them.
class TerminalCommandsTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    // Plain login shells: this machine's tmux stays out of it.
    state_.terminals = std::make_shared<pty::PtyRegistry>(pty::Tmux(std::nullopt));
  }
  // Terminals and watchers were given the event sink, which is declared after the state and so is
  // destroyed before it. Shutting both down here keeps them from sending to a sink that is gone.
  void TearDown() override {
    state_.terminals->shutdown();
    state_.watchers->shutdown();
  }

  // Sends one command and waits for its answer, so synchronous and asynchronous commands read the
  // same in the tests. The promise is shared with the callback because an answer may still arrive
  // after the wait was given up.
  Answer call(std::string_view name, const std::string& args = "{}") {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [done](bool ok, std::string text) {
      done->set_value({ok, std::move(text)});
    })) << name;
    // A command that never answers yields an error value after 20 seconds and does not block the
    // test for good.
    if (answer.wait_for(20s) != std::future_status::ready) return {false, "(no answer)"};
    return answer.get();
  }
  // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  static std::string id_args(const std::string& id) { return R"({"sessionId":")" + id + R"("})"; }

  app::AppState state_;
  app::InitParams init_{.machine_id = "m"};
  tolva_desktop::testing::RecordingSink events_;
  base::ThreadPool pool_{2};
  // The last argument runs the function it is given at once, on the thread that calls it, as there
  // is no window loop here to hand it to.
  ipc::Dispatcher dispatcher_{commands::command_table(), ipc::Context{state_, init_, events_},
                              pool_, [](std::function<void()> fn) { fn(); }};
};

TEST_F(TerminalCommandsTest, TableHoldsTheCommandsWithTheirModes) {
  const auto& table = commands::command_table();
  for (const char* name : {"pty_open", "pty_write", "pty_resize", "pty_close", "pty_end",
                           "pty_alive", "agent_status", "clean_orphan_agents"}) {
    const ipc::Command* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, ipc::Mode::Sync) << name;
  }
  for (const char* name : {"watch_worktree", "unwatch_worktree"}) {
    const ipc::Command* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, ipc::Mode::Async) << name;
  }
}

// Follows one terminal from opening to its end. The shell waits in read, so the terminal is sure
// to be alive until the test sends a line; it then prints that line and exits with 4. The
// remaining calls show what an ended session answers.
TEST_F(TerminalCommandsTest, PaneTerminalThroughTheCommands) {
  fs::path work = home() / "work";
  fs::create_directories(work);
  base::testing::ScopedEnv shell("SHELL", "/bin/sh");
  // In the raw string the backslashes stay as JSON escapes, so the shell receives plain quotes
  // around got $line.
  std::string open = R"({"sessionId":"s1","cwd":")" + work.string() +
                     R"(","command":"read line; echo \"got $line\"; exit 4","cols":80,"rows":24})";
  EXPECT_EQ(call("pty_open", open), (Answer{true, "null"}));
  EXPECT_EQ(call("pty_alive", id_args("s1")), (Answer{true, "true"}));
  EXPECT_EQ(call("pty_resize", R"({"sessionId":"s1","cols":100,"rows":40})"),
            (Answer{true, "null"}));
  // The carriage return is what the Enter key sends; the terminal turns it into the newline that
  // ends read.
  EXPECT_EQ(call("pty_write", R"({"sessionId":"s1","data":"hi\r"})"), (Answer{true, "null"}));
  // The exit arrives on its own time, and the checks below read the output and the first exit
  // event, so nothing goes on without it.
  ASSERT_TRUE(events_.wait_for_count("pty:exit", 1));
  // Searched for, not compared whole, because a terminal can also echo what was typed.
  EXPECT_NE(events_.output("s1").find("got hi"), std::string::npos) << events_.output("s1");
  EXPECT_EQ(events_.named("pty:exit")[0].payload, R"({"session_id":"s1","code":4})");
  EXPECT_EQ(call("pty_alive", id_args("s1")), (Answer{true, "false"}));
  EXPECT_EQ(call("agent_status", id_args("s1")),
            (Answer{true, R"({"attached":false,"persisted":false,"tmux":false})"}));
  // Writing to, closing and ending a terminal that has already exited are no errors: each still
  // answers null.
  EXPECT_EQ(call("pty_write", R"({"sessionId":"s1","data":"x"})"), (Answer{true, "null"}));
  EXPECT_EQ(call("pty_close", id_args("s1")), (Answer{true, "null"}));
  EXPECT_EQ(call("pty_end", id_args("s1")), (Answer{true, "null"}));
  EXPECT_EQ(call("clean_orphan_agents"), (Answer{true, "0"}));
}

TEST_F(TerminalCommandsTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  // 70000 is above 65535, the largest value of the 16-bit cols parameter. No terminal s1 was
  // opened, and the error still names the argument.
  auto wide = call("pty_resize", R"({"sessionId":"s1","cols":70000,"rows":24})");
  EXPECT_FALSE(wide.first);
  EXPECT_NE(wide.second.find("`cols`"), std::string::npos) << wide.second;
  // Both command and rows are left out, but only rows is required, so the error has to name rows.
  auto missing = call("pty_open", R"({"sessionId":"s1","cwd":"/","cols":80})");
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.find("`rows`"), std::string::npos) << missing.second;
  // The refused pty_open must not have left a terminal behind.
  EXPECT_FALSE(call("pty_alive", id_args("s1")).second == "true");
  // Here the arguments are well formed and the body does run; it fails because the folder was
  // never created, and the system's error text reaches the page.
  auto failed = call("pty_open", R"({"sessionId":"s1","cwd":")" + (home() / "gone").string() +
                                     R"(","command":null,"cols":80,"rows":24})");
  EXPECT_EQ(failed, (Answer{false,
                            "could not start the terminal: No such file or directory "
                            "(os error 2)"}));
}

// Two sessions share one repository, but only one has a worktree. A change in either folder must
// be reported once, for the session that watches that folder.
TEST_F(TerminalCommandsTest, WatchingFollowsTheSessionsFolder) {
  fs::path repo = base::testing::make_git_repo(home() / "repo");
  tolva_core::session::SessionManager store;
  std::string plain = store.create_session(std::string("no worktree")).id;
  std::string owned = store.create_session(std::string("worktree")).id;
  store.set_project_root(plain, repo);
  store.set_project_root(owned, repo);
  fs::path worktree = tolva_core::worktree::WorktreeManager(repo).ensure(owned);

  // Without a worktree the repository itself is watched.
  EXPECT_EQ(call("watch_worktree", id_args(plain)), (Answer{true, "null"}));
  EXPECT_EQ(call("watch_worktree", id_args(owned)), (Answer{true, "null"}));
  std::ofstream(repo / "notes.txt") << "x";
  ASSERT_TRUE(events_.wait_for_count("worktree:changed", 1, 3s));
  // Time for a surplus event to show up: one file write can raise several notices, and the session
  // with the worktree must stay silent about the repository.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(events_.count("worktree:changed"), 1u);
  EXPECT_EQ(events_.named("worktree:changed")[0].payload, R"({"session_id":")" + plain + "\"}");

  std::ofstream(worktree / "notes.txt") << "y";
  ASSERT_TRUE(events_.wait_for_count("worktree:changed", 2, 3s));
  EXPECT_EQ(events_.named("worktree:changed")[1].payload, R"({"session_id":")" + owned + "\"}");

  EXPECT_EQ(call("unwatch_worktree", id_args(plain)), (Answer{true, "null"}));
  // Unwatching a session that is no longer watched is no error.
  EXPECT_EQ(call("unwatch_worktree", id_args(plain)), (Answer{true, "null"}));
  // Lets an event still on its way arrive before the count is taken, so that it is not mistaken
  // for one caused by the next write.
  std::this_thread::sleep_for(600ms);
  size_t before = events_.count("worktree:changed");
  std::ofstream(repo / "more.txt") << "z";
  // A missing event can only be shown by waiting longer than one would need to arrive.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(events_.count("worktree:changed"), before);
}

TEST_F(TerminalCommandsTest, WatchingAFolderThatIsGone) {
  tolva_core::session::SessionManager store;
  std::string id = store.create_session(std::string("gone")).id;
  fs::path gone = home() / "gone";
  store.set_project_root(id, gone);
  EXPECT_EQ(call("watch_worktree", id_args(id)),
            (Answer{false, "no worktree at " + gone.string()}));
  // The failed call must not leave the session registered as watched.
  EXPECT_FALSE(state_.watchers->watching(id));
}

}  // namespace
}  // namespace tolva_desktop::commands
