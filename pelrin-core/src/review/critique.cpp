/*
 * Asks the model to judge a list of findings and turns its reply back into findings. The diff is
 * clipped, the findings are written as JSON, and both go out in one user message under the
 * critique prompt. The reply is then narrowed in stages: the array is cut out of the text, split
 * into raw elements, and each element is read as a finding. The stages around the model call
 * rethrow their failures as base::Error with a text that names the stage.
 */
#include "pelrin-core/src/review/critique.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "base/src/error.hpp"
#include "base/src/json_reader.hpp"
#include "pelrin-core/src/llm/answer.hpp"
#include "pelrin-core/src/prompt/texts.hpp"

namespace pelrin_core::review {
namespace {

// Answers are quoted in error texts only this far.
constexpr size_t kQuoteChars = 300;

// The texts of the array's elements, so a finding can still see a key given twice.
std::vector<std::string_view> parse_array(std::string_view text) {
  // The result holds views, not copies, so the text handed in must outlive it. In
  // critique_findings that storage is `answer`, which lives until the function returns.
  base::JsonReader reader(text);
  std::vector<std::string_view> values;
  reader.begin_array("a sequence");
  while (reader.next_element()) values.push_back(reader.raw_value());
  reader.finish();
  return values;
}

}  // namespace

std::vector<llm::Finding> critique_findings(backend::ReviewBackend& backend,
                                            const prompt::PrMeta& meta, std::string_view diff,
                                            const config::Config& settings,
                                            const std::vector<llm::Finding>& findings) {
  std::string shown = llm::clip(diff, settings.max_diff_chars);
  std::string json;
  try {
    json = llm::findings_to_pretty_json(findings);
  } catch (const std::exception& e) {
    // Catches any standard exception, so callers have only base::Error to handle from this step.
    throw base::Error(fmt::format("could not serialize findings for critique: {}", e.what()));
  }
  std::string user = fmt::format(
      "Repository: {}\nPull request: #{}\n\n--- BEGIN DIFF ---\n{}\n--- END DIFF ---\n\n"
      "--- PROPOSED FINDINGS (JSON) ---\n{}",
      meta.repo, meta.number, shown, json);
  // Not wrapped in a try block: an error thrown by the backend reaches the caller unchanged.
  std::string answer = backend.complete(prompt::CRITIQUE_PROMPT, user);

  std::optional<std::string_view> array = llm::extract_json_array(answer);
  if (!array) {
    throw base::Error(
        fmt::format("Critique did not return a JSON array: {}", llm::clip(answer, kQuoteChars)));
  }
  std::vector<std::string_view> values;
  try {
    values = parse_array(*array);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("Could not parse critique JSON ({}): {}", e.what(),
                                  llm::clip(*array, kQuoteChars)));
  }
  auto [kept, dropped] = llm::findings_from_texts(values);
  // An empty array has nothing dropped and passes as a valid verdict that no finding survives.
  // With two readable elements and one malformed one, the two are returned; with none readable and
  // one malformed, it is an error.
  if (dropped > 0 && kept.empty()) {
    throw base::Error(fmt::format("Critique returned {} unparseable finding(s): {}", dropped,
                                  llm::clip(*array, kQuoteChars)));
  }
  return kept;
}

}  // namespace pelrin_core::review
