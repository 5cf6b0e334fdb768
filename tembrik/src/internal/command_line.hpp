#pragma once
// The prompt mode of a transport and the agent CLI's argument list built from the options.

#include <string>
#include <variant>
#include <vector>

#include "tembrik/src/types/config.hpp"
#include "tembrik/src/types/messages.hpp"

namespace tembrik::internal {

// How the first prompt reaches the CLI: one text, a list of content blocks, or nothing yet
// (messages are written later by the client).
struct TextPrompt {
  std::string text;
};
struct ContentPrompt {
  std::vector<types::messages::UserContentBlock> blocks;
};
struct StreamingPrompt {};
using QueryPrompt = std::variant<TextPrompt, ContentPrompt, StreamingPrompt>;

// The arguments after the program, in the CLI's expected order. Never fails: settings that cannot
// be read or values that cannot become JSON give a smaller or empty JSON text instead.
std::vector<std::string> build_command(const types::config::ClaudeAgentOptions& options,
                                       const QueryPrompt& prompt);

// A budget in plain decimal notation, shortest round-trip digits: 5.0 gives "5", 0.25 "0.25".
std::string format_budget(double usd);

}  // namespace tembrik::internal
