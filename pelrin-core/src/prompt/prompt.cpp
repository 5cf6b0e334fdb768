/*
 * Assembles the two texts of a review call: the system text is a base with the rules appended, and
 * the user text describes the change and ends with the diff. Optional parts add their own
 * separators, so an absent one leaves no gap.
 */
#include "pelrin-core/src/prompt/prompt.hpp"

#include <fmt/format.h>

#include "base/src/unicode.hpp"
#include "pelrin-core/src/prompt/texts.hpp"

namespace pelrin_core::prompt {

std::string ReviewContext::system_prompt(std::string_view base) const {
  return with_injected_rules(base, rules);
}

std::string injected_rules(const config::Config& settings) {
  if (settings.extra_system_prompt.empty()) return std::string(REVIEW_RULES);
  return fmt::format("{}\n{}", REVIEW_RULES, settings.extra_system_prompt);
}

std::string with_injected_rules(std::string_view base, std::string_view rules) {
  if (base::is_blank(rules)) return std::string(base);
  return fmt::format("{}\n{}", base, rules);
}

std::string build_user_prompt(const PrMeta& meta, std::string_view diff,
                              const std::optional<std::string>& note,
                              const std::optional<std::string>& structural_text) {
  // Title, note and diff are passed as arguments and never as format strings, so braces in them
  // stay plain text.
  std::string head = fmt::format("Repository: {}\nPull request: #{}", meta.repo, meta.number);
  if (meta.title) head += fmt::format(" \u2014 {}", *meta.title);
  if (note) head += fmt::format("\n\n[NOTE: {}]", *note);
  // Blank text is treated like absent text, so no heading stands without content.
  if (structural_text && !base::is_blank(*structural_text)) {
    head += fmt::format("\n\n## Structural context\n{}\n", *structural_text);
  }
  return fmt::format("{}\n\n--- BEGIN DIFF ---\n{}\n--- END DIFF ---", head, diff);
}

std::string build_user_prompt(const ReviewContext& context) {
  return build_user_prompt(context.meta, context.diff, context.note, context.structural_text);
}

}  // namespace pelrin_core::prompt
