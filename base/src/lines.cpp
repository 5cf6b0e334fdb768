#include "base/src/lines.hpp"

namespace base {

std::vector<std::string_view> split_lines(std::string_view text, FinalCarriageReturn final_cr) {
  std::vector<std::string_view> lines;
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
