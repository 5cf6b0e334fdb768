// Terminals on real pseudo-terminals, without tmux: the login shell, its output and its end.
#include "tolva-desktop/src/pty/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/pty/testing/recording_sink.hpp"

namespace tolva_desktop::pty {
namespace {

namespace fs = std::filesystem;
using tolva_desktop::testing::RecordingSink;

// A login shell of our own: it records how it was started, runs `-lc -- COMMAND` with /bin/sh, and
// otherwise answers lines typed into it.
constexpr const char* kFakeShell = R"SH(#!/bin/sh
record="$HOME/shell-record"
{ for a in "$@"; do printf 'arg:%s\n' "$a"; done
  printf 'term:%s\n' "$TERM"; printf 'cwd:%s\n' "$(pwd)"; } > "$record.tmp"
mv "$record.tmp" "$record"
if [ "$1" = "-lc" ] && [ "$2" = "--" ]; then exec /bin/sh -c -- "$3"; fi
printf 'ready\n'
while IFS= read -r line; do
  case "$line" in
    size) printf 'size:%s\n' "$(stty size)" ;;
    quit) exit 3 ;;
    *) printf 'got:%s\n' "$line" ;;
  esac
done
)SH";

class RegistryTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    shell_ = home() / "fake-shell";
    base::write_file_atomic(shell_, kFakeShell);
    fs::permissions(shell_, fs::perms::owner_all);
    work_ = home() / "work";
    fs::create_directories(work_);
    shell_env_.emplace("SHELL", shell_.string());
  }

  std::string record() { return base::read_file_if_exists(home() / "shell-record").value_or(""); }
  bool wait_for_record() {
    for (int i = 0; i < 200 && record().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return !record().empty();
  }

  void open(const std::string& id, std::optional<std::string> command, uint16_t cols = 80,
            uint16_t rows = 24) {
    registry_.pty_open(sink_, id, work_.string(), command, cols, rows);
  }

  std::string open_error(const std::string& id, const std::string& cwd) {
    try {
      registry_.pty_open(sink_, id, cwd, std::nullopt, 80, 24);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "(opened)";
  }

  fs::path shell_;
  fs::path work_;
  std::optional<base::testing::ScopedEnv> shell_env_;
  RecordingSink sink_;
  PtyRegistry registry_{Tmux(std::nullopt)};
};

TEST_F(RegistryTest, WithoutCommandTheLoginShellRunsInteractively) {
  for (std::optional<std::string> command : {std::optional<std::string>(), {" \t\n "}}) {
    fs::remove(home() / "shell-record");
    open("s1", command);
    ASSERT_TRUE(sink_.wait_for_output("s1", "ready"));
    ASSERT_TRUE(wait_for_record());
    EXPECT_EQ(record(), "arg:-l\nterm:xterm-256color\ncwd:" + work_.string() + "\n");
    EXPECT_TRUE(registry_.pty_alive("s1"));
    registry_.pty_close("s1");
    EXPECT_FALSE(registry_.pty_alive("s1"));
  }
  registry_.shutdown();
  EXPECT_EQ(sink_.count("pty:exit"), 0u) << "closing sends no exit";
}

TEST_F(RegistryTest, CommandRunsThroughTheLoginShellAndItsEndIsReported) {
  open("s1", "  printf 'hello %s\\n' world; exit 7 \n");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1));
  ASSERT_TRUE(wait_for_record());
  EXPECT_EQ(record(),
            "arg:-lc\narg:--\narg:printf 'hello %s\\n' world; exit 7\nterm:xterm-256color\ncwd:" +
                work_.string() + "\n");
  EXPECT_NE(sink_.output("s1").find("hello world"), std::string::npos) << sink_.output("s1");
  auto events = sink_.events();
  EXPECT_EQ(events.back().name, "pty:exit");
  EXPECT_EQ(events.back().payload, R"({"session_id":"s1","code":7})");
  for (const auto& e : events) {
    if (e.name == "pty:data") {
      EXPECT_NE(e.json()["data"], "") << "no empty chunk";
    }
  }
  EXPECT_FALSE(registry_.pty_alive("s1"));
}

TEST_F(RegistryTest, AFloodArrivesWholeWithNoCharacterSplit) {
  // 3 MiB of two-byte characters: reads of 8192 bytes and the batches they join cut them
  // anywhere, yet every character arrives once and whole, and the end comes after all of it.
  open("s1",
       "head -c 3145728 /dev/zero | tr '\\000' x | sed 's/x/\xC3\xA9/g; s/$/.../' | "
       "tr -d '\\n'; exit 0");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1, std::chrono::seconds(60)));
  std::string all = sink_.output("s1");
  std::string expected;
  for (int i = 0; i < 3145728; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(all.size(), expected.size() + 3);
  EXPECT_EQ(all, expected + "...");
  EXPECT_EQ(sink_.events().back().name, "pty:exit");
}

// The pacing through the whole reader: what the terminal and its program meet while the page
// holds its output (the pacing's own cases are in output_pacer_test.cpp).
TEST_F(RegistryTest, AFloodWaitsUntilThePageHasTakenItsOutput) {
  // Output the page has not taken holds the reader back: after a megabyte on its way the
  // program writing blocks in the full terminal until the page takes it; then all of it comes.
  registry_.set_taken_wait(std::chrono::minutes(5));
  sink_.hold_paced();
  open("s1", "head -c 4194304 /dev/zero | tr '\\000' x; printf END; exit 0");
  // The event that brings the output on its way to a megabyte is the last before the wait.
  size_t held = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       held < 1024u * 1024 && std::chrono::steady_clock::now() < end;
       held = sink_.output("s1").size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(held, 1024u * 1024);
  EXPECT_LT(held, 1024u * 1024 + 256 * 1024);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink_.output("s1").size(), held);
  EXPECT_TRUE(registry_.pty_alive("s1"));
  sink_.release_paced();
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1, std::chrono::seconds(60)));
  EXPECT_EQ(sink_.output("s1"), std::string(4194304, 'x') + "END");
}

TEST_F(RegistryTest, APageThatNeverTakesOutputOnlySlowsTheTerminal) {
  registry_.set_taken_wait(std::chrono::milliseconds(20));
  sink_.hold_paced();
  open("s1", "head -c 4194304 /dev/zero | tr '\\000' y; printf END; exit 0");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1, std::chrono::seconds(60)));
  EXPECT_EQ(sink_.output("s1"), std::string(4194304, 'y') + "END");
  sink_.release_paced();
}

TEST_F(RegistryTest, OutputWhileThePageHasNotTakenTheLastEventJoinsTheNext) {
  // The first piece goes at once; the two written while the page still holds it come together
  // once the page takes it, and the end comes after them.
  registry_.set_taken_wait(std::chrono::minutes(5));
  sink_.hold_paced();
  const fs::path written = work_ / "written";
  open("s1", "printf first; sleep 0.3; printf second; sleep 0.3; printf third; touch " +
                 written.string() + "; read line; exit 0");
  ASSERT_TRUE(sink_.wait_for_count("pty:data", 1));
  for (int i = 0; i < 1000 && !fs::exists(written); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(written));
  // What the program wrote is read by now, though not sent.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(sink_.output("s1"), "first");
  sink_.release_paced();
  for (int i = 0; i < 1000 && sink_.output("s1") != "firstsecondthird"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sink_.output("s1"), "firstsecondthird");
  size_t data = 0;
  for (const auto& e : sink_.events()) data += e.name == "pty:data";
  EXPECT_EQ(data, 2u);
  registry_.pty_write("s1", "\n");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1));
  EXPECT_EQ(sink_.events().back().name, "pty:exit");
}

// The shells themselves, not ours: a command that starts with "-" is run, not read as options.
TEST_F(RegistryTest, ACommandStartingWithADashRunsAsTyped) {
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    base::testing::ScopedEnv real("SHELL", shell);
    RecordingSink sink;
    registry_.pty_open(sink, "s1", work_.string(),
                       "-n-not-an-option 2>/dev/null; echo ran-$((5*5))", 80, 24);
    ASSERT_TRUE(sink.wait_for_count("pty:exit", 1)) << shell;
    EXPECT_NE(sink.output("s1").find("ran-25"), std::string::npos) << shell << sink.output("s1");
    EXPECT_EQ(sink.output("s1").find("invalid option"), std::string::npos) << sink.output("s1");
  }
}

TEST_F(RegistryTest, AnAgentCommandGetsTheCockpitOfItsSession) {
  tolva_core::session::SessionManager store;
  std::string id = store.create_session(std::string("pane")).id;
  open(id, "claude --model opus");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1));
  fs::path config = home() / ".tolva" / "cockpit" / ("mcp-" + id + ".json");
  EXPECT_TRUE(fs::exists(config));
  EXPECT_EQ(record(), "arg:-lc\narg:--\narg:claude --model opus --mcp-config '" + config.string() +
                          "'\nterm:xterm-256color\ncwd:" + work_.string() + "\n");
  EXPECT_EQ(store.get_session(id).session.profile, std::optional<std::string>("default"));

  // Other commands run as typed.
  RecordingSink sink;
  registry_.pty_open(sink, id, work_.string(), "make test", 80, 24);
  ASSERT_TRUE(sink.wait_for_count("pty:exit", 1));
  EXPECT_TRUE(record().starts_with("arg:-lc\narg:--\narg:make test\nterm:")) << record();
}

TEST_F(RegistryTest, ExitCodes) {
  struct Case {
    std::string command;
    std::string code;
  };
  for (const auto& [command, code] :
       std::vector<Case>{{"true", "0"}, {"exit 255", "255"}, {"kill -9 $$", "137"}}) {
    RecordingSink sink;
    registry_.pty_open(sink, "s1", work_.string(), command, 80, 24);
    ASSERT_TRUE(sink.wait_for_count("pty:exit", 1)) << command;
    EXPECT_EQ(sink.named("pty:exit")[0].payload, R"({"session_id":"s1","code":)" + code + "}")
        << command;
    EXPECT_FALSE(registry_.pty_alive("s1"));
  }
}

TEST_F(RegistryTest, CharacterSplitAcrossReadsAndInvalidBytes) {
  // The euro sign's last byte comes a moment after its first two.
  open("s1", R"(printf '<\342\202'; sleep 0.3; printf '\254|\377|>')");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1));
  EXPECT_EQ(sink_.output("s1"), "<\xE2\x82\xAC|\xEF\xBF\xBD|>");
}

TEST_F(RegistryTest, TypingAndResizing) {
  open("s1", std::nullopt, 80, 24);
  ASSERT_TRUE(sink_.wait_for_output("s1", "ready"));
  registry_.pty_write("s1", "size\n");
  EXPECT_TRUE(sink_.wait_for_output("s1", "size:24 80"));
  registry_.pty_resize("s1", 100, 30);
  registry_.pty_write("s1", "size\n");
  EXPECT_TRUE(sink_.wait_for_output("s1", "size:30 100"));
  registry_.pty_write("s1", "h\xC3\xA9llo\n");
  EXPECT_TRUE(sink_.wait_for_output("s1", "got:h\xC3\xA9llo"));
  registry_.pty_write("s1", "quit\n");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1));
  EXPECT_EQ(sink_.named("pty:exit")[0].payload, R"({"session_id":"s1","code":3})");
}

TEST_F(RegistryTest, ReopeningClosesTheEarlierTerminalWithoutItsExit) {
  open("s1", "echo $$ > \"$HOME/first.pid\"; exec sleep 30");
  fs::path pid_file = home() / "first.pid";
  for (int i = 0; i < 200 && !fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  pid_t first = std::stoi(base::read_file_if_exists(pid_file).value_or("0"));
  ASSERT_GT(first, 0);
  open("s1", "echo second");
  // The first child was killed and reaped before the new terminal opened.
  EXPECT_EQ(::kill(first, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1));
  registry_.shutdown();
  auto exits = sink_.named("pty:exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].payload, R"({"session_id":"s1","code":0})");
  EXPECT_NE(sink_.output("s1").find("second"), std::string::npos);
}

// Gone, or a zombie waiting for whoever adopted it: either way it runs no more.
bool ended(pid_t pid) {
  std::string stat = base::read_file_if_exists(fmt::format("/proc/{}/stat", pid)).value_or("");
  size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

bool wait_ended(pid_t pid) {
  for (int i = 0; i < 800 && !ended(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ended(pid);
}

// The number the terminal printed between "job:" and the next ":"; 0 when none came in time.
pid_t printed_job(RecordingSink& sink, const std::string& id) {
  for (int i = 0; i < 800; ++i) {
    std::string out = sink.output(id);
    size_t at = out.find("job:");
    if (at != std::string::npos && out.find(':', at + 4) != std::string::npos) {
      return std::stoi(out.substr(at + 4));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

// A job the shell started in the background goes with the pane, in the shell's own group and
// in one of its own (an interactive shell passes the hang-up on to its jobs, or the pane does).
TEST_F(RegistryTest, ClosingEndsTheJobsTheShellStarted) {
  open("s1", "sleep 1003 & echo \"job:$!:\"; exec sleep 1004");
  pid_t job = printed_job(sink_, "s1");
  ASSERT_GT(job, 0) << sink_.output("s1");
  EXPECT_FALSE(ended(job));
  registry_.pty_close("s1");
  EXPECT_TRUE(wait_ended(job)) << job;

  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash for the interactive case";
  shell_env_.emplace("SHELL", "/bin/bash");
  RecordingSink sink;
  registry_.pty_open(sink, "s2", work_.string(), std::nullopt, 80, 24);
  // Typed, the line is echoed: only the answer reads "job:".
  registry_.pty_write("s2", "sleep 1005 & echo \"jo\"\"b:$!:\"\n");
  pid_t interactive_job = printed_job(sink, "s2");
  ASSERT_GT(interactive_job, 0) << sink.output("s2");
  EXPECT_FALSE(ended(interactive_job));
  registry_.pty_close("s2");
  EXPECT_TRUE(wait_ended(interactive_job)) << interactive_job;
  EXPECT_EQ(sink.count("pty:exit"), 0u);

  // A shell that does not end on the hang-up (busy, or here ignoring it) passes nothing on: it is
  // killed once its time is up, and its jobs are hung up all the same.
  RecordingSink ignoring;
  registry_.pty_open(ignoring, "s3", work_.string(), std::nullopt, 80, 24);
  registry_.pty_write("s3", "sleep 1006 & trap '' HUP; echo \"jo\"\"b:$!:\"\n");
  pid_t ignored_job = printed_job(ignoring, "s3");
  ASSERT_GT(ignored_job, 0) << ignoring.output("s3");
  registry_.pty_close("s3");
  EXPECT_TRUE(wait_ended(ignored_job)) << ignored_job;
}

TEST_F(RegistryTest, TerminalsOfSessionsAreSeparate) {
  open("a", std::nullopt);
  open("b", std::nullopt);
  ASSERT_TRUE(sink_.wait_for_output("a", "ready"));
  ASSERT_TRUE(sink_.wait_for_output("b", "ready"));
  registry_.pty_write("b", "to-b\n");
  ASSERT_TRUE(sink_.wait_for_output("b", "got:to-b"));
  EXPECT_EQ(sink_.output("a").find("to-b"), std::string::npos);
  registry_.pty_close("a");
  EXPECT_FALSE(registry_.pty_alive("a"));
  EXPECT_TRUE(registry_.pty_alive("b"));
}

TEST_F(RegistryTest, CommandsOnAnIdWithoutTerminalSucceed) {
  EXPECT_NO_THROW(registry_.pty_write("nope", "ls\n"));
  EXPECT_NO_THROW(registry_.pty_resize("nope", 10, 10));
  EXPECT_NO_THROW(registry_.pty_close("nope"));
  EXPECT_NO_THROW(registry_.pty_end("nope"));
  EXPECT_FALSE(registry_.pty_alive("nope"));
  AgentStatus status = registry_.agent_status("nope");
  EXPECT_EQ(base::json::to_compact(status), R"({"attached":false,"persisted":false,"tmux":false})");
}

TEST_F(RegistryTest, OpenFailures) {
  EXPECT_EQ(open_error("s1", (home() / "missing").string()),
            "could not start the terminal: No such file or directory (os error 2)");
  EXPECT_FALSE(registry_.pty_alive("s1"));

  shell_env_.emplace("SHELL", (home() / "no-such-shell").string());
  EXPECT_EQ(open_error("s1", work_.string()),
            "could not start the terminal: No such file or directory (os error 2)");
  EXPECT_FALSE(registry_.pty_alive("s1"));

  // Ids that could name another file or tmux session are none.
  for (std::string id : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(open_error(id, work_.string()), "Session not found: " + id);
  }
}

// Cut at its NUL, the folder would open the terminal elsewhere and the command would run
// something shorter than asked: both are refused before anything starts.
TEST_F(RegistryTest, FoldersAndCommandsHoldingANulAreRefused) {
  const std::string cut_folder = work_.string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(open_error("s1", cut_folder),
            "a terminal folder cannot contain a NUL character: " + base::debug_quote(cut_folder));
  const std::string cut_command("echo safe\0; rm -rf x", 20);
  try {
    registry_.pty_open(sink_, "s1", work_.string(), cut_command, 80, 24);
    ADD_FAILURE() << "opened";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.what(),
              "an agent command cannot contain a NUL character: " + base::debug_quote(cut_command));
  }
  EXPECT_FALSE(registry_.pty_alive("s1"));
}

TEST_F(RegistryTest, FailedOpenLeavesNoEarlierTerminal) {
  open("s1", std::nullopt);
  ASSERT_TRUE(sink_.wait_for_output("s1", "ready"));
  EXPECT_NE(open_error("s1", (home() / "missing").string()), "(opened)");
  EXPECT_FALSE(registry_.pty_alive("s1"));
}

}  // namespace
}  // namespace tolva_desktop::pty
