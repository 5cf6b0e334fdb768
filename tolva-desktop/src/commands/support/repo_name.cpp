/*
 * Splits a stored root at slashes and keeps the last piece that names something.
 */
#include "tolva-desktop/src/commands/support/repo_name.hpp"

#include "base/src/unicode.hpp"

namespace tolva_desktop::commands {

std::optional<std::string> repo_name(std::string_view root) {
  std::string_view last;
  size_t start = 0;
  while (start <= root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    std::string_view part = root.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // ".." is kept as a piece in the loop so that "/src/.." yields none here, not "src".
  if (last.empty() || last == "..") return std::nullopt;
  return base::lossy_utf8(last);
}

}  // namespace tolva_desktop::commands
