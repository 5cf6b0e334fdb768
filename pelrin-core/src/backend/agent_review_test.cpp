/*
 * Drives AgentReviewBackend with a scripted runner in place of an agent, and checks the tasks it
 * builds, its results, error texts, log lines and effort counters. A Fixture joins one runner and
 * one backend. Outcomes are played in order, one per task, so a review that needs repair uses up
 * two. The test keeps its own pointer to the runner and reads the recorded tasks from it
 * afterwards. The last test calls json_error_context directly.
 */
#include "pelrin-core/src/backend/agent_review.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <variant>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "pelrin-core/src/prompt/texts.hpp"

namespace pelrin_core::backend {
namespace {

// Plays one scripted outcome per task: an answer, or an error the runner throws.
class ScriptedRunner : public AgentRunner {
 public:
  using Outcome = std::variant<AgentRun, base::Error>;
  // Copies the script into a deque so that run() can take outcomes off the front.
  explicit ScriptedRunner(std::vector<Outcome> outcomes)
      : outcomes_(outcomes.begin(), outcomes.end()) {}

  // The interface makes run() const, so the members it changes are mutable. The tests call it from
  // one thread, and it takes no lock.
  AgentRun run(AgentTask task) const override {
    // Recorded before the outcome is looked at, so a task that ends in an error can be inspected
    // too.
    tasks_.push_back(std::move(task));
    // A task beyond the script fails like any runner error, so an unexpected extra call shows up
    // under this text.
    if (outcomes_.empty()) throw base::Error("no more scripted runs");
    Outcome next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (auto* e = std::get_if<base::Error>(&next)) throw *e;
    return std::get<AgentRun>(next);
  }

  mutable std::vector<AgentTask> tasks_;

 private:
  mutable std::deque<Outcome> outcomes_;
};

// Each run lasts a fixed 100 ms, so the total duration also tells how many runs were counted.
AgentRun answer(std::optional<std::string> text, uint32_t turns = 3,
                std::optional<double> cost = 0.25) {
  return AgentRun{.text = std::move(text), .cost_usd = cost, .duration_ms = 100, .turns = turns};
}

// The order of the members matters: runner is initialised first because backend is built from it.
struct Fixture {
  explicit Fixture(std::vector<ScriptedRunner::Outcome> outcomes,
                   std::optional<std::string> model = std::nullopt)
      : runner(std::make_shared<ScriptedRunner>(std::move(outcomes))),
        backend(runner, "/repo", std::move(model)) {}
  std::shared_ptr<ScriptedRunner> runner;
  AgentReviewBackend backend;
};

// Builds an equal context on each call, so a test can work out the expected prompts on its own and
// compare them.
prompt::ReviewContext context() {
  return prompt::ReviewContext{.meta = {.repo = "feature", .title = "feature"},
                               .diff = "diff --git a/x b/x\n",
                               .rules = "Be kind."};
}

// A complete review with one finding. It serves both as a good first answer and as the outcome of
// a repair.
constexpr std::string_view kGood =
    R"({"summary":"Fine.","recommendation":"APPROVE","findings":[)"
    R"({"severity":"LOW","file":"x","line":1,"body":"nit","confidence":50}]})";

TEST(AgentReviewTest, ReviewRunsOneReadOnlyTaskAndParsesTheObject) {
  // The prose on both sides of the object must not disturb the parse.
  Fixture f({answer("Here is my review:\n" + std::string(kGood) + "\nThanks!")}, "opus");
  ReviewResult r = f.backend.review(context());
  EXPECT_EQ(r.review.summary, "Fine.");
  EXPECT_EQ(r.review.recommendation, "APPROVE");
  ASSERT_EQ(r.review.findings.size(), 1u);
  EXPECT_EQ(r.model, "opus");
  EXPECT_FALSE(r.usage);

  ASSERT_EQ(f.runner->tasks_.size(), 1u);
  const AgentTask& task = f.runner->tasks_[0];
  EXPECT_EQ(task.system_prompt, context().system_prompt(prompt::BASE_REVIEW_PROMPT));
  EXPECT_EQ(task.prompt, prompt::build_user_prompt(context()));
  EXPECT_EQ(task.working_dir, std::filesystem::path("/repo"));
  EXPECT_EQ(task.max_turns, 12u);
  EXPECT_EQ(
      f.backend.effort()->snapshot(),
      (ReviewEffort{.duration_ms = 100, .cost_usd = 0.25, .agent_runs = 1, .agent_turns = 3}));
}

TEST(AgentReviewTest, CompletionCallsAndTheirErrors) {
  // One outcome for each of the five calls below: plain text, a runner error, whitespace only, no
  // text at all, and text for the detailed call.
  Fixture f({answer("  as is \n", 2, std::nullopt), base::Error("stream broke"), answer(" \n\t"),
             answer(std::nullopt), answer("detailed")});
  // Surrounding whitespace is kept; only an answer that is blank throughout is rejected.
  EXPECT_EQ(f.backend.complete("sys", "user"), "  as is \n");
  EXPECT_EQ(f.runner->tasks_[0].system_prompt, "sys");
  EXPECT_EQ(f.runner->tasks_[0].prompt, "user");
  try {
    f.backend.complete("s", "u");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Claude Code review failed: stream broke");
  }
  // Whitespace and a missing text must give the same error.
  for (int i = 0; i < 2; ++i) {
    try {
      f.backend.complete("s", "u");
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "Claude Code returned an empty review");
    }
  }
  // This is the fourth counted run. Turns add up to 2 + 3 + 3 + 3 = 11, and cost to 3 × 0.25 =
  // 0.75 because the first run has none.
  Completion c = f.backend.complete_detailed("s", "u");
  EXPECT_EQ(c.text, "detailed");
  EXPECT_FALSE(c.model);
  EXPECT_FALSE(c.usage);
  // The failed run adds nothing; the blank ones are counted; a missing cost adds nothing.
  EXPECT_EQ(
      f.backend.effort()->snapshot(),
      (ReviewEffort{.duration_ms = 400, .cost_usd = 0.75, .agent_runs = 4, .agent_turns = 11}));
  EXPECT_EQ(f.backend.model_name(), "claude-code");
}

// Runs a review that must fail and returns its message. The expected number of runs tells whether
// a repair was tried: 1 without it, 2 with it.
std::string review_error(std::vector<ScriptedRunner::Outcome> outcomes, size_t expected_runs) {
  Fixture f(std::move(outcomes));
  try {
    f.backend.review(context());
  } catch (const base::Error& e) {
    EXPECT_EQ(f.backend.effort()->snapshot().agent_runs, expected_runs);
    return e.what();
  }
  // FAIL() cannot be used here, because it returns without a value and this function returns a
  // string.
  ADD_FAILURE() << "review succeeded";
  return "";
}

TEST(AgentReviewTest, AnswersThatFail) {
  // Longer than the 300 characters an error quotes, so the message has to be cut.
  std::string prose(400, 'a');
  EXPECT_EQ(review_error({answer(prose)}, 1),
            "review did not return a JSON object: " + std::string(300, 'a'));

  // Well-formed but not a review: no repair is tried.
  std::string data = review_error({answer(R"({"summary":"s","findings":[]})")}, 1);
  EXPECT_TRUE(data.starts_with("could not parse review JSON (missing field `recommendation`"))
      << data;
  EXPECT_TRUE(data.ends_with("; not a syntax error, so the repair pass would not have helped"))
      << data;

  // The comma after the 1 is a syntax error, so this answer goes to the repair pass and does not
  // fail at once.
  std::string broken = R"({"summary":"s","recommendation":"APPROVE","findings":[1,]})";
  // Two runs are expected even though the repair came back blank, because a run is counted before
  // its text is judged.
  std::string blank_repair = review_error({answer(broken), answer("  ")}, 2);
  EXPECT_TRUE(blank_repair.starts_with("could not parse review JSON ("));
  EXPECT_TRUE(blank_repair.ends_with(
      "; the repair pass could not run: Claude Code returned an empty review"))
      << blank_repair;
  // Checks that a position is given but leaves the exact column open.
  EXPECT_NE(blank_repair.find(") at line 1 column "), std::string::npos) << blank_repair;

  std::string no_object = review_error({answer(broken), answer("sorry, no")}, 2);
  EXPECT_TRUE(no_object.ends_with("; the repair pass returned no JSON object: sorry, no"))
      << no_object;

  // The braces are enough for this to be taken as a JSON object, but the key is not quoted, so
  // parsing stops at column 2, on the "o".
  std::string still = review_error({answer(broken), answer("{oops}")}, 2);
  EXPECT_NE(still.find("; the repair pass also failed ("), std::string::npos) << still;
  EXPECT_TRUE(still.ends_with(") at line 1 column 2: {oops}")) << still;
}

TEST(AgentReviewTest, RepairPass) {
  base::LogCapture logs;
  // The comma after the only finding breaks the syntax while leaving the content whole, so the
  // count stays at one before and after the repair.
  std::string trailing_comma = R"({"summary":"s","recommendation":"APPROVE","findings":[)"
                               R"({"severity":"LOW","file":"x","body":"b"},]})";
  Fixture f({answer(trailing_comma), answer(std::string(kGood))});
  ReviewResult r = f.backend.review(context());
  EXPECT_EQ(r.review.summary, "Fine.");
  ASSERT_EQ(f.runner->tasks_.size(), 2u);
  EXPECT_EQ(f.runner->tasks_[1].system_prompt, prompt::REPAIR_PROMPT);
  // The first answer held nothing but the object, so the repair prompt equals it exactly.
  EXPECT_EQ(f.runner->tasks_[1].prompt, trailing_comma);
  EXPECT_EQ(f.runner->tasks_[1].max_turns, 12u);
  EXPECT_EQ(f.backend.effort()->snapshot().agent_runs, 2u);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "tolva review: repaired the review JSON using None extra token(s) on "
                            "claude-code"));

  // The repair kept the one finding of the first answer: no count warning.
  for (const auto& event : logs.events()) {
    // Compares only the start of the message, so a count warning fails the test whatever numbers
    // it carries.
    EXPECT_FALSE(event.message.starts_with("tolva review: the repair pass changed"));
  }

  // A comma is missing between two findings. The hint counts 2 in this text and the repaired
  // review holds 1, which sets off the warning.
  std::string two = R"({"summary":"s","recommendation":"APPROVE","findings":[)"
                    R"({"severity":"LOW","file":"x","body":"b"} {"severity":"LOW"}]})";
  Fixture c({answer(two), answer(std::string(kGood))});
  c.backend.review(context());
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "tolva review: the repair pass changed the finding count — 2 before, "
                            "1 after. Two things do this: the repair model dropped or invented "
                            "one despite being told to preserve content, or lenient_findings "
                            "discarded one that would not deserialize. The before-count is a "
                            "heuristic over unparseable text, so treat a small divergence as a "
                            "prompt to go read the review, not as proof."));

  // Cut off inside the findings: the repaired summary says so.
  Fixture t({answer(R"({"summary":"Part.","recommendation":"APPROVE","findings":[{"body":"})"),
             answer(R"({"summary":"Part.","recommendation":"APPROVE","findings":[]})")});
  // The first answer ends inside a string, so it counts as cut off. The repaired answer is
  // complete JSON, yet its summary still gets the warning.
  ReviewResult truncated = t.backend.review(context());
  EXPECT_EQ(truncated.review.summary, "Part." + std::string(prompt::TRUNCATION_WARNING));
  EXPECT_TRUE(logs.contains(
      spdlog::level::warn,
      "tolva review: review JSON was TRUNCATED, not just malformed — salvaged 0 finding(s) from "
      "what arrived, anything after the cut is lost (None extra token(s) on claude-code)"));
}

TEST(AgentReviewTest, SharedEffortCounters) {
  Fixture a({answer("x", 4)});
  Fixture b({answer("y", 6)});
  // Done before either backend runs, so both add to the same counters: 4 + 6 = 10 turns in 2 runs.
  b.backend.set_effort(a.backend.effort());
  a.backend.complete("s", "u");
  b.backend.complete("s", "u");
  EXPECT_EQ(a.backend.effort()->snapshot().agent_turns, 10u);
  EXPECT_EQ(a.backend.effort()->snapshot().agent_runs, 2u);
}

TEST(AgentReviewTest, JsonErrorContext) {
  std::string line;
  // The repeating alphabet makes neighbouring characters differ, so a window shifted by one would
  // not match.
  for (int i = 0; i < 400; ++i) line += static_cast<char>('a' + i % 26);
  std::string text = "first\r\n" + line + "\nlast";
  // Column 200 is index 199. The window starts at 199 - 90 = 109 and spans 180 characters, with
  // text left out on both sides.
  EXPECT_EQ(json_error_context(text, 2, 200),
            "at line 2 column 200: …" + line.substr(109, 180) + "…");
  // The text has three lines, so 0 and 4 lie just outside on either end.
  EXPECT_EQ(json_error_context(text, 0, 5), "near: " + text.substr(0, 200));
  EXPECT_EQ(json_error_context(text, 4, 1), "near: " + text.substr(0, 200));
  // No carriage return in the line; a column past the end stops there.
  EXPECT_EQ(json_error_context(text, 1, 40), "at line 1 column 40: first");
  // Column 0 is printed unchanged but handled as the start of the line.
  EXPECT_EQ(json_error_context("ab", 1, 0), "at line 1 column 0: ab");
  // Columns count bytes, the window counts characters; a column inside a character moves back.
  std::string wide = std::string(100, 'x') + "é" + std::string(100, 'y');
  // Column 102 is byte 101, the second byte of "é", so the position moves back to byte 100, which
  // is also character 100. The window then covers characters 10 to 189: 90 x, the "é" and 89 y.
  EXPECT_EQ(json_error_context(wide, 1, 102),
            "at line 1 column 102: …" + std::string(90, 'x') + "é" + std::string(89, 'y') + "…");
}

}  // namespace
}  // namespace pelrin_core::backend
