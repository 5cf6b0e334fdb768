/*
 * Turns the text git prints into entries and answers, working on strings alone. A worktree listing
 * is gathered line by line into one pending entry, which a blank line or the end of the text
 * closes. Status text is read in two formats: parse_status_porcelain takes lines, while
 * ignored_files and holds_work share one walk over the NUL-separated output that work_status_args
 * asks for.
 */
#include "tolva-core/src/worktree/porcelain.hpp"

#include <optional>

#include "base/src/lines.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::worktree {

namespace {

// A path's components: a leading "/" when absolute, then every name, with empty and "."
// components dropped except a "." that starts a relative path.
std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts;
  if (text.starts_with('/')) parts.push_back("/");
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    size_t end = slash == std::string::npos ? text.size() : slash;
    std::string part = text.substr(start, end - start);
    if (!part.empty()) {
      // "./a" gives "." and "a", but "/./a" gives "/" and "a", because the root is already in
      // parts. ".." is kept like any other name.
      if (part != "." || (first && parts.empty())) parts.push_back(part);
      first = false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 masks to 0x80 and is refused, 0xC3 masks
// to 0xC0 and passes.
bool is_char_start(unsigned char byte) { return (byte & 0xC0) != 0x80; }

}  // namespace

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::vector<ExistingWorktree> parse_worktree_list(std::string_view output,
                                                  const std::filesystem::path& listed) {
  std::vector<ExistingWorktree> entries;
  std::optional<std::string> path;
  std::optional<std::string> branch;
  bool detached = false;
  auto complete = [&] {
    if (path) {
      bool is_main = same_components(std::filesystem::path(*path), listed);
      entries.push_back(ExistingWorktree{*path, branch.value_or(""), is_main, detached});
    }
    // Cleared even when no path was seen, so a stray branch line cannot attach itself to the next
    // entry.
    path.reset();
    branch.reset();
    detached = false;
  };
  for (std::string_view line : base::split_lines(output)) {
    if (line.starts_with("worktree ")) {
      path = std::string(line.substr(9));
    } else if (line.starts_with("branch ")) {
      std::string_view name = line.substr(7);
      if (name.starts_with("refs/heads/")) name.remove_prefix(11);
      branch = std::string(name);
    } else if (line == "detached") {
      detached = true;
    } else if (line.empty()) {
      complete();
    }
  }
  complete();
  return entries;
}

std::vector<std::string> parse_status_porcelain(std::string_view output) {
  std::vector<std::string> entries;
  for (std::string_view line : base::split_lines(output)) {
    if (base::trim(line).empty()) continue;
    std::string_view rest = line;
    // Exactly three bytes leave no name, so the entry is an empty string; a shorter line stays
    // whole.
    if (line.size() == 3) {
      rest = {};
    } else if (line.size() > 3 && is_char_start(static_cast<unsigned char>(line[3]))) {
      rest = line.substr(3);
    }
    entries.push_back(base::trim(rest));
  }
  return entries;
}

namespace {

// Calls `entry(xy, path)` for every entry of `git status --porcelain -z`; a rename's or copy's
// second name (its origin) is passed over.
template <class Fn>
void for_each_status_entry(std::string_view status_z, Fn&& entry) {
  size_t pos = 0;
  while (pos < status_z.size()) {
    size_t end = status_z.find('\0', pos);
    if (end == std::string_view::npos) end = status_z.size();
    std::string_view item = status_z.substr(pos, end - pos);
    pos = end + 1;
    if (item.size() < 4) continue;
    std::string_view xy = item.substr(0, 2);
    entry(xy, item.substr(3));
    // With -z a rename's old name follows as an item of its own, without status columns. Left in
    // place, it would be read as another entry, its first two bytes taken for a status.
    if (xy[0] == 'R' || xy[0] == 'C') {
      size_t origin_end = status_z.find('\0', pos);
      pos = origin_end == std::string_view::npos ? status_z.size() : origin_end + 1;
    }
  }
}

}  // namespace

std::vector<std::string> work_status_args() {
  return {"status", "--porcelain", "-z", "--ignored=matching", "--untracked-files=normal"};
}

std::vector<std::string> ignored_files(std::string_view status_z) {
  std::vector<std::string> files;
  for_each_status_entry(status_z, [&](std::string_view xy, std::string_view path) {
    if (xy == "!!" && !path.ends_with('/')) files.emplace_back(path);
  });
  return files;
}

bool holds_work(std::string_view status_z) {
  bool work = false;
  for_each_status_entry(status_z, [&](std::string_view xy, std::string_view path) {
    if (xy != "!!" || !path.ends_with('/')) work = true;
  });
  return work;
}

}  // namespace tolva_core::worktree
