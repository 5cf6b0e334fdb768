// The agent command settings through the dispatcher, over a real config.toml and session store
// in a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/src/files.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::error;
using testing::ok;
using tolva_core::config::ClaudeCodeConfig;
using tolva_core::config::Config;
using tolva_core::session::SessionManager;

// Each test works on its own home folder and its own harness, so neither the file nor the state in
// memory carries over from one test to the next.
class AgentCommandTest : public base::testing::HomeTest {
 protected:
  fs::path config_file() const { return home() / ".tolva" / "config.toml"; }

  // Settings the agent commands never edit, so a save that lost them shows.
  Config stored_config() const {
    Config c;
    c.known_projects = {"/work/a"};
    c.agent_commands = {{"/work/a", "codex"}};
    c.claude_code = ClaudeCodeConfig{.permission_mode = "plan", .model = "m-1", .profile = "work"};
    return c;
  }

  // Loads the file afresh instead of asking the harness, so a change that reached memory but not
  // the disk does not pass.
  std::map<std::string, std::string> commands_in_file() const {
    return Config::load(config_file()).agent_commands;
  }

  testing::CommandHarness harness_;
};

TEST_F(AgentCommandTest, CommandsRunAsTasks) {
  for (const char* name : {"installed_agents", "agent_commands", "set_agent_command",
                           "clear_agent_command", "adopt_agent_commands", "set_session_agent"}) {
    // The lookup answers a pointer that is null for an unknown name, so the assert has to stop the
    // test before `mode` is read.
    const ipc::Command* c = commands::command_table().find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, ipc::Mode::Async) << name;
  }
}

TEST_F(AgentCommandTest, InstalledAgentsAreListedInProbeOrder) {
  fs::path bin = home() / "bin";
  fs::create_directories(bin);
  // The script drops its first argument, a flag, and runs the second as the command text. It names
  // /bin/sh by its full path because the PATH it sets holds nothing but `bin`.
  fs::path shell = home() / "fake-login-shell";
  // Stands in for the login shell: runs the look-up with only `bin` on the PATH.
  base::write_file_atomic(shell,
                          "#!/bin/sh\nshift\nPATH=" + bin.string() + " exec /bin/sh -c \"$1\"\n");
  fs::permissions(shell, fs::perms::owner_all);
  base::testing::ScopedEnv env("SHELL", shell.string());
  // `bin` is still empty, so an empty list here shows that programs installed on the machine
  // running the test do not leak into the answer.
  EXPECT_EQ(harness_.call("installed_agents"), ok("[]"));
  // Created in the opposite order to the expected answer, so the order checked below cannot come
  // from the order of creation.
  for (const char* name : {"opencode", "claude"}) {
    base::write_file_atomic(bin / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  base::write_file_atomic(bin / "gemini", "not a program\n");  // not executable
  EXPECT_EQ(harness_.call("installed_agents"), ok(R"(["claude","opencode"])"));
}

TEST_F(AgentCommandTest, SetStoresTheTrimmedCommandAndSavesIt) {
  // Saved before `initialize`, which is the call that brings these settings into memory.
  stored_config().save(config_file());
  ASSERT_TRUE(harness_.call("initialize").ok);
  EXPECT_EQ(harness_.call("agent_commands"), ok(R"({"/work/a":"codex"})"));

  // A null project and an absent one both stand for the `*` key: after this call and the next, the
  // map holds no key besides `*` and /work/a.
  EXPECT_EQ(harness_.call("set_agent_command", R"({"project":null,"command":"  claude --x \t"})"),
            ok("null"));
  EXPECT_EQ(harness_.call("set_agent_command", R"({"command":"gemini"})"), ok("null"));
  // A blank command trims to an empty string, which is stored as a value of its own. It replaces
  // "codex" and leaves the key in place, unlike `clear_agent_command`.
  EXPECT_EQ(harness_.call("set_agent_command", R"({"project":"/work/a","command":"  "})"),
            ok("null"));
  EXPECT_EQ(harness_.call("agent_commands"), ok(R"({"*":"gemini","/work/a":""})"));
  // Starting from the full stored value makes the comparison cover the known projects and the
  // agent section too, not just the edited map.
  Config expected = stored_config();
  expected.agent_commands = {{"*", "gemini"}, {"/work/a", ""}};
  EXPECT_EQ(Config::load(config_file()), expected);
}

TEST_F(AgentCommandTest, AnEditBeforeInitializeKeepsTheFilesSettings) {
  stored_config().save(config_file());
  // Nothing was loaded yet, so the command has to take the file's settings in first. Saving the
  // empty state in memory would drop /work/a and the rest.
  EXPECT_EQ(harness_.call("set_agent_command", R"({"project":"/work/b","command":"claude"})"),
            ok("null"));
  Config expected = stored_config();
  expected.agent_commands["/work/b"] = "claude";
  EXPECT_EQ(Config::load(config_file()), expected);
  // The file's value has also become the one in memory: /work/a is listed although no command of
  // this test set it.
  EXPECT_EQ(harness_.call("agent_commands"), ok(R"({"/work/a":"codex","/work/b":"claude"})"));
}

TEST_F(AgentCommandTest, AFileThatCannotBeReadIsNeverOverwritten) {
  // The table header is never closed, so the text does not parse as TOML.
  const std::string broken = "[agent_commands\n";
  base::testing::write_file(config_file(), broken);
  for (const char* call : {"set_agent_command", "clear_agent_command", "adopt_agent_commands"}) {
    // Adopting takes a whole map, while the other two name one project. The extra `command` key
    // does not stop `clear_agent_command`, whose failure below comes from the file and not from
    // its arguments.
    std::string args = std::string(call) == "adopt_agent_commands"
                           ? R"({"commands":{"*":"claude"}})"
                           : R"({"project":"*","command":"claude"})";
    testing::Answer a = harness_.call(call, args);
    EXPECT_FALSE(a.ok) << call;
    EXPECT_TRUE(a.text.starts_with("Failed to save config: Failed to parse config file: " +
                                   base::debug_quote(config_file()) + ": "))
        << a.text;
    // Compared as raw text, since a file that does not parse cannot be compared as a
    // configuration.
    EXPECT_EQ(base::testing::read_file(config_file()), broken) << call;
  }
}

TEST_F(AgentCommandTest, AFailedSaveKeepsTheChangeInMemory) {
  // With no file present this succeeds and leaves an empty map, so the later failure can only come
  // from the save.
  ASSERT_TRUE(harness_.call("initialize").ok);
  // The file turns unreadable after it was loaded; a save must not replace it.
  base::testing::write_file(config_file(), "[agent_commands\n");
  testing::Answer a = harness_.call("set_agent_command", R"({"command":"claude"})");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.starts_with("Failed to save config: ")) << a.text;
  EXPECT_EQ(base::testing::read_file(config_file()), "[agent_commands\n");
  EXPECT_EQ(harness_.call("agent_commands"), ok(R"({"*":"claude"})"));
}

TEST_F(AgentCommandTest, ClearRemovesTheKeyAndSavesEvenWhenItIsAbsent) {
  ASSERT_TRUE(harness_.call("initialize").ok);
  // `initialize` creates no file, so the one found after the next call was written by clearing a
  // key that did not exist.
  ASSERT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(harness_.call("clear_agent_command", R"({"project":"/nowhere"})"), ok("null"));
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_EQ(harness_.call("set_agent_command", R"({"project":"/p","command":"codex"})"),
            ok("null"));
  EXPECT_EQ(harness_.call("set_agent_command", R"({"project":"/q","command":"claude"})"),
            ok("null"));
  EXPECT_EQ(harness_.call("clear_agent_command", R"({"project":"/p"})"), ok("null"));
  EXPECT_EQ(harness_.call("agent_commands"), ok(R"({"/q":"claude"})"));
  EXPECT_EQ(commands_in_file(), (std::map<std::string, std::string>{{"/q", "claude"}}));
}

TEST_F(AgentCommandTest, AdoptTakesAMapOnlyIntoAnEmptyOne) {
  ASSERT_TRUE(harness_.call("initialize").ok);
  // There is nothing to take from an empty map, so the answer is false and no file appears, even
  // though the map in memory is empty too.
  EXPECT_EQ(harness_.call("adopt_agent_commands", R"({"commands":{}})"), ok("false"));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(harness_.call("adopt_agent_commands", R"({"commands":{"*":"claude","/p":"codex"}})"),
            ok("true"));
  EXPECT_EQ(commands_in_file(),
            (std::map<std::string, std::string>{{"*", "claude"}, {"/p", "codex"}}));

  // A map of its own already: nothing changes and nothing is written.
  ASSERT_EQ(harness_.call("clear_agent_command", R"({"project":"/p"})"), ok("null"));
  // Moved an hour back so that a rewrite would change the time visibly, even when it falls within
  // the same clock tick as the earlier save.
  fs::last_write_time(config_file(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back instead of reusing the computed time, because the file system may store it with less
  // precision.
  const auto written = fs::last_write_time(config_file());
  // Clearing /p left `*` in the map, and one remaining key is enough to refuse the whole offered
  // map; the two are not merged.
  EXPECT_EQ(harness_.call("adopt_agent_commands", R"({"commands":{"/x":"gemini"}})"), ok("false"));
  EXPECT_EQ(fs::last_write_time(config_file()), written);
  EXPECT_EQ(harness_.call("agent_commands"), ok(R"({"*":"claude"})"));
}

TEST_F(AgentCommandTest, AdoptBeforeInitializeLooksAtTheFile) {
  stored_config().save(config_file());
  // The map in memory is still empty at this point, so deciding from memory alone would accept the
  // offer and replace the user's commands.
  EXPECT_EQ(harness_.call("adopt_agent_commands", R"({"commands":{"*":"claude"}})"), ok("false"));
  EXPECT_EQ(Config::load(config_file()), stored_config());
  EXPECT_EQ(harness_.call("agent_commands"), ok(R"({"/work/a":"codex"})"));
}

TEST_F(AgentCommandTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  EXPECT_EQ(harness_.call("set_agent_command", R"({"project":"/p"})"),
            error("invalid argument `command` of command `set_agent_command`: missing required "
                  "key"));
  // Null is refused here although `set_agent_command` accepts it: a key to clear must be named.
  EXPECT_FALSE(harness_.call("clear_agent_command", R"({"project":null})").ok);
  EXPECT_FALSE(harness_.call("adopt_agent_commands", R"({"commands":{"*":1}})").ok);
  EXPECT_FALSE(harness_.call("set_session_agent", R"({"command":"x"})").ok);
  // None of the four calls got as far as saving, which would have created the file.
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(AgentCommandTest, SessionAgentIsStoredAsGivenAndClearedByNull) {
  // A second store over the same home folder, so the checks read what the command wrote to the
  // session record.
  SessionManager store;
  std::string id = store.create_session().id;
  EXPECT_EQ(harness_.call("set_session_agent",
                          R"({"sessionId":")" + id + R"(","command":"  FOO=1 codex  "})"),
            ok("null"));
  // The spaces survive, unlike in `set_agent_command`, which trims its value before storing it.
  EXPECT_EQ(store.get_session(id).session.agent_command, "  FOO=1 codex  ");
  EXPECT_EQ(harness_.call("set_session_agent", R"({"sessionId":")" + id + R"(","command":null})"),
            ok("null"));
  // Null removes the value altogether; an empty string would compare unequal to `nullopt`.
  EXPECT_EQ(store.get_session(id).session.agent_command, std::nullopt);
  EXPECT_EQ(harness_.call("set_session_agent", R"({"sessionId":"nope","command":"x"})"),
            error("Session not found: nope"));
  // A session's agent is kept with the session, so setting it must not create the configuration
  // file.
  EXPECT_FALSE(fs::exists(config_file()));
}

}  // namespace
}  // namespace tolva_desktop::commands
