/*
 * Pins the prompt module's output down to the byte. The first test holds the fixed texts to their
 * sizes, edges and one common hash, and the later ones check how those texts are joined into a
 * system text and how a user message is laid out around a diff. Expected strings are mostly
 * written out in full, so a moved blank or line feed fails a test. A deliberate edit of a fixed
 * text therefore needs new numbers here too.
 */
#include "pelrin-core/src/prompt/prompt.hpp"

#include <gtest/gtest.h>

#include "base/src/ids.hpp"
#include "pelrin-core/src/prompt/texts.hpp"

namespace pelrin_core::prompt {
namespace {

TEST(PromptTest, TextsAreExact) {
  // Sizes count UTF-8 bytes, not characters: an em dash adds 3 to the total.
  EXPECT_EQ(BASE_REVIEW_PROMPT.size(), 1389u);
  EXPECT_EQ(REVIEW_RULES.size(), 3221u);
  EXPECT_EQ(REPAIR_PROMPT.size(), 663u);
  EXPECT_EQ(CRITIQUE_PROMPT.size(), 416u);
  EXPECT_EQ(TRUNCATION_WARNING.size(), 207u);
  EXPECT_TRUE(BASE_REVIEW_PROMPT.starts_with("You are an expert software engineer reviewing"));
  EXPECT_TRUE(BASE_REVIEW_PROMPT.ends_with("if the change is clean, return \"findings\": []."));
  EXPECT_TRUE(REVIEW_RULES.starts_with("\n## Severity\n\nSeverity is blast radius \u00d7 how"));
  EXPECT_TRUE(
      REVIEW_RULES.ends_with("say how many files it covers. Do not emit one finding per "
                             "file."));
  // The prompt is a raw literal, so its backslashes reach the model as typed. In this ordinary
  // literal each one has to be doubled, and `\\\"` stands for the two characters `\"`.
  EXPECT_NE(REPAIR_PROMPT.find("escape double quotes inside strings as \\\", escape raw newlines "
                               "as \\n, escape stray backslashes as \\\\,"),
            std::string_view::npos);
  EXPECT_TRUE(REPAIR_PROMPT.ends_with("\n\nOutput only the JSON object."));
  EXPECT_TRUE(CRITIQUE_PROMPT.ends_with("If all should be dropped, return []."));
  EXPECT_EQ(CRITIQUE_PROMPT.find('\n'), std::string_view::npos);
  // The two leading line feeds set the warning off as its own paragraph when it is appended to a
  // summary.
  EXPECT_TRUE(TRUNCATION_WARNING.starts_with("\n\n\u26a0\ufe0f _The model's response was cut"));
  // A fingerprint of every byte, so an edit anywhere shows up here.
  EXPECT_EQ(base::sha256_hex(std::string(BASE_REVIEW_PROMPT) + std::string(REVIEW_RULES) +
                             std::string(REPAIR_PROMPT) + std::string(CRITIQUE_PROMPT) +
                             std::string(TRUNCATION_WARNING)),
            "2dfff577ce94ceae33fb16922b076a7e2eba44c4c2a9f8cecd4e976a726e1096");
}

TEST(PromptTest, SystemText) {
  config::Config settings;
  ReviewContext context;
  context.rules = injected_rules(settings);
  EXPECT_EQ(context.rules, REVIEW_RULES);
  std::string system = context.system_prompt(BASE_REVIEW_PROMPT);
  // The joining line feed meets the one that REVIEW_RULES begins with, which gives the empty line
  // before the first heading. The size adds up as 1389 + 1 + 3221 = 4611.
  EXPECT_EQ(system, std::string(BASE_REVIEW_PROMPT) + "\n" + std::string(REVIEW_RULES));
  EXPECT_EQ(system.size(), 4611u);

  settings.extra_system_prompt = "  ";  // blanks still count
  EXPECT_EQ(injected_rules(settings), std::string(REVIEW_RULES) + "\n  ");
  settings.extra_system_prompt = "Prefer small fixes.";
  EXPECT_EQ(injected_rules(settings), std::string(REVIEW_RULES) + "\nPrefer small fixes.");

  // Rules made up only of white space leave the base untouched, without even the joining line
  // feed. Other rules are added untrimmed, outer blanks included.
  EXPECT_EQ(with_injected_rules("base", " \n\t "), "base");
  EXPECT_EQ(with_injected_rules("base", " rules "), "base\n rules ");
}

TEST(PromptTest, UserText) {
  // With every part present, the context and the diff each keep their own final line feed and the
  // layout adds its own after it, hence the runs of empty lines in the expected text.
  PrMeta local{"main \u2192 feature", 0, "main \u2192 feature"};
  EXPECT_EQ(build_user_prompt(local, "diff text\n", "2 file(s) were omitted", " a.rs: fn x\n"),
            "Repository: main \u2192 feature\nPull request: #0 \u2014 main \u2192 feature\n\n"
            "[NOTE: 2 file(s) were omitted]\n\n## Structural context\n a.rs: fn x\n\n\n\n"
            "--- BEGIN DIFF ---\ndiff text\n\n--- END DIFF ---");

  // An absent title drops the dash as well, and a blank context drops its whole section.
  PrMeta untitled{"r", 42, std::nullopt};
  EXPECT_EQ(build_user_prompt(untitled, "d", std::nullopt, "   \n"),
            "Repository: r\nPull request: #42\n\n--- BEGIN DIFF ---\nd\n--- END DIFF ---");

  // An empty title or note is not the same as an absent one: the dash and the `[NOTE: ]` frame are
  // still printed.
  PrMeta empty_title{"r", 0, ""};
  EXPECT_EQ(build_user_prompt(empty_title, "d", "", std::nullopt),
            "Repository: r\nPull request: #0 \u2014 \n\n[NOTE: ]\n\n--- BEGIN DIFF ---\nd\n"
            "--- END DIFF ---");

  ReviewContext context{untitled, "x", "", std::nullopt, std::nullopt};
  EXPECT_EQ(build_user_prompt(context),
            build_user_prompt(untitled, "x", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace pelrin_core::prompt
