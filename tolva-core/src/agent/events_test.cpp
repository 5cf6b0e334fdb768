// The short texts of progress events: cuts, tool-input summaries, rendered tool output.
#include "tolva-core/src/agent/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace messages = tembrik::types::messages;
using nlohmann::json;
using tolva_core::agent::cut_text;
using tolva_core::agent::short_path;
using tolva_core::agent::summarize_tool_input;

// Covers both sides of the limit, and a two-byte character that straddles it.
TEST(AgentEventsTest, CutKeepsShortTextsAndEndsLongOnesOnACharacterBoundary) {
  const std::string hundred(100, 'a');
  EXPECT_EQ(cut_text(hundred, 100), hundred);
  // At 101 bytes the text is one over the limit; the dots replace the last byte, yet the result is
  // 103 bytes long.
  EXPECT_EQ(cut_text(hundred + "b", 100), hundred + "...");
  // "é" is two bytes: with 99 ASCII bytes before it, byte 100 falls inside it.
  const std::string split = std::string(99, 'a') + "é";
  // Only 99 bytes survive here, because keeping byte 100 would leave half of the "é".
  EXPECT_EQ(cut_text(split + "z", 100), std::string(99, 'a') + "...");
  EXPECT_EQ(cut_text(split, 100), std::string(99, 'a') + "...");  // 101 bytes
  EXPECT_EQ(cut_text("", 100), "");
  EXPECT_EQ(cut_text(std::string(201, 'x'), 200), std::string(200, 'x') + "...");
}

TEST(AgentEventsTest, ToolInputSummaries) {
  // These two lengths sit on either side of the 80-byte limit: 80 stays whole, 81 is cut to 77
  // bytes plus dots.
  const std::string bash80(80, 'c');
  const std::string bash81(81, 'c');
  struct Row {
    std::string tool;
    json input;
    std::string want;
  };
  // Besides the plain cases, the rows pin down the fallbacks: a wrong type, a non-object input or
  // a missing key gives an empty summary, and tool names match only in the listed spellings, so
  // "READ" and "task" give nothing. The padded 80-byte command stays whole because trimming comes
  // first.
  const Row rows[] = {
      {"Read", {{"file_path", "/docs/agent/notes.md"}}, "agent/notes.md"},
      {"edit", {{"file_path", "/x.md"}}, "/x.md"},
      {"Write", {{"file_path", "notes.md"}}, "notes.md"},
      {"write", {{"file_path", "a/b"}}, "a/b"},
      {"Read", {{"file_path", 7}}, ""},
      {"Read", json::array(), ""},
      {"Bash", {{"command", "  ls -la \n"}}, "ls -la"},
      {"bash", {{"command", bash80}}, bash80},
      {"Bash", {{"command", bash81}}, std::string(77, 'c') + "..."},
      {"Bash", {{"command", "  " + bash80 + "  "}}, bash80},
      {"Bash", json::object(), ""},
      {"Glob", {{"pattern", "**/*.rs"}}, "**/*.rs"},
      {"glob", json::object(), ""},
      {"Grep", {{"pattern", "TODO"}, {"path", ""}}, "TODO"},
      {"Grep", {{"pattern", "TODO"}, {"path", "docs/guide.md"}}, "\"TODO\" in docs/guide.md"},
      {"grep", {{"pattern", "x"}, {"path", "/a/b/c/d.txt"}}, "\"x\" in c/d.txt"},
      {"Grep", {{"path", "src"}}, "\"\" in src"},
      {"Task", {{"description", "Find callers"}}, "Find callers"},
      {"task", {{"description", "Find callers"}}, ""},
      {"READ", {{"file_path", "/a/b"}}, ""},
      {"WebFetch", {{"url", "https://example.test/x"}}, "https://example.test/x"},
      {"WebSearch", {{"query", "q"}, {"url", "u"}}, "q"},
      {"WebSearch", {{"query", 1}, {"url", "u"}}, "u"},
      {"Other", {{"file_path", "/a/b"}}, ""},
  };
  for (const auto& row : rows) {
    // The streamed tool and input identify the failing row, since all rows share this one
    // expectation.
    EXPECT_EQ(summarize_tool_input(row.tool, row.input), row.want) << row.tool << " " << row.input;
  }
}

TEST(AgentEventsTest, ShortPathKeepsTheLastTwoComponents) {
  EXPECT_EQ(short_path("/docs/agent/notes.md"), "agent/notes.md");
  EXPECT_EQ(short_path("/x.md"), "/x.md");
  EXPECT_EQ(short_path("x.md"), "x.md");
  // The last component is empty here: "dir" is the parent and nothing follows the slash, so the
  // path comes back unchanged.
  EXPECT_EQ(short_path("dir/"), "dir/");
}

TEST(AgentEventsTest, ToolContentRendersEscapedTextOrBlocks) {
  EXPECT_EQ(tolva_core::agent::render_tool_content(messages::ToolResultText{"a \"q\"\n"}),
            "Text(\"a \\\"q\\\"\\n\")");
  // The keys come out as "text" before "type", although written the other way round, because
  // nlohmann's default object keeps its keys sorted.
  EXPECT_EQ(tolva_core::agent::render_tool_content(
                messages::ToolResultBlocks{{json{{"type", "text"}, {"text", "hi"}}}}),
            R"(Blocks([{"text":"hi","type":"text"}]))");
}

TEST(AgentEventsTest, EmitDropsWithoutSenderOrOnAClosedChannel) {
  using tolva_core::agent::AgentEvent;
  // A null sender must be tolerated, as runs without a listener pass one.
  tolva_core::agent::emit(nullptr, tolva_core::agent::Cost{.usd = 1});
  auto channel = std::make_shared<base::Channel<AgentEvent>>();
  tolva_core::agent::emit(channel, tolva_core::agent::Cost{.usd = 1});
  channel->close();
  tolva_core::agent::emit(channel, tolva_core::agent::Cost{.usd = 2});
  // Closing keeps what was already queued, so only the first cost is left. The assertion ends the
  // test on a wrong count, before the next line dereferences a received event.
  ASSERT_EQ(channel->size(), 1u);
  EXPECT_EQ(tolva_core::agent::event_kind(*channel->try_recv()), "Cost");
}

}  // namespace
