/*
 * Pins the exact text that a Config is written as, and the values and error messages that come
 * from reading TOML. Many cases run both ways: they write a Config, compare the text or parts of
 * it, then read it back and expect an equal Config. Since layout, key order, escapes and error
 * positions are compared literally, a change to any of them in the reader or writer has to be
 * matched here.
 */
#include "tolva-core/src/config/toml_form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/error.hpp"

namespace tolva_core::config {
namespace {

// Gives the message of the base::Error that reading throws, or a marker that no expected message
// equals. An exception of another type is not caught and fails the test.
std::string error_of(std::string_view text) {
  try {
    config_from_toml(text);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The defaults set all three limits, so they appear in the text. The unset project_root and
// claude_code leave no line, while known_projects and [agent_commands] are written though empty.
TEST(ConfigToml, DefaultConfigWritesTheFixedLayout) {
  EXPECT_EQ(config_to_toml(Config{}),
            "known_projects = []\n"
            "\n"
            "[agent]\n"
            "max_iterations = 25\n"
            "max_total_tokens = 100000\n"
            "timeout_secs = 300\n"
            "continue_on_error = true\n"
            "initial_tool_choice = \"auto\"\n"
            "emit_events = true\n"
            "\n"
            "[agent_commands]\n");
}

TEST(ConfigToml, FullConfigWritesEveryTableInFieldOrder) {
  Config c;
  c.project_root = "/work/p";
  c.known_projects = {"/work/p", "/work/q"};
  // Two limits are unset, so max_iterations is the only limit in the expected [agent] table.
  c.agent = {.max_iterations = 5,
             .max_total_tokens = std::nullopt,
             .timeout_secs = std::nullopt,
             .continue_on_error = false,
             .initial_tool_choice = "required",
             .emit_events = false};
  c.claude_code = ClaudeCodeConfig{.cli_path = "/usr/local/bin/claude",
                                   .permission_mode = "plan",
                                   .max_thinking_tokens = 8000,
                                   .allowed_tools = {"Read"},
                                   .disallowed_tools = {"Bash", "Write"},
                                   .model = "claude-opus-4-8",
                                   .profile = "work"};
  // The output is ordered by the bytes of the key, not as listed here: * is 0x2A, / is 0x2F and m
  // is 0x6D. Only my-proj can be written without quotes.
  c.agent_commands = {{"my-proj", "gemini"}, {"/work/p", "codex --full-auto"}, {"*", "claude"}};
  const std::string text = config_to_toml(c);
  EXPECT_EQ(text,
            "project_root = \"/work/p\"\n"
            "known_projects = [\n"
            "    \"/work/p\",\n"
            "    \"/work/q\",\n"
            "]\n"
            "\n"
            "[agent]\n"
            "max_iterations = 5\n"
            "continue_on_error = false\n"
            "initial_tool_choice = \"required\"\n"
            "emit_events = false\n"
            "\n"
            "[claude_code]\n"
            "cli_path = \"/usr/local/bin/claude\"\n"
            "permission_mode = \"plan\"\n"
            "max_thinking_tokens = 8000\n"
            "allowed_tools = [\"Read\"]\n"
            "disallowed_tools = [\n"
            "    \"Bash\",\n"
            "    \"Write\",\n"
            "]\n"
            "model = \"claude-opus-4-8\"\n"
            "profile = \"work\"\n"
            "\n"
            "[agent_commands]\n"
            "\"*\" = \"claude\"\n"
            "\"/work/p\" = \"codex --full-auto\"\n"
            "my-proj = \"gemini\"\n");
  // Reading back must restore every field, including the two limits that the text leaves out.
  EXPECT_EQ(config_from_toml(text), c);
}

TEST(ConfigToml, UnsetClaudeCodeFieldsAreLeftOut) {
  Config c;
  c.claude_code = ClaudeCodeConfig{};
  // A default ClaudeCodeConfig carries a model, so it has to be cleared before its line can
  // disappear; cli_path, max_thinking_tokens and profile start unset.
  c.claude_code->model.reset();
  // The searched text runs from one header to the next, so any extra line within the section would
  // break the match.
  EXPECT_NE(config_to_toml(c).find("\n[claude_code]\n"
                                   "permission_mode = \"accept_edits\"\n"
                                   "allowed_tools = []\n"
                                   "disallowed_tools = []\n"
                                   "\n[agent_commands]\n"),
            std::string::npos)
      << config_to_toml(c);
}

TEST(ConfigToml, AwkwardTextsAreEscapedAndReadBack) {
  Config c;
  c.project_root = "/p/with \"quote\" and \\ back";
  // The keys cover three reasons for quoting: empty, a blank inside, and letters outside ASCII.
  // The values add quotes, a tab, a line feed and a control byte with no short escape.
  c.agent_commands = {{"", "x"}, {"a b", "say \"hi\"\tnow\n"}, {"ключ", "\x01"}};
  const std::string text = config_to_toml(c);
  EXPECT_NE(text.find("\"\" = \"x\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"a b\" = \"say \\\"hi\\\"\\tnow\\n\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ключ\" = \"\\u0001\"\n"), std::string::npos) << text;
  EXPECT_EQ(config_from_toml(text), c);
}

TEST(ConfigToml, EmptyTextAndEmptyTablesReadAsDefaults) {
  EXPECT_EQ(config_from_toml(""), Config{});
  // A comment produces no key, so this reads like the empty text and [agent] counts as absent,
  // which keeps its defaults.
  Config c = config_from_toml("\n# only a comment\n");
  EXPECT_EQ(c, Config{});
  EXPECT_FALSE(c.claude_code.has_value());
  EXPECT_EQ(c.agent.max_iterations, 25u);
  EXPECT_EQ(c.agent.max_total_tokens, 100000u);
  EXPECT_EQ(c.agent.timeout_secs, 300u);
  EXPECT_TRUE(c.agent.continue_on_error);
  EXPECT_EQ(c.agent.initial_tool_choice, "auto");
  EXPECT_TRUE(c.agent.emit_events);

  // A bare header is enough to set the optional section, and each field then takes its default.
  // The same bare header for [agent] would fail for its missing keys.
  Config cc = config_from_toml("[claude_code]\n");
  ASSERT_TRUE(cc.claude_code.has_value());
  EXPECT_EQ(*cc.claude_code, ClaudeCodeConfig{});
  EXPECT_EQ(cc.claude_code->permission_mode, "accept_edits");
  EXPECT_EQ(cc.claude_code->model, "claude-opus-4-8");
}

// Once [agent] is present, a limit it does not name is unset and does not fall back to 25, 100000
// or 300. The three keys given here are the ones the table must have.
TEST(ConfigToml, PresentAgentTableHasNoPerKeyDefaults) {
  Config c = config_from_toml(
      "[agent]\ncontinue_on_error = false\ninitial_tool_choice = \"none\"\nemit_events = true\n");
  EXPECT_EQ(c.agent.max_iterations, std::nullopt);
  EXPECT_EQ(c.agent.max_total_tokens, std::nullopt);
  EXPECT_EQ(c.agent.timeout_secs, std::nullopt);
  EXPECT_FALSE(c.agent.continue_on_error);
  EXPECT_EQ(c.agent.initial_tool_choice, "none");
  // Unset limits stay out of the file, and it still reads back the same.
  const std::string text = config_to_toml(c);
  // Both max_iterations and max_total_tokens contain this text, and with no [claude_code] section
  // max_thinking_tokens cannot appear either.
  EXPECT_EQ(text.find("max_"), std::string::npos);
  EXPECT_EQ(config_from_toml(text), c);
}

// Places unknown keys at the top level, inside both known tables and in a nested table of their
// own. Reading accepts them all, but Config has no place for them, so writing the file again drops
// them.
TEST(ConfigToml, UnknownKeysAreSkippedEverywhere) {
  Config c = config_from_toml(
      "theme = \"dark\"\n"
      "known_projects = [\"/a\"]\n"
      "[agent]\ncontinue_on_error = true\ninitial_tool_choice = \"auto\"\nemit_events = true\n"
      "colour = 3\n"
      "[claude_code]\nmodel = \"m\"\nextra = [1, 2]\n"
      "[somewhere.else]\nx = 1\n");
  EXPECT_EQ(c.known_projects, std::vector<std::filesystem::path>{"/a"});
  ASSERT_TRUE(c.claude_code.has_value());
  EXPECT_EQ(c.claude_code->model, "m");
  const std::string text = config_to_toml(c);
  for (const char* gone : {"theme", "colour", "extra", "somewhere"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
}

// Quotes are not part of a key, so "with space" sorts by its w, between Alpha and zeta. Capitals
// come before small letters because A is 0x41 and w is 0x77. The key given in single quotes is
// written back in double quotes.
TEST(ConfigToml, AgentCommandKeysRoundTripInByteOrder) {
  Config c = config_from_toml(
      "[agent_commands]\n"
      "zeta = \"z\"\n"
      "\"/home/u/b\" = \"b\"\n"
      "'/home/u/a' = \"a\"\n"
      "Alpha = \"A\"\n"
      "\"*\" = \"default\"\n"
      "\"with space\" = \"s\"\n");
  const std::string text = config_to_toml(c);
  EXPECT_NE(text.find("[agent_commands]\n"
                      "\"*\" = \"default\"\n"
                      "\"/home/u/a\" = \"a\"\n"
                      "\"/home/u/b\" = \"b\"\n"
                      "Alpha = \"A\"\n"
                      "\"with space\" = \"s\"\n"
                      "zeta = \"z\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(config_from_toml(text), c);
}

// Lines and columns count from 1. A bad value is reported where the value starts, not at its key:
// in `emit_events = 1` the key and ` = ` take 14 columns, so the error is at column 15. A missing
// field has no place of its own and is reported at the table's header. A double-bracket [[agent]]
// is an array of tables, hence a sequence.
TEST(ConfigToml, BadFilesNameTheFaultAndWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[agent]\nmax_iterations = 5\n", "missing field `continue_on_error` at line 1 column 1"},
      {"[agent]\ncontinue_on_error = true\nemit_events = true\n",
       "missing field `initial_tool_choice` at line 1 column 1"},
      {"[agent]\ncontinue_on_error = true\ninitial_tool_choice = \"auto\"\n",
       "missing field `emit_events` at line 1 column 1"},
      // A value of the wrong kind is reported before a missing key.
      {"[agent]\nemit_events = 1\n",
       "invalid type: integer `1`, expected a boolean at line 2 column 15"},
      {"claude_code = 5\n",
       "invalid type: integer `5`, expected struct ClaudeCodeConfig at line 1 column 15"},
      {"agent = \"x\"\n",
       "invalid type: string \"x\", expected struct AgentConfig at line 1 column 9"},
      {"[[agent]]\n", "invalid type: sequence, expected struct AgentConfig at line 1 column 1"},
      {"agent_commands = 1.5\n",
       "invalid type: floating point `1.5`, expected a map at line 1 column 18"},
      {"known_projects = \"/a\"\n",
       "invalid type: string \"/a\", expected a sequence at line 1 column 18"},
      {"known_projects = [1]\n",
       "invalid type: integer `1`, expected path string at line 1 column 19"},
      {"[agent_commands]\n\"*\" = true\n",
       "invalid type: boolean `true`, expected a string at line 2 column 7"},
      {"[claude_code]\nmax_thinking_tokens = -1\n",
       "invalid value: integer `-1`, expected u32 at line 2 column 23"},
      {"[agent]\nmax_iterations = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 at line 2 column 18"},
      {"[agent]\ntimeout_secs = -5\n",
       "invalid value: integer `-5`, expected u64 at line 2 column 16"},
      {"[claude_code]\nallowed_tools = \"Read\"\n",
       "invalid type: string \"Read\", expected a sequence at line 2 column 17"},
  };
  // The input is added to a failure's output, since all cases share this one check.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// 4294967295 is the largest u32, one below the value refused above. 9000000000 is too large for a
// u32 but fits the timeout, which is read as a u64.
TEST(ConfigToml, LargeTimeoutAndExactU32MaxAreAccepted) {
  Config c = config_from_toml(
      "[agent]\nmax_iterations = 4294967295\ntimeout_secs = 9000000000\n"
      "continue_on_error = true\ninitial_tool_choice = \"auto\"\nemit_events = true\n");
  EXPECT_EQ(c.agent.max_iterations, 4294967295u);
  EXPECT_EQ(c.agent.timeout_secs, 9000000000u);
}

TEST(ConfigToml, InvalidTomlGivesThePosition) {
  // The second equals sign, in column 5, stands where a value should start. The words before the
  // position are toml++'s own description, so a change in the library can alter them.
  EXPECT_EQ(error_of("a = = 1\n"),
            "Error while parsing value: could not determine value type at line 1 column 5");
}

TEST(ConfigToml, PathThatIsNotUtf8CannotBeWritten) {
  Config c;
  // The byte 0xFF never occurs in valid UTF-8, so this path cannot be stored as TOML text.
  c.known_projects = {std::filesystem::path("/tmp/\xff")};
  try {
    config_to_toml(c);
    // Reached only if writing succeeds; without it, a missing exception would let the test pass.
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace tolva_core::config
