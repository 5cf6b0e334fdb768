/*
 * Pins the exact texts an error yields: display form, cause, joined chain and debug form. A table
 * covers the display and cause of the kinds, and separate tests check how chains join, how context
 * stacks and what the payload keeps. The strings are compared in full, so a change to a prefix in
 * the implementation must be matched here.
 */
#include "tembrik/src/errors.hpp"

#include <gtest/gtest.h>

namespace tembrik {
namespace {

TEST(ClaudeError, DisplayFormsAndCauses) {
  struct Case {
    // The expected cause is nullopt for the kinds that hold a bare string, whose chain ends at the
    // display form.
    ClaudeError error;
    std::string display;
    std::optional<std::string> cause;
  };
  const std::string not_found =
      "Claude Code CLI not found. Please ensure 'claude' is in your PATH or set CLAUDE_CLI_PATH "
      "environment variable.";
  // Detail kinds expect their prefix twice in the display form and once in the cause. The process
  // rows cover a present and an absent exit code, and "err" appears in neither text. The last row
  // shows that a wrapped error keeps its own outer text and cause, with no prefix.
  std::vector<Case> cases = {
      {ClaudeError::transport("stdin not available"), "Transport error: stdin not available",
       std::nullopt},
      {ClaudeError::control_protocol("Missing subtype"), "Control protocol error: Missing subtype",
       std::nullopt},
      {ClaudeError::invalid_config("x"), "Invalid configuration: x", std::nullopt},
      {ClaudeError::connection("X"), "CLI connection error: Connection error: X",
       "Connection error: X"},
      {ClaudeError::process({"boom", 1, "err"}),
       "Process error: Process error (exit code Some(1)): boom",
       "Process error (exit code Some(1)): boom"},
      {ClaudeError::process({"boom", std::nullopt, std::nullopt}),
       "Process error: Process error (exit code None): boom",
       "Process error (exit code None): boom"},
      {ClaudeError::json_decode("Failed to parse JSON: bad", "{oops"),
       "JSON decode error: JSON decode error: Failed to parse JSON: bad",
       "JSON decode error: Failed to parse JSON: bad"},
      {ClaudeError::message_parse("Failed to parse message: m"),
       "Message parse error: Message parse error: Failed to parse message: m",
       "Message parse error: Failed to parse message: m"},
      {ClaudeError::cli_not_found(not_found), "CLI not found: CLI not found: " + not_found,
       "CLI not found: " + not_found},
      {ClaudeError::image_validation("big"), "Image validation error: Image validation error: big",
       "Image validation error: big"},
      {ClaudeError::io(std::error_code(2, std::system_category())),
       "IO error: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {ClaudeError::other(base::Error("inner").context("outer")), "outer", "inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    // The stored display form and the front of the base chain are set separately in the
    // constructor, so both are checked.
    EXPECT_EQ(c.error.outermost(), c.display);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
}

TEST(ClaudeError, ChainRepeatsTheDetailAsItsCause) {
  auto e = ClaudeError::connection("X");
  // The chain entries are joined by ": ", so the detail shows up inside the display form and again
  // as its own entry.
  EXPECT_STREQ(e.what(), "CLI connection error: Connection error: X: Connection error: X");
  EXPECT_STREQ(ClaudeError::transport("t").what(), "Transport error: t");
  auto other = ClaudeError::other(base::Error("b").context("a"));
  EXPECT_STREQ(other.what(), "a: b");
  // Context added at a boundary goes in front of the whole chain.
  base::Error outer = ClaudeError::transport("t");
  // Copying into a base::Error drops the payload but keeps the chain, which lives in the base
  // part.
  outer.context("Failed to start Claude Code SDK query");
  EXPECT_STREQ(outer.what(), "Failed to start Claude Code SDK query: Transport error: t");
}

TEST(ClaudeError, KindsAndDebugForm) {
  // An empty initialiser gives a default std::error_code with value 0; the kind comes from the
  // payload index, not from the code's value.
  EXPECT_EQ(ClaudeError::io({}).kind(), ClaudeError::Kind::Io);
  EXPECT_EQ(kind_name(ClaudeError::Kind::ControlProtocol), "ControlProtocol");
  auto e = ClaudeError::json_decode("Failed to parse JSON: x", "not json");
  EXPECT_EQ(e.kind(), ClaudeError::Kind::JsonDecode);
  EXPECT_EQ(std::get<JsonDecodeError>(e.payload()).line, "not json");
  // The raw line must stay out of the display form, though the payload still holds it.
  EXPECT_EQ(e.display().find("not json"), std::string::npos);
  EXPECT_EQ(ClaudeError::process({"m", 3, std::nullopt}).debug(),
            "Process(ProcessError { message: \"m\", exit_code: Some(3), stderr: None })");
  EXPECT_EQ(ClaudeError::transport("t").debug(), "Transport(\"t\")");
}

}  // namespace
}  // namespace tembrik
