/*
 * Checks how Config::from_env turns environment text into settings, by setting variables and
 * comparing the record that comes back. The fixture takes the review keys out of the environment
 * before a test body runs, and the body puts back just what it needs through ScopedEnv objects.
 * from_env reads the environment anew at each call, so a ScopedEnv has to be alive while the call
 * is made. Most cases pin down what happens to unusable text: the default comes back, not an error
 * or a half-read value.
 */
#include "pelrin-core/src/config/config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"

namespace pelrin_core::config {
namespace {

using base::testing::ScopedEnv;

// A key whose default is asserted below has to be listed here, or a value set in the shell that
// runs the tests would reach from_env and change the result.
constexpr const char* kReviewKeys[] = {
    "MAX_DIFF_CHARS",
    "INCLUDE_GLOBS",
    "EXCLUDE_GLOBS",
    "VENDORED_GLOBS",
    "FILE_BUNDLING",
    "SELF_CRITIQUE",
    "MIN_CONFIDENCE",
    "MAX_FINDINGS",
    "REANCHOR_FINDINGS",
    "STRUCTURAL_CONTEXT",
    "STRUCTURAL_MAX_FILES",
    "COMPLEXITY_METRICS",
    "COMPLEXITY_MIN_CYCLOMATIC",
    "EXTRA_SYSTEM_PROMPT",
    "EXTRA_SYSTEM_PROMPT_FILE",
    "AGENTIC",
    "PORT",
};

// Every case starts from an environment without any review key.
class ConfigTest : public base::testing::HomeTest {
 protected:
  // Clearing in the constructor puts it ahead of the test body, where values are set again.
  ConfigTest() {
    for (const char* key : kReviewKeys)
      cleared_.push_back(std::make_unique<ScopedEnv>(key, nullptr));
  }
  // Held by the fixture so the keys stay cleared for the whole body; locals of the body are
  // destroyed before these are. The pointers let the vector grow without moving a ScopedEnv.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  Config c = Config::from_env();
  EXPECT_EQ(c.max_diff_chars, 200000u);
  EXPECT_TRUE(c.include_globs.empty());
  EXPECT_TRUE(c.vendored_globs.empty());
  EXPECT_TRUE(c.file_bundling);
  EXPECT_TRUE(c.self_critique);
  EXPECT_EQ(c.min_confidence, 0);
  EXPECT_EQ(c.max_findings, 20u);
  EXPECT_TRUE(c.reanchor_findings);
  EXPECT_TRUE(c.structural_context);
  EXPECT_EQ(c.structural_max_files, 15u);
  EXPECT_TRUE(c.complexity_metrics);
  EXPECT_EQ(c.complexity_min_cyclomatic, 8u);
  EXPECT_EQ(c.extra_system_prompt, "");
  EXPECT_FALSE(c.service.agentic);
  // Spelled out rather than taken from default_exclude_globs(), so a pattern that is added,
  // dropped or moved there fails here.
  std::vector<std::string> expected = {
      "**/*.lock",       "**/package-lock.json", "**/pnpm-lock.yaml", "**/yarn.lock",
      "**/bun.lockb",    "**/Cargo.lock",        "**/go.sum",         "**/composer.lock",
      "**/Gemfile.lock", "**/poetry.lock",       "**/*.min.js",       "**/*.min.css",
      "**/dist/**",      "**/build/**",          "**/vendor/**",      "**/node_modules/**",
      "**/*.snap",       "**/__snapshots__/**",  "**/*.pb.go",        "**/*_generated.*",
      "**/*.generated.*"};
  EXPECT_EQ(c.exclude_globs, expected);
}

TEST_F(ConfigTest, NumbersAcceptOnlyPlainDecimals) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  // One leading plus and leading zeros are accepted; white space, a minus, separators or a second
  // plus spoil the whole value. 18446744073709551615 is 2^64 - 1, the largest uint64_t, and one
  // more gives the default instead of wrapping to 0.
  const Case cases[] = {
      {"200,000", 200000},
      {" 5000", 200000},
      {"5000 ", 200000},
      {"-1", 200000},
      {"+5000", 5000},
      {"0", 0},
      {"007", 7},
      {"", 200000},
      {"+", 200000},
      {"1_000", 200000},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 200000},
      {"++1", 200000},
  };
  for (const Case& c : cases) {
    ScopedEnv env("MAX_DIFF_CHARS", c.value);
    EXPECT_EQ(Config::from_env().max_diff_chars, c.expected) << '"' << c.value << '"';
  }
}

TEST_F(ConfigTest, ConfidenceOverItsWidthGivesTheDefault) {
  {
    // 300 does not fit in uint8_t. Cutting it to eight bits would give 300 - 256 = 44, so the
    // expected 0 shows that the width is checked first.
    ScopedEnv env("MIN_CONFIDENCE", "300");
    EXPECT_EQ(Config::from_env().min_confidence, 0);
  }
  {
    ScopedEnv env("MIN_CONFIDENCE", "255");
    EXPECT_EQ(Config::from_env().min_confidence, 255);
  }
  {
    ScopedEnv env("MIN_CONFIDENCE", "80");
    EXPECT_EQ(Config::from_env().min_confidence, 80);
  }
}

TEST_F(ConfigTest, BooleansAreExactTexts) {
  struct Case {
    const char* value;
    bool expected;
  };
  // FILE_BUNDLING is on by default and just the exact text "false" turns it off here; "0", "no"
  // and other spellings leave it on.
  const Case cases[] = {{"false", false}, {"FALSE", true},  {"False", true}, {"0", true},
                        {"no", true},     {" false", true}, {"true", true},  {"", true}};
  for (const Case& c : cases) {
    ScopedEnv env("FILE_BUNDLING", c.value);
    EXPECT_EQ(Config::from_env().file_bundling, c.expected) << '"' << c.value << '"';
  }
  // AGENTIC is off by default, so the rule runs the other way: "1" leaves it off and "true" turns
  // it on.
  ScopedEnv agentic("AGENTIC", "1");
  EXPECT_FALSE(Config::from_env().service.agentic);
  ScopedEnv agentic_true("AGENTIC", "true");
  EXPECT_TRUE(Config::from_env().service.agentic);
}

TEST_F(ConfigTest, GlobListsReplaceTheDefault) {
  size_t defaults = default_exclude_globs().size();
  for (const char* blank : {"", "   ", "\t\n"}) {
    ScopedEnv env("EXCLUDE_GLOBS", blank);
    EXPECT_EQ(Config::from_env().exclude_globs.size(), defaults) << '"' << blank << '"';
  }
  // A comma makes the value more than white space, so it replaces the default: " , " splits into
  // two blank pieces, both are dropped, and the result is an empty list that excludes nothing.
  for (const char* commas : {",", " , ", ",,"}) {
    ScopedEnv env("EXCLUDE_GLOBS", commas);
    EXPECT_TRUE(Config::from_env().exclude_globs.empty()) << '"' << commas << '"';
  }
  ScopedEnv env("EXCLUDE_GLOBS", "  a/** , , *.rs  ,a/**");
  EXPECT_EQ(Config::from_env().exclude_globs, (std::vector<std::string>{"a/**", "*.rs", "a/**"}));
  ScopedEnv vendored("VENDORED_GLOBS", "third/**");
  EXPECT_EQ(Config::from_env().vendored_globs, std::vector<std::string>{"third/**"});
}

TEST_F(ConfigTest, ValueThatIsNotUtf8CountsAsUnset) {
  ScopedEnv env("EXCLUDE_GLOBS", "\xff\xfe");
  EXPECT_EQ(Config::from_env().exclude_globs, default_exclude_globs());
  // The bad byte discards the whole value; the readable "5" before it is not used.
  ScopedEnv number("MAX_FINDINGS", "5\xff");
  EXPECT_EQ(Config::from_env().max_findings, 20u);
  EXPECT_EQ(env_or("EXCLUDE_GLOBS", "fallback"), "fallback");
  // Empty text is set and valid, so env_or returns it, not the fallback.
  ScopedEnv empty("MAX_FINDINGS", "");
  EXPECT_EQ(env_or("MAX_FINDINGS", "fallback"), "");
}

TEST_F(ConfigTest, ExtraPromptFromVariableOrFile) {
  auto file = home() / "extra.md";
  base::testing::write_file(file, "  from the file\n");
  {
    // An empty variable gives way to the file, whose text is kept as it is, with its leading
    // spaces and final newline.
    ScopedEnv text("EXTRA_SYSTEM_PROMPT", "");
    ScopedEnv path("EXTRA_SYSTEM_PROMPT_FILE", file.string());
    EXPECT_EQ(Config::from_env().extra_system_prompt, "  from the file\n");
  }
  {
    // Text in the variable wins over the file, so the missing path does no harm.
    ScopedEnv text("EXTRA_SYSTEM_PROMPT", " inline ");
    ScopedEnv path("EXTRA_SYSTEM_PROMPT_FILE", (home() / "missing").string());
    EXPECT_EQ(Config::from_env().extra_system_prompt, " inline ");
  }
  {
    ScopedEnv path("EXTRA_SYSTEM_PROMPT_FILE", (home() / "missing").string());
    EXPECT_EQ(Config::from_env().extra_system_prompt, "");
  }
  {
    ScopedEnv path("EXTRA_SYSTEM_PROMPT_FILE", home().string());  // a folder, not a file
    EXPECT_EQ(Config::from_env().extra_system_prompt, "");
  }
  {
    // In UTF-8 the byte e9 opens a three-byte sequence, which is cut off here. The whole file is
    // then dropped, not just its last character.
    auto bad = home() / "bad.md";
    base::testing::write_file(bad, "caf\xe9");
    ScopedEnv path("EXTRA_SYSTEM_PROMPT_FILE", bad.string());
    EXPECT_EQ(Config::from_env().extra_system_prompt, "");
  }
}

}  // namespace
}  // namespace pelrin_core::config
