/*
 * Parses text such as "v1.2.3" into a Version, giving nullopt unless the first three dot-separated
 * parts are numbers that fit uint32_t.
 */
#include "tembrik/src/version.hpp"

#include <charconv>
#include <vector>

namespace tembrik {
namespace {

std::optional<uint32_t> parse_part(std::string_view part) {
  // std::from_chars accepts no plus sign, so one is dropped here.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Digits alone can still overflow, as 4294967296 does.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Parts after the third are ignored: "1.2.3.x" gives 1.2.3, but "1.2.3-x" fails on its patch.
  if (parts.size() < 3) return std::nullopt;
  auto major = parse_part(parts[0]);
  auto minor = parse_part(parts[1]);
  auto patch = parse_part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

}  // namespace tembrik
