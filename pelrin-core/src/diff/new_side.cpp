#include "pelrin-core/src/diff/new_side.hpp"

#include <optional>

#include "base/src/git_path.hpp"
#include "base/src/lines.hpp"

namespace pelrin_core::diff {
namespace {

// The start of the new side in a hunk header: the digits after its first "+", 0 when there are
// none or they overflow.
uint64_t hunk_new_start(std::string_view header) {
  size_t plus = header.find('+');
  uint64_t value = 0;
  for (size_t i = plus + 1; i < header.size(); ++i) {
    char c = header[i];
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The walk of for_each_new_side_line: `on_file` is told of each "+++ " line's path (nullopt
// for /dev/null) and `on_line` of every line shown of the last file told.
template <typename OnFile, typename OnLine>
void walk_new_side(std::string_view diff, OnFile&& on_file, OnLine&& on_line) {
  bool in_file = false;
  uint64_t next = 0;
  for (std::string_view line : base::split_lines(diff)) {
    if (line.starts_with("+++ ")) {
      std::string path = base::git_patch_path(line.substr(4));
      in_file = path != "/dev/null";
      on_file(in_file ? std::optional(std::move(path)) : std::nullopt);
    } else if (line.starts_with("@@")) {
      if (line.find('+') != std::string_view::npos) next = hunk_new_start(line);
    } else if (in_file && !line.empty() && (line.front() == '+' || line.front() == ' ')) {
      on_line(next, line.substr(1));
      ++next;
    }
  }
}

}  // namespace

void for_each_new_side_line(std::string_view diff, const NewSideVisitor& visitor) {
  std::string file;
  walk_new_side(
      diff, [&](std::optional<std::string> path) { file = path ? std::move(*path) : ""; },
      [&](uint64_t line, std::string_view text) { visitor(file, line, text); });
}

std::map<std::string, NewSide, std::less<>> new_sides_of(
    std::string_view diff, const std::set<std::string, std::less<>>& wanted, bool with_texts) {
  std::map<std::string, NewSide, std::less<>> sides;
  const std::string* file = nullptr;  // the current file when it is wanted
  NewSide* side = nullptr;            // its entry, made at its first line
  walk_new_side(
      diff,
      [&](std::optional<std::string> path) {
        auto it = path ? wanted.find(*path) : wanted.end();
        file = it == wanted.end() ? nullptr : &*it;
        side = nullptr;
      },
      [&](uint64_t line, std::string_view text) {
        if (!file) return;
        if (!side) side = &sides[*file];
        side->lines.insert(line);
        if (with_texts) side->texts[line] = std::string(text);
      });
  return sides;
}

std::map<std::string, std::set<uint64_t>> parse_valid_lines(std::string_view diff) {
  std::map<std::string, std::set<uint64_t>> lines;
  for_each_new_side_line(diff, [&](std::string_view path, uint64_t line, std::string_view) {
    lines[std::string(path)].insert(line);
  });
  return lines;
}

std::map<std::string, std::map<uint64_t, std::string>> diff_line_texts(std::string_view diff) {
  std::map<std::string, std::map<uint64_t, std::string>> texts;
  for_each_new_side_line(diff, [&](std::string_view path, uint64_t line, std::string_view text) {
    texts[std::string(path)][line] = std::string(text);
  });
  return texts;
}

}  // namespace pelrin_core::diff
