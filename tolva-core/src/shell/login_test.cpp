/*
 * Runs the look-ups against a real login shell in a home folder made for the tests, so what is
 * found depends on the ~/.profile written there. The fixture writes that profile before a test
 * body runs; the body adds small scripts, may write a new profile, then calls which_login or
 * claude_cli_path. A shell that reads the profile adds a line to a log, and counting the lines
 * tells how many look-ups really started a shell.
 */
#include "tolva-core/src/shell/login.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::shell {
namespace {

namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::write_file;

// A missing file counts as 0, so a test may ask before a shell has started.
size_t line_count(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  std::string text = read_file(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A login shell /bin/sh whose ~/.profile puts ~/fake-bin first on PATH and notes every start in
// ~/shell-runs.log; `extra` is appended to the profile.
class LoginShellTest : public base::testing::HomeTest {
 protected:
  void SetUp() override { write_profile(""); }

  // Builds the profile anew each time, so the log line and the PATH line stand before `extra`
  // whatever a test passes.
  void write_profile(const std::string& extra) {
    write_file(home() / ".profile",
               "echo started >> \"$HOME/shell-runs.log\"\n"
               "PATH=\"$HOME/fake-bin:$PATH\"\n" +
                   extra);
  }
  fs::path add_program(const std::string& name) {
    fs::path program = home() / "fake-bin" / name;
    write_file(program, "#!/bin/sh\nexit 0\n");
    // Without the execute bit the script would not count as a program.
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  size_t shell_runs() const { return line_count(home() / "shell-runs.log"); }

  // Keeps the tests from depending on the $SHELL of whoever runs them.
  ScopedEnv shell_{"SHELL", "/bin/sh"};
};

TEST(LoginShell, FallsBackToBinShWhenShellIsUnsetOrBlank) {
  struct Case {
    const char* value;
    std::string shell;
  };
  // A null value means unset. Blanks around a real path are kept, while the byte 0xff makes the
  // value invalid UTF-8 and gives the fallback.
  const Case cases[] = {
      {nullptr, "/bin/sh"},         {"", "/bin/sh"},
      {"  \t", "/bin/sh"},          {"/bin/bash", "/bin/bash"},
      {" /bin/zsh ", " /bin/zsh "}, {"/bin/\xff", "/bin/sh"},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.value);
    EXPECT_EQ(login_shell(), c.shell) << (c.value ? c.value : "unset");
  }
}

TEST_F(LoginShellTest, FindsWhatTheLoginProfilePutsOnPath) {
  fs::path agent = add_program("fake-agent");
  fs::path versioned = add_program("tool_2.1+x");
  EXPECT_EQ(which_login("fake-agent"), agent.string());
  EXPECT_EQ(which_login("tool_2.1+x"), versioned.string());
  // The login PATH still holds the system folders.
  std::optional<std::string> sh = which_login("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->starts_with("/") && sh->ends_with("/sh")) << *sh;
  EXPECT_EQ(which_login("no-such-program-here"), std::nullopt);
}

TEST_F(LoginShellTest, ProfileOutputDoesNotChangeTheResult) {
  fs::path agent = add_program("fake-agent");
  // On a hit, `command -v` prints after these lines and so has the last word. On a miss the
  // path-like echo is last, and the non-zero exit is enough to turn it down.
  write_profile(
      "echo 'Welcome to the build box'\n"
      "echo '/usr/bin/not-this-one'\n"
      "echo >&2 'a warning on standard error'\n");
  EXPECT_EQ(which_login("fake-agent"), agent.string());
  EXPECT_EQ(which_login("no-such-program-here"), std::nullopt);
}

TEST_F(LoginShellTest, OnlyAbsolutePathsToExecutableFilesCount) {
  // `command -v` succeeds for functions, aliases and builtins but prints a bare name or an alias
  // definition, so exit status alone would let them through.
  write_profile(
      "agent_fn() { :; }\n"
      "alias agent_alias=true\n");
  EXPECT_EQ(which_login("agent_fn"), std::nullopt);
  EXPECT_EQ(which_login("agent_alias"), std::nullopt);
  EXPECT_EQ(which_login("cd"), std::nullopt);  // a builtin
}

TEST_F(LoginShellTest, NamesThatAreNotPlainAreNeverRun) {
  // With a real `a` on PATH, a name cut short at the blank, ";" or "|" would find something.
  add_program("a");
  const std::string names[] = {
      "",
      "a b",
      "$(touch \"$HOME/pwned\")",
      "`touch \"$HOME/pwned\"`",
      "a;touch pwned",
      "a|b",
      "../a",
      "fake-bin/a",
      "a\nb",
      "caf\xc3\xa9",
      "a*",
  };
  for (const auto& name : names) EXPECT_EQ(which_login(name), std::nullopt) << name;
  // No start at all shows the names are refused before a shell runs, not merely not found by it.
  EXPECT_EQ(shell_runs(), 0u);
  EXPECT_FALSE(fs::exists(home() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LoginShellTest, ShellInputIsClosed) {
  add_program("fake-agent");
  // `read` fails at once at end of input, which selects the `eof` branch.
  write_profile("if read line; then echo \"input: $line\"; else echo eof; fi > \"$HOME/stdin\"\n");
  EXPECT_TRUE(which_login("fake-agent"));
  EXPECT_EQ(read_file(home() / "stdin"), "eof\n");
}

TEST_F(LoginShellTest, AShellThatHangsIsStoppedAtTheTimeLimit) {
  add_program("fake-agent");
  // The shell would need 30 seconds against a limit of 300 ms, and the program does exist, so the
  // miss comes from the limit.
  write_profile("sleep 30\n");
  EXPECT_EQ(which_login("fake-agent", std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(LoginShellTest, AShellThatCannotStartFindsNothing) {
  add_program("fake-agent");
  ScopedEnv shell("SHELL", (home() / "no-such-shell").c_str());
  EXPECT_EQ(which_login("fake-agent"), std::nullopt);
}

TEST_F(LoginShellTest, ClaudePathIsKeptOnceFoundAndLookedUpAgainAfterAMiss) {
  // The kept path lasts for the process, so the first step needs it empty, and no `claude` in the
  // system folders on PATH.
  auto both_at_once = [] {
    std::optional<std::string> a, b;
    std::thread t1([&] { a = claude_cli_path(); });
    std::thread t2([&] { b = claude_cli_path(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    return a;
  };

  // Two misses: each caller runs its own look-up.
  EXPECT_EQ(both_at_once(), std::nullopt);
  EXPECT_EQ(shell_runs(), 2u);

  // Installed after the misses: found, by one look-up for both callers.
  fs::path claude = add_program("claude");
  EXPECT_EQ(both_at_once(), claude.string());
  // 2 + 1: a second look-up by the waiting caller would make it 4.
  EXPECT_EQ(shell_runs(), 3u);

  // Removed after the hit: the kept path is served without asking the shell.
  fs::remove(claude);
  EXPECT_EQ(claude_cli_path(), claude.string());
  EXPECT_EQ(shell_runs(), 3u);
}

}  // namespace
}  // namespace tolva_core::shell
