#pragma once
// Versions of the agent CLI: parsing its "--version" word and the minimum this client needs.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tembrik {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The lowest CLI version the client is known to work with.
inline constexpr Version MIN_CLI_VERSION{2, 0, 0};
inline constexpr std::string_view MIN_CLI_VERSION_TEXT = "2.0.0";

// "2.0.1", "v2.0.1", "vv2.0.1", "2.0.1.5" read as 2.0.1; fewer than three numeric parts, a part
// that is not an unsigned 32-bit number (an optional leading "+" aside) or "2.0.0-beta" do not.
std::optional<Version> parse_version(std::string_view text);

}  // namespace tembrik
