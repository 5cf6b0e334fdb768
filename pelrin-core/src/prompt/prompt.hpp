#pragma once
// The system and user texts of a review call, built from the change and the review settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelrin-core/src/config/config.hpp"

namespace pelrin_core::prompt {

// The change as the model is told about it. A local review has the review title as repo, the
// title again (when not blank) as title, and number 0.
struct PrMeta {
  std::string repo;
  uint64_t number = 0;
  std::optional<std::string> title;
};

// Everything one review call is built from.
struct ReviewContext {
  PrMeta meta;
  std::string diff;
  std::string rules;  // from injected_rules
  std::optional<std::string> note;
  std::optional<std::string> structural_text;

  // The base text with the rules appended (see with_injected_rules).
  std::string system_prompt(std::string_view base) const;
};

// The built-in review rules, followed on a new line by the settings' extra prompt when it is
// not empty (untrimmed; blanks count).
std::string injected_rules(const config::Config& settings);

// "{base}\n{rules}", or the base alone when the rules are blank.
std::string with_injected_rules(std::string_view base, std::string_view rules);

// The repository and pull request lines, the note, the structural context and the diff between
// its markers.
std::string build_user_prompt(const PrMeta& meta, std::string_view diff,
                              const std::optional<std::string>& note,
                              const std::optional<std::string>& structural_text);
std::string build_user_prompt(const ReviewContext& context);

}  // namespace pelrin_core::prompt
