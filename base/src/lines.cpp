#include "base/src/lines.hpp"

#include <algorithm>

namespace base {

std::vector<std::string_view> split_lines(std::string_view text, FinalCarriageReturn final_cr) {
  std::vector<std::string_view> lines;
  // Counted first: a diff's tens of thousands of lines would otherwise be copied as the list grows.
  if (!text.empty()) {
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(start, (last ? text.size() : nl) - start);
    if (line.ends_with('\r') && (!last || final_cr == FinalCarriageReturn::Dropped)) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (last) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace base
