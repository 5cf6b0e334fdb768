/*
 * Runs critique_findings against a stub backend that gives a canned answer and records what it was
 * sent. One test covers both directions: the exact prompt and user message going out, and the
 * findings read back from an answer with prose around its array.
 */
#include "pelrin-core/src/review/critique.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "pelrin-core/src/prompt/texts.hpp"

namespace pelrin_core::review {
namespace {

// Answers every completion with one text and keeps the last user message.
class FixedCritic : public backend::ReviewBackend {
 public:
  explicit FixedCritic(std::string answer) : answer_(std::move(answer)) {}
  // The critique must go through complete(), so a call to this method fails the test by throwing.
  backend::ReviewResult review(const prompt::ReviewContext&) override {
    throw base::Error("not a review");
  }
  std::string complete(std::string_view system, std::string_view user) override {
    // Copied into strings because the views refer to the caller's text, which is gone by the time
    // the test looks at it.
    system_ = system;
    user_ = user;
    return answer_;
  }
  backend::Completion complete_detailed(std::string_view system, std::string_view user) override {
    // Routed through complete() so the messages are recorded whichever of the two calls is used.
    return {.text = complete(system, user)};
  }
  std::string system_, user_;

 private:
  std::string answer_;
};

TEST(CritiqueTest, ClipsTheDiffByCharactersAndTrustsTheAnswer) {
  // The critic raises a severity, moves a line and invents a finding: all kept as written.
  FixedCritic critic(
      R"(Sure. [{"severity":"BLOCKING","file":"a.rs","line":3,"body":"worse than it looks"},)"
      R"( ["LOW","b.rs",null,"new one",10]] Done.)");
  config::Config settings;
  // The diff below has four letters of two bytes each. A limit of 3 keeps three letters, or six
  // bytes, which shows that the clip counts characters and does not split one.
  settings.max_diff_chars = 3;
  std::vector<llm::Finding> in = {{.severity = "LOW", .file = "a.rs", .line = 2, .body = "nit"}};
  std::vector<llm::Finding> out =
      critique_findings(critic, {.repo = "staged changes", .title = "staged changes"},
                        "\u00e4\u00f6\u00fc\u00df", settings, in);

  EXPECT_EQ(critic.system_, prompt::CRITIQUE_PROMPT);
  // The pull request number was not set and prints as 0. A missing confidence is written as null
  // rather than left out, so the critic sees the full shape.
  EXPECT_EQ(critic.user_,
            "Repository: staged changes\nPull request: #0\n\n--- BEGIN DIFF ---\n"
            "\u00e4\u00f6\u00fc\n--- END DIFF ---\n\n--- PROPOSED FINDINGS (JSON) ---\n"
            "[\n  {\n    \"severity\": \"LOW\",\n    \"file\": \"a.rs\",\n    \"line\": 2,\n"
            "    \"body\": \"nit\",\n    \"confidence\": null\n  }\n]");
  // The second element came as a plain array, read by position as severity, file, line, body and
  // confidence. Its null line, like the confidence missing from the first element, ends up as an
  // absent value.
  std::vector<llm::Finding> expected = {
      {.severity = "BLOCKING", .file = "a.rs", .line = 3, .body = "worse than it looks"},
      {.severity = "LOW", .file = "b.rs", .body = "new one", .confidence = 10}};
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace pelrin_core::review
