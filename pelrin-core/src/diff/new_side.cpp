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

}  // namespace

void for_each_new_side_line(std::string_view diff, const NewSideVisitor& visitor) {
  std::optional<std::string> file;
  uint64_t next = 0;
  for (std::string_view line : base::split_lines(diff)) {
    if (line.starts_with("+++ ")) {
      std::string path = base::git_patch_path(line.substr(4));
      if (path == "/dev/null") {
        file.reset();
      } else {
        file = std::move(path);
      }
    } else if (line.starts_with("@@")) {
      if (line.find('+') != std::string_view::npos) next = hunk_new_start(line);
    } else if (file && !line.empty() && (line.front() == '+' || line.front() == ' ')) {
      visitor(*file, next, line.substr(1));
      ++next;
    }
  }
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
