/*
 * Turns review and completion calls into agent tasks, and the agent's text back into results. All
 * of them go through complete_text, which runs the task, counts its effort and rejects a blank
 * answer. A review then extracts the JSON object and parses it: broken syntax goes back to the
 * model once for repair, while JSON of the wrong shape fails at once. Errors from the repair stage
 * still carry the description of the first parse failure.
 */
#include "pelrin-core/src/backend/agent_review.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/src/unicode.hpp"
#include "pelrin-core/src/llm/answer.hpp"
#include "pelrin-core/src/prompt/texts.hpp"

namespace pelrin_core::backend {
namespace {

constexpr std::string_view kLabel = "tolva review";
constexpr std::string_view kDefaultModel = "claude-code";
constexpr size_t kQuotedAnswerChars = 300;
constexpr size_t kNearChars = 200;
// Applied on each side of the error position, so a window holds at most 180 characters.
constexpr size_t kWindowChars = 90;
constexpr std::string_view kEllipsis = "\u2026";

// Lines end at "\n"; a "\r" before it, or at the very end, is not part of the line. A final
// "\n" starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text and are valid only as long as its buffer.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Stopping once start reaches the end is what keeps a final newline from adding a line: "a\n"
  // gives one line, "\n" one empty line and "" none.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The json passed must be the very text that was parsed, or the error's line and column would
// point at the wrong place.
std::string describe(const llm::ReviewParseError& error, std::string_view json) {
  return fmt::format("({}) {}", error.message, json_error_context(json, error.line, error.column));
}

// Token usage as the log lines show it: this backend never learns it.
constexpr std::string_view kNoUsage = "None";

}  // namespace

std::string json_error_context(std::string_view text, size_t line, size_t column) {
  std::vector<std::string_view> lines = split_lines(text);
  if (line == 0 || lines.size() < line) {
    return fmt::format("near: {}", llm::clip(text, kNearChars));
  }
  std::string_view row = lines[line - 1];
  // Column 0 is treated like column 1, and a column past the end is pulled back to the end: column
  // 40 in a row of 5 bytes gives 5.
  size_t pos = std::min(column == 0 ? 0 : column - 1, row.size());
  // UTF-8 continuation bytes look like 10xxxxxx. Stepping back over them reaches the first byte of
  // the character, so the prefix counted next holds whole characters only.
  while (pos > 0 && pos < row.size() && (static_cast<unsigned char>(row[pos]) & 0xC0) == 0x80) {
    --pos;
  }
  size_t c = base::char_count(row.substr(0, pos));
  size_t n = base::char_count(row);
  // Compared before subtracting because size_t would wrap below 0. For c = 199 and n = 400 the
  // window runs from 109 up to, but not including, 289.
  size_t from = c > kWindowChars ? c - kWindowChars : 0;
  size_t to = std::min(c + kWindowChars, n);
  // Byte offsets of the window's characters.
  std::string_view head = base::take_chars(row, from);
  std::string_view window = base::take_chars(row.substr(head.size()), to - from);
  // Prints the column as given, even when the position was moved. An ellipsis marks a side only
  // where characters were left out.
  return fmt::format("at line {} column {}: {}{}{}", line, column,
                     c > kWindowChars ? kEllipsis : "", window,
                     c + kWindowChars < n ? kEllipsis : "");
}

// Only a missing model falls back to the default; an empty string is kept as given. The counters
// belong to this backend alone until they are shared through effort() or replaced by set_effort().
AgentReviewBackend::AgentReviewBackend(std::shared_ptr<const AgentRunner> runner,
                                       std::filesystem::path working_dir,
                                       std::optional<std::string> model)
    : runner_(std::move(runner)),
      working_dir_(std::move(working_dir)),
      model_name_(model.value_or(std::string(kDefaultModel))),
      effort_(std::make_shared<EffortCounters>()) {}

std::string AgentReviewBackend::complete_text(std::string_view system, std::string_view user) {
  AgentTask task{.system_prompt = std::string(system),
                 .prompt = std::string(user),
                 .working_dir = working_dir_,
                 .max_turns = kReviewMaxTurns};
  AgentRun run = base::with_context("Claude Code review failed",
                                    [&] { return runner_->run(std::move(task)); });
  // Counted before the blank check, since a run without text still took time and turns. A run that
  // threw never gets here and is not counted.
  effort_->add(run.duration_ms, run.cost_usd, run.turns);
  if (!run.text || base::is_blank(*run.text)) {
    throw base::Error("Claude Code returned an empty review");
  }
  return std::move(*run.text);
}

std::string AgentReviewBackend::complete(std::string_view system, std::string_view user) {
  return complete_text(system, user);
}

// Model and usage stay unset, because an AgentRun carries neither.
Completion AgentReviewBackend::complete_detailed(std::string_view system, std::string_view user) {
  return Completion{.text = complete_text(system, user)};
}

ReviewResult AgentReviewBackend::review(const prompt::ReviewContext& context) {
  std::string answer = complete_text(context.system_prompt(prompt::BASE_REVIEW_PROMPT),
                                     prompt::build_user_prompt(context));
  // The result is a view, so answer must stay alive and unchanged while json is in use, down to
  // the finding count near the end.
  std::optional<std::string_view> json = llm::extract_json(answer);
  if (!json) {
    throw base::Error(fmt::format("review did not return a JSON object: {}",
                                  llm::clip(answer, kQuotedAnswerChars)));
  }

  std::expected<llm::Review, llm::ReviewParseError> parsed = llm::parse_review(*json);
  if (parsed) return ReviewResult{.review = std::move(*parsed), .model = model_name_};

  const llm::ReviewParseError& first = parsed.error();
  std::string first_described = describe(first, *json);
  // Here the text was valid JSON but not a review, for example with a required field missing.
  // Repairing syntax cannot supply that, so no second task is spent on it.
  if (first.category == llm::JsonErrorCategory::Data) {
    throw base::Error(fmt::format(
        "could not parse review JSON {}; not a syntax error, so the repair pass would not have "
        "helped",
        first_described));
  }

  base::logger().warn("{}: review JSON did not parse {}; asking the model to repair it", kLabel,
                      first_described);
  // The repair task gets only the extracted JSON, not the diff or the prose around it. If that
  // task fails, its error is put behind the first parse failure.
  std::string repair_answer = base::with_context(
      fmt::format("could not parse review JSON {}; the repair pass could not run", first_described),
      [&] { return complete_text(prompt::REPAIR_PROMPT, *json); });
  std::optional<std::string_view> json2 = llm::extract_json(repair_answer);
  if (!json2) {
    throw base::Error(
        fmt::format("could not parse review JSON {}; the repair pass returned no JSON object: {}",
                    first_described, llm::clip(repair_answer, kQuotedAnswerChars)));
  }
  // There is no third attempt. A second failure ends the review with both errors described, each
  // against its own JSON text.
  std::expected<llm::Review, llm::ReviewParseError> repaired = llm::parse_review(*json2);
  if (!repaired) {
    throw base::Error(fmt::format("could not parse review JSON {}; the repair pass also failed {}",
                                  first_described, describe(repaired.error(), *json2)));
  }

  llm::Review review = std::move(*repaired);
  // The first failure decides this, because the repaired text parses and no longer shows that its
  // end was missing. The warning goes into the summary so that it travels with the review and not
  // only with the log.
  if (first.category == llm::JsonErrorCategory::Eof) {
    base::logger().warn(
        "{}: review JSON was TRUNCATED, not just malformed — salvaged {} finding(s) from what "
        "arrived, anything after the cut is lost ({} extra token(s) on {})",
        kLabel, review.findings.size(), kNoUsage, model_name_);
    review.summary += prompt::TRUNCATION_WARNING;
  } else {
    base::logger().info("{}: repaired the review JSON using {} extra token(s) on {}", kLabel,
                        kNoUsage, model_name_);
    // Counted on the broken text, since there is no parsed form of it to count. After a truncation
    // this comparison is skipped, as the loss has already been reported.
    size_t before = llm::count_findings_hint(*json);
    if (before != review.findings.size()) {
      base::logger().warn(
          "{}: the repair pass changed the finding count — {} before, {} after. Two things do "
          "this: the repair model dropped or invented one despite being told to preserve "
          "content, or lenient_findings discarded one that would not deserialize. The "
          "before-count is a heuristic over unparseable text, so treat a small divergence as a "
          "prompt to go read the review, not as proof.",
          kLabel, before, review.findings.size());
    }
  }
  return ReviewResult{.review = std::move(review), .model = model_name_};
}

}  // namespace pelrin_core::backend
