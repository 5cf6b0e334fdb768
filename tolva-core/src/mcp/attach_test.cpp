// Reading a pane's agent command, writing its MCP configuration and attaching the cockpit.
#include "tolva-core/src/mcp/attach.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/time.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::mcp {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(ShellWordsTest, QuotesEscapesAndBlanks) {
  // The literals are C++ escaped: `'c\\d'` holds one backslash, which single quotes keep. Quotes
  // may open in the middle of a word, so `a'b c'd` is the single word `ab cd`. The row `x "y \`
  // ends inside an open quote on a backslash with nothing after it: the blank stays, the backslash
  // goes, and the last word is `y` with a trailing blank.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"CLAUDE_CONFIG_DIR='/Users/ann/.claude-work' claude --model 'opus 4'",
       {"CLAUDE_CONFIG_DIR=/Users/ann/.claude-work", "claude", "--model", "opus 4"}},
      {"CLAUDE_CONFIG_DIR=\"/Users/ann/.claude-work\" claude --model \"opus 4\"",
       {"CLAUDE_CONFIG_DIR=/Users/ann/.claude-work", "claude", "--model", "opus 4"}},
      {"a\\ b 'c\\d'", {"a b", "c\\d"}},
      {"\"e\\\"f\"", {"e\"f"}},
      {"\"\\\\ \\x\"", {"\\ x"}},
      {"\"\"", {""}},
      {"''  x", {"", "x"}},
      {"", {}},
      {" \t\n ", {}},
      {"a'b c'd", {"ab cd"}},
      {"x 'y z", {"x", "y z"}},
      {"x \"y \\", {"x", "y "}},
      {"tail\\", {"tail"}},
      {"\\", {}},
      {"\\'q", {"'q"}},
      {"a;b|c&$HOME ~ #x >f", {"a;b|c&$HOME", "~", "#x", ">f"}},
      // Unicode blanks separate words too: no-break space, em space, ideographic space.
      {"a\u00a0b\u2003c\u3000d", {"a", "b", "c", "d"}},
      {"na\u00efve 'caf\u00e9 au lait'", {"na\u00efve", "caf\u00e9 au lait"}},
  };
  for (const auto& [line, words] : cases) {
    EXPECT_EQ(shell_words(line), words) << line;
  }
}

TEST(CommandLineTest, EnvAssignments) {
  // The argument is one word already split off, so a blank in the value is allowed, and just the
  // part before the first '=' is checked, which lets `a=b=c` through.
  for (const char* yes : {"FOO_1=x", "A=", "_=1", "a=b=c", "X=has blank"}) {
    EXPECT_TRUE(is_env_assignment(yes)) << yes;
  }
  // The last row starts with a non-ASCII letter, whose UTF-8 bytes lie outside the ASCII ranges
  // that a name may use.
  for (const char* no : {"=x", "1A=x", "A-B=x", "A", "", "A.B=x", "\u00c9=x"}) {
    EXPECT_FALSE(is_env_assignment(no)) << no;
  }
}

TEST(CommandLineTest, ClaudeCommands) {
  // `'claude'` passes because the quotes are gone before the name is compared, and `claude-`
  // because the prefix alone is enough.
  for (const char* yes : {"claude", "/opt/homebrew/bin/claude --resume", "X=1 claude-beta",
                          "claude-", "A=1 B=2 ./claude", "'claude' -p hi"}) {
    EXPECT_TRUE(is_claude_code(yes)) << yes;
  }
  // `X=1` runs out of words before a program is found, and `/usr/bin/` leaves an empty name after
  // its last slash. `claudex` and `claude.sh` lack the hyphen that the prefix needs.
  for (const char* no : {"npx claude", "env claude", "Claude", "claude.sh", "X=1", "", "   ",
                         "/usr/bin/", "codex", "claudex"}) {
    EXPECT_FALSE(is_claude_code(no)) << no;
  }
}

TEST(CommandLineTest, ProfileInCommand) {
  // The tilde is never expanded, since the last path component alone decides. An assignment after
  // the program is an ordinary argument, so that row gives "default". An empty value and `/` both
  // reduce to an empty folder name, which yields none rather than "default".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"claude", "default"},
      {"CLAUDE_CONFIG_DIR=~/.claude-work/ claude", "work"},
      {"CLAUDE_CONFIG_DIR=/tmp/.claude claude", "default"},
      {"CLAUDE_CONFIG_DIR=/tmp/cfg claude", std::nullopt},
      {"claude CLAUDE_CONFIG_DIR=~/.claude-x", "default"},
      {"codex", std::nullopt},
      {"CLAUDE_CONFIG_DIR=~/.claude-a CLAUDE_CONFIG_DIR=~/.claude-b claude", "a"},
      {"X=1 CLAUDE_CONFIG_DIR='/Users/ann/.claude-my work' claude", "my work"},
      {"CLAUDE_CONFIG_DIR=.claude-rel//// claude", "rel"},
      {"CLAUDE_CONFIG_DIR= claude", std::nullopt},
      {"CLAUDE_CONFIG_DIR=/ claude", std::nullopt},
      {"CLAUDE_CONFIG_DIR=~/.claude- claude", std::nullopt},
      {"CLAUDE_CONFIG_DIR=~/.claude-work codex", std::nullopt},
  };
  for (const auto& [line, profile] : cases) {
    EXPECT_EQ(profile_in_command(line), profile) << line;
  }
}

// Supplies home(), the folder under which the expected configuration paths are built.
class CockpitConfigTest : public base::testing::HomeTest {};

TEST_F(CockpitConfigTest, PathChecksTheSessionId) {
  EXPECT_EQ(cockpit_config_path("abc-DEF_12"),
            home() / ".tolva" / "cockpit" / "mcp-abc-DEF_12.json");
  for (const char* bad : {"a/b", "a.b", "", "..", "a b", "a\"b\\", "\u00e9t\u00e9", "x\n"}) {
    try {
      // The result is of no interest: the call has to throw, and reaching the next line fails the
      // test for that id.
      cockpit_config_path(bad);
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.full(), "not a session id: " + base::debug_quote(bad));
    }
  }
  // The loop above builds its expected text with debug_quote itself, so this literal pins what the
  // quoting looks like. That `a/b` throws at all is already settled there.
  try {
    cockpit_config_path("a/b");
  } catch (const base::Error& e) {
    EXPECT_EQ(e.full(), "not a session id: \"a/b\"");
  }
}

TEST_F(CockpitConfigTest, WrittenFileNamesTheExecutableInMcpMode) {
  fs::path path = write_cockpit_config("/opt/tolva/bin/tolva-desktop", "abc");
  EXPECT_EQ(path, home() / ".tolva" / "cockpit" / "mcp-abc.json");
  std::string text = *base::read_file_if_exists(path);
  // Compared as a whole to fix the layout, including the missing final newline. The keys are
  // sorted because nlohmann::json keeps objects in an ordered map by default, whatever order they
  // were given in.
  EXPECT_EQ(text,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tolva-cockpit\": {\n"
            "      \"args\": [\n"
            "        \"--mcp-stdio\",\n"
            "        \"--mcp-session\",\n"
            "        \"abc\"\n"
            "      ],\n"
            "      \"command\": \"/opt/tolva/bin/tolva-desktop\",\n"
            "      \"type\": \"stdio\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["mcpServers"]["tolva-cockpit"]["type"], "stdio");

  // Writing again replaces the file whole and leaves no temporary file beside it.
  write_cockpit_config(std::string("/odd/\xff/tolva-desktop"), "abc");
  doc = nlohmann::json::parse(*base::read_file_if_exists(path));
  // The byte 0xff can't occur in UTF-8, so lossy_utf8 puts U+FFFD, the bytes EF BF BD, in its
  // place.
  EXPECT_EQ(doc["mcpServers"]["tolva-cockpit"]["command"], "/odd/\xef\xbf\xbd/tolva-desktop");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"mcp-abc.json"});
}

TEST_F(CockpitConfigTest, WriteFailuresAreTheSystemsErrors) {
  EXPECT_THROW(write_cockpit_config("/x", "a.b"), base::Error);
  // A plain file where the .tolva folder belongs makes creating the cockpit folder below it fail
  // with ENOTDIR, which is 20 on Linux.
  base::testing::write_file(home() / ".tolva", "not a folder");
  try {
    write_cockpit_config("/x", "abc");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.full(), "Not a directory (os error 20)");
  }
}

TEST(CommandLineTest, CommandWithCockpit) {
  EXPECT_EQ(command_with_cockpit("claude", "/Users/ann/.tolva/cockpit/mcp-abc.json"),
            "claude --mcp-config '/Users/ann/.tolva/cockpit/mcp-abc.json'");
  EXPECT_EQ(command_with_cockpit("X=1 claude --resume", "/Users/o'neil/x.json"),
            "X=1 claude --resume --mcp-config '/Users/o'\\''neil/x.json'");
  EXPECT_EQ(command_with_cockpit("claude", "/a/'b'/c.json"),
            "claude --mcp-config '/a/'\\''b'\\''/c.json'");
  // The raw line is searched for the text, so even `--x--mcp-config-file`, a different option that
  // merely contains it, keeps the command as it is.
  for (const char* kept : {"claude --mcp-config x.json", "claude --mcp-config=x.json",
                           "claude --x--mcp-config-file y", "codex", "npx claude", ""}) {
    EXPECT_EQ(command_with_cockpit(kept, "/c.json"), std::nullopt) << kept;
  }
  // The appended path reads back as one word.
  auto line = command_with_cockpit("claude", "/Users/o'neil/my dir/x.json");
  // shell_words joins the quoted part, the escaped apostrophe and the reopened quoted part into
  // one word, undoing what command_with_cockpit did; the blank in `my dir` stays inside the
  // quotes.
  EXPECT_EQ(shell_words(*line), (Words{"claude", "--mcp-config", "/Users/o'neil/my dir/x.json"}));
}

class AttachCockpitTest : public base::testing::HomeTest {
 protected:
  // The session has to exist beforehand, because recording a profile for an unknown id fails with
  // "Session not found". No profile is set here, so a value found later comes from attach_cockpit.
  void SetUp() override {
    session::SessionData data{
        .session = {
            .id = kId, .title = "Pane", .created_at = base::Time{}, .updated_at = base::Time{}}};
    session::SessionManager store;
    store.save_session_data(data);
    store.save_index(session::SessionIndex{.sessions = {data.session}});
  }
  // Reads through a manager of its own, separate from the one attach_cockpit opened, so the
  // profile must have been stored and not just held in that object.
  std::optional<std::string> stored_profile() {
    return session::SessionManager().get_session(kId).session.profile;
  }
  // Hex digits and hyphens only, so cockpit_config_path accepts it as part of the file name.
  static constexpr const char* kId = "5e55e55e-0000-4000-8000-000000000001";
};

TEST_F(AttachCockpitTest, RecordsTheProfileAndAttaches) {
  ::testing::internal::CaptureStderr();
  std::string out = attach_cockpit("CLAUDE_CONFIG_DIR=~/.claude-work claude", kId,
                                   fs::path("/opt/tolva-desktop"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  fs::path config = home() / ".tolva" / "cockpit" / (std::string("mcp-") + kId + ".json");
  // The assignment comes back exactly as typed, its tilde still unquoted, so the shell that runs
  // the command can expand it.
  EXPECT_EQ(out, "CLAUDE_CONFIG_DIR=~/.claude-work claude --mcp-config '" + config.string() + "'");
  EXPECT_EQ(stored_profile(), "work");
  EXPECT_TRUE(fs::exists(config));

  // Another agent: the configuration is still written, the command and the profile stay.
  fs::remove(config);
  // profile_in_command gives none for codex, so nothing is recorded and "work" from the first call
  // remains.
  EXPECT_EQ(attach_cockpit("codex --full-auto", kId, fs::path("/opt/tolva-desktop")),
            "codex --full-auto");
  EXPECT_TRUE(fs::exists(config));
  EXPECT_EQ(stored_profile(), "work");
}

TEST_F(AttachCockpitTest, FailuresLeaveTheCommandAsTyped) {
  // No executable found: nothing is written, but the profile is still recorded.
  EXPECT_EQ(attach_cockpit("claude", kId, std::nullopt), "claude");
  // Without an executable the function returns before write_cockpit_config, so not even the folder
  // is created.
  EXPECT_FALSE(fs::exists(home() / ".tolva" / "cockpit"));
  EXPECT_EQ(stored_profile(), "default");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(attach_cockpit("claude", "not/an/id", fs::path("/x")), "claude");
  // The slashes make the id fail both steps. Two messages, in this order, show that a failed
  // recording doesn't keep the attaching from being tried.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tolva: could not record the pane's profile (Session not found: not/an/id)\n"
            "tolva: cockpit tools not attached (not a session id: \"not/an/id\")\n");
}

TEST(RunningExecutableTest, IsThisProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // The name of the test binary itself, so renaming that build target means changing this line as
  // well.
  EXPECT_EQ(exe->filename(), "tolva_core_test");
}

}  // namespace
}  // namespace tolva_core::mcp
