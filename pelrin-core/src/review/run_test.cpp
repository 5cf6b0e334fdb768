/*
 * Runs the review pipeline on diffs that git makes in a temporary repository, with a scripted
 * backend in place of a model. Each test queues the answers the backend will give, runs the
 * pipeline, then checks the output, the captured log and the calls the backend recorded. The
 * recorded calls matter as much as the output, because a failed critique is swallowed with a
 * warning and an unwanted model call could otherwise go unnoticed. The cases cover the full path,
 * critique failures, skipped critiques, review errors and diffs that leave nothing for the model.
 */
#include "pelrin-core/src/review/run.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "pelrin-core/src/prompt/texts.hpp"
#include "pelrin-core/src/review/summary.hpp"

namespace pelrin_core::review {
namespace {

using base::testing::git;
using base::testing::write_file;

// Answers review calls and completions from scripts, and keeps what it was asked.
class ScriptedBackend : public backend::ReviewBackend {
 public:
  using ReviewOutcome = std::variant<llm::Review, base::Error>;
  using TextOutcome = std::variant<std::string, base::Error>;

  // Answers are used in the order given; a call beyond the end of its script throws, so an empty
  // list means that no such call is expected to succeed.
  ScriptedBackend(std::vector<ReviewOutcome> reviews, std::vector<TextOutcome> texts)
      : reviews_(reviews.begin(), reviews.end()), texts_(texts.begin(), texts.end()) {}

  // Records the context before anything can throw, so a failed call is counted too.
  backend::ReviewResult review(const prompt::ReviewContext& context) override {
    contexts.push_back(context);
    if (reviews_.empty()) throw base::Error("no more scripted reviews");
    ReviewOutcome next = reviews_.front();
    // Popped before the outcome is examined, so a scripted error is used up like an answer.
    reviews_.pop_front();
    if (auto* e = std::get_if<base::Error>(&next)) throw *e;
    return backend::ReviewResult{.review = std::get<llm::Review>(next), .model = "scripted"};
  }

  std::string complete(std::string_view system, std::string_view user) override {
    completions.emplace_back(system, user);
    if (texts_.empty()) throw base::Error("no more scripted completions");
    TextOutcome next = texts_.front();
    texts_.pop_front();
    if (auto* e = std::get_if<base::Error>(&next)) throw *e;
    return std::get<std::string>(next);
  }

  // Goes through complete, so both kinds of completion share one script and one record.
  backend::Completion complete_detailed(std::string_view system, std::string_view user) override {
    return backend::Completion{.text = complete(system, user)};
  }

  std::vector<prompt::ReviewContext> contexts;
  std::vector<std::pair<std::string, std::string>> completions;

 private:
  std::deque<ReviewOutcome> reviews_;
  std::deque<TextOutcome> texts_;
};

// Self-critique and structural context stay at their defaults, and the tests rely on both being
// on; those that need one off change their own copy.
config::Config settings() {
  config::Config s;
  s.exclude_globs = config::default_exclude_globs();
  return s;
}

// A repository whose working tree changes src/app.py; the diff is git's own.
struct Repo {
  // The short version of the file is committed first and the longer one left uncommitted, so the
  // diff against HEAD adds the average function.
  Repo() : root(home.path() / "repo") {
    base::testing::make_git_repo(root);
    write_file(root / "src/app.py", "def total(items):\n    return sum(items)\n");
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "app"});
    write_file(root / "src/app.py",
               "def total(items):\n    return sum(items)\n\n\ndef average(items):\n"
               "    return total(items) / len(items)\n");
    diff = git(root, {"diff", "HEAD"});
  }
  // Declared before root because members are initialized in declaration order and root is built
  // from home's path.
  base::testing::TempHome home;
  std::filesystem::path root;
  std::string diff;
};

llm::Finding finding(std::string severity, uint64_t line, std::string body,
                     std::optional<uint8_t> confidence = 90) {
  return llm::Finding{.severity = std::move(severity),
                      .file = "src/app.py",
                      .line = line,
                      .body = std::move(body),
                      .confidence = confidence};
}

llm::Review two_findings() {
  return llm::Review{.summary = "Adds average.",
                     .recommendation = "APPROVE",
                     .findings = {finding("HIGH", 6, "average divides by zero on an empty list"),
                                  finding("LOW", 5, "average could use a docstring", 40)}};
}

// Body and confidence (95, not the helper's 90) differ from the scripted review's findings, which
// shows whose finding reached the output.
constexpr std::string_view kGoodElement =
    R"({"severity":"HIGH","file":"src/app.py","line":6,"body":"len(items) may be 0","confidence":95})";

TEST(ReviewDiffTest, ReviewsThenCritiquesAndPostProcesses) {
  Repo repo;
  base::LogCapture log;
  // The critic's answer has prose before the array and a second element with nothing but a
  // severity, so both the search for the array and the dropping of single elements are exercised.
  ScriptedBackend backend(
      {two_findings()}, {"Kept one:\n[" + std::string(kGoodElement) + R"(, {"severity":"LOW"}])"});
  RunReviewOutput out = review_diff(
      settings(), {.diff = repo.diff, .title = "main \u2192 feature", .repo_root = repo.root},
      backend);

  ASSERT_EQ(backend.contexts.size(), 1u);
  const prompt::ReviewContext& ctx = backend.contexts[0];
  EXPECT_EQ(ctx.meta.repo, "main \u2192 feature");
  EXPECT_EQ(ctx.meta.title, "main \u2192 feature");
  EXPECT_EQ(ctx.meta.number, 0u);
  EXPECT_EQ(ctx.diff, repo.diff);
  EXPECT_EQ(ctx.rules, prompt::injected_rules(settings()));
  EXPECT_EQ(ctx.note, std::nullopt);
  ASSERT_TRUE(ctx.structural_text);
  EXPECT_NE(ctx.structural_text->find("average"), std::string::npos);
  // Works out the expected count separately from the pipeline: newlines, plus one when the last
  // line is unterminated.
  size_t lines = static_cast<size_t>(
      std::count(ctx.structural_text->begin(), ctx.structural_text->end(), '\n'));
  if (!ctx.structural_text->ends_with('\n')) ++lines;
  EXPECT_TRUE(
      log.contains(spdlog::level::info,
                   fmt::format("structural context for main \u2192 feature: {} line(s)", lines)));

  ASSERT_EQ(backend.completions.size(), 1u);
  EXPECT_EQ(backend.completions[0].first, prompt::CRITIQUE_PROMPT);
  // The critic gets the findings as the model gave them, before any post-processing, and the same
  // diff. "#0" comes from the fixed number of a local review.
  EXPECT_EQ(backend.completions[0].second,
            "Repository: main \u2192 feature\nPull request: #0\n\n--- BEGIN DIFF ---\n" +
                repo.diff + "\n--- END DIFF ---\n\n--- PROPOSED FINDINGS (JSON) ---\n" +
                llm::findings_to_pretty_json(two_findings().findings));

  // The critic's one good element replaces the review's findings; the malformed one is dropped.
  ASSERT_EQ(out.findings.size(), 1u);
  EXPECT_EQ(out.findings[0].body, "len(items) may be 0");
  EXPECT_EQ(out.findings[0].confidence, 95);
  // The review said APPROVE; the remaining HIGH finding raises it.
  EXPECT_EQ(out.recommendation, "APPROVE WITH CHANGES");
  EXPECT_NE(out.summary.find("Adds average."), std::string::npos);
}

TEST(ReviewDiffTest, CritiqueFailuresKeepTheReviewFindings) {
  struct Case {
    ScriptedBackend::TextOutcome answer;
    std::string error;  // inside the warning
  };
  // Four ways to fail: no array at all, an array in which every element is malformed, invalid
  // JSON, and an error thrown by the backend. One malformed element beside a good one is not a
  // failure, as the test above shows. In "[1, ]" the bracket after the comma is the fifth
  // character, hence column 5.
  std::vector<Case> cases = {
      {"Both findings look fine to me.",
       "Critique did not return a JSON array: Both findings look fine to me."},
      {R"([{"severity":"LOW"}, {"file":"x"}])",
       R"(Critique returned 2 unparseable finding(s): [{"severity":"LOW"}, {"file":"x"}])"},
      {"[1, ]", "Could not parse critique JSON (trailing comma at line 1 column 5): [1, ]"},
      {base::Error("agent exited").context("Claude Code review failed"),
       "Claude Code review failed: agent exited"},
  };
  Repo repo;
  // Log and backend are new for each case, so a warning or a leftover answer from one cannot
  // satisfy the next; the repository is shared.
  for (const Case& c : cases) {
    base::LogCapture log;
    ScriptedBackend backend({two_findings()}, {c.answer});
    RunReviewOutput out = review_diff(settings(), {repo.diff, "t", repo.root}, backend);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "self-critique failed (" + c.error + "); keeping original findings"))
        << c.error;
    // Both come back in their original order, including the LOW one with confidence 40.
    ASSERT_EQ(out.findings.size(), 2u) << c.error;
    EXPECT_EQ(out.findings[0].body, "average divides by zero on an empty list");
    EXPECT_EQ(out.findings[1].body, "average could use a docstring");
  }
}

// An empty array is a valid verdict that no finding holds up, unlike an answer without an array,
// which keeps them all. With no finding left, the model's own APPROVE stands.
TEST(ReviewDiffTest, AnEmptyCritiqueRemovesEverything) {
  Repo repo;
  ScriptedBackend backend({two_findings()}, {"[]"});
  RunReviewOutput out = review_diff(settings(), {repo.diff, "t", repo.root}, backend);
  EXPECT_TRUE(out.findings.empty());
  EXPECT_EQ(out.recommendation, "APPROVE");
  EXPECT_NE(out.summary.find("No blocking issues found."), std::string::npos);
}

TEST(ReviewDiffTest, OneModelRunWithoutCritiqueOrFindings) {
  Repo repo;
  config::Config off = settings();
  off.self_critique = false;
  // No completion is scripted. A critique call would throw and finish_review would catch it,
  // leaving the findings unchanged, so only the empty completions list proves that no call was
  // made.
  ScriptedBackend a({two_findings()}, {});
  EXPECT_EQ(review_diff(off, {repo.diff, "t", repo.root}, a).findings.size(), 2u);
  EXPECT_TRUE(a.completions.empty());

  // Self-critique is on here, but there are no findings to send.
  ScriptedBackend b({llm::Review{.summary = "Fine.", .recommendation = "APPROVE"}}, {});
  RunReviewOutput out = review_diff(settings(), {repo.diff, "t", repo.root}, b);
  EXPECT_TRUE(b.completions.empty());
  EXPECT_TRUE(out.findings.empty());
  EXPECT_EQ(out.recommendation, "APPROVE");
}

TEST(ReviewDiffTest, ReviewErrorsPassThroughUnchanged) {
  Repo repo;
  ScriptedBackend backend({base::Error("empty answer").context("Claude Code review failed")}, {});
  try {
    review_diff(settings(), {repo.diff, "t", repo.root}, backend);
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Claude Code review failed: empty answer");
  }
  // The error left the pipeline before the critique stage.
  EXPECT_TRUE(backend.completions.empty());
}

TEST(ReviewDiffTest, BlankTitleAndNoDiffBudget) {
  Repo repo;
  config::Config s = settings();
  s.max_diff_chars = 0;  // packing still keeps the one file; the critic sees none of it
  s.structural_context = false;
  ScriptedBackend backend({two_findings()}, {"[]"});
  // The title is two spaces: it stays as the repository name but does not become a title.
  review_diff(s, {repo.diff, "  ", repo.root}, backend);
  ASSERT_EQ(backend.contexts.size(), 1u);
  EXPECT_EQ(backend.contexts[0].meta.title, std::nullopt);
  EXPECT_EQ(backend.contexts[0].meta.repo, "  ");
  EXPECT_EQ(backend.contexts[0].structural_text, std::nullopt);
  ASSERT_EQ(backend.completions.size(), 1u);
  // The colon's own space and the two from the title make three. Nothing stands between the diff
  // markers, and only the prefix is compared because the findings follow.
  EXPECT_TRUE(backend.completions[0].second.starts_with(
      "Repository:   \nPull request: #0\n\n--- BEGIN DIFF ---\n\n--- END DIFF ---\n\n"));
}

TEST(RunReviewLocalTest, OnlyHygieneLeftMeansNoModelCall) {
  Repo repo;
  // A new binary under an excluded folder: filtered out, yet a MEDIUM hygiene finding.
  write_file(repo.root / "dist/app.bin", std::string("\0\1\2\3", 4));
  // Restores the file that Repo changed, leaving the staged binary as the only change.
  git(repo.root, {"checkout", "-q", "--", "src/app.py"});
  git(repo.root, {"add", "dist/app.bin"});
  std::string diff = git(repo.root, {"diff", "--cached"});
  // Both scripts are empty, so a review call would throw and also show up in contexts.
  ScriptedBackend backend({}, {});
  auto local = run_review_local(settings(), {diff, "staged changes", repo.root}, backend);
  ASSERT_TRUE(std::holds_alternative<RunReviewOutput>(local));
  const RunReviewOutput& out = std::get<RunReviewOutput>(local);
  ASSERT_EQ(out.findings.size(), 1u);
  EXPECT_EQ(out.findings[0].severity, "MEDIUM");
  EXPECT_EQ(out.findings[0].file, "dist/app.bin");
  EXPECT_EQ(out.recommendation, "APPROVE WITH CHANGES");
  // The findings in the output are the hygiene findings themselves, so rendering them again must
  // give the same summary.
  EXPECT_EQ(out.summary, render_no_review_summary(out.findings));
  EXPECT_TRUE(backend.contexts.empty());

  // A large new file that is excluded: only a LOW finding, so the recommendation stays.
  config::Config s = settings();
  // Replaces the default patterns, so the generated table is excluded by this one alone.
  s.exclude_globs = {"gen/**"};
  std::string big;
  for (int i = 0; i < 1000; ++i) big += fmt::format("row {}\n", i);
  write_file(repo.root / "gen/table.txt", big);
  // Unstages the binary, or its MEDIUM finding would be in the second diff as well.
  git(repo.root, {"reset", "-q"});
  git(repo.root, {"add", "gen/table.txt"});
  std::string low_diff = git(repo.root, {"diff", "--cached"});
  // Goes through review_diff this time, which must hand the finished output on without calling
  // finish_review.
  RunReviewOutput low = review_diff(s, {low_diff, "staged changes", repo.root}, backend);
  ASSERT_EQ(low.findings.size(), 1u);
  EXPECT_EQ(low.findings[0].severity, "LOW");
  EXPECT_EQ(low.recommendation, "APPROVE");
  EXPECT_TRUE(backend.contexts.empty());
}

TEST(RunReviewLocalTest, NothingToReviewIsAnError) {
  Repo repo;
  ScriptedBackend backend({}, {});
  // One diff is an empty string, the other is git's output for a path without changes.
  for (std::string diff : {std::string(), git(repo.root, {"diff", "HEAD", "--", "README.md"})}) {
    try {
      review_diff(settings(), {diff, "t", repo.root}, backend);
      FAIL() << "expected an error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(),
                   "Diff is empty (all files excluded by globs, or no changes) \u2014 nothing "
                   "to review.");
    }
  }
  // Only excluded files, none of them a hygiene problem.
  write_file(repo.root / "Cargo.lock", "# lock\n");
  // Staged because a new file shows up in git diff only once it is in the index.
  git(repo.root, {"add", "Cargo.lock"});
  std::string locked = git(repo.root, {"diff", "--cached", "--", "Cargo.lock"});
  EXPECT_THROW(review_diff(settings(), {locked, "t", repo.root}, backend), base::Error);
  // Covers all three inputs, since they share the backend.
  EXPECT_TRUE(backend.contexts.empty());
}

}  // namespace
}  // namespace pelrin_core::review
