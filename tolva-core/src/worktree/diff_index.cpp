#include "tolva-core/src/worktree/diff_index.hpp"

#include <algorithm>
#include <optional>

#include "base/src/git_path.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::worktree {
namespace {

constexpr std::string_view kGitHeader = "diff --git ";

std::string base36(uint64_t n) {
  std::string digits;
  do {
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  } while (n > 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The digits at `at` as a number; `at` moves past them. None when there are none.
std::optional<int64_t> read_number(std::string_view s, size_t& at) {
  const size_t from = at;
  int64_t n = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) n = n * 10 + (s[at] - '0');
  if (at == from) return std::nullopt;
  return n;
}

// "start[,count]" at `at`, a count left out being 1; `at` moves past it.
bool read_range(std::string_view s, size_t& at, int64_t& start, int64_t& count) {
  std::optional<int64_t> first = read_number(s, at);
  if (!first) return false;
  start = *first;
  count = 1;
  if (at < s.size() && s[at] == ',') {
    ++at;
    std::optional<int64_t> n = read_number(s, at);
    if (!n) return false;
    count = *n;
  }
  return true;
}

struct HunkHeader {
  int64_t old_start = 0, old_count = 1, new_start = 0, new_count = 1;
};

// "@@ -a[,b] +c[,d] @@" at the start of a line.
std::optional<HunkHeader> read_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ -")) return std::nullopt;
  HunkHeader h;
  size_t at = 4;
  if (!read_range(line, at, h.old_start, h.old_count)) return std::nullopt;
  if (line.substr(at, 2) != " +") return std::nullopt;
  at += 2;
  if (!read_range(line, at, h.new_start, h.new_count)) return std::nullopt;
  if (line.substr(at, 3) != " @@") return std::nullopt;
  return h;
}

// The new-side path of a "diff --git " line's rest: the name after the last " b/", either side
// possibly quoted; the whole rest when there is none.
std::string header_path(std::string_view rest) {
  size_t quoted = rest.rfind(" \"b/");
  if (quoted != std::string_view::npos && rest.ends_with('"')) {
    std::string name = base::git_unquote(rest.substr(quoted + 1));
    return name.size() >= 2 ? name.substr(2) : "";
  }
  size_t plain = rest.rfind(" b/");
  if (plain != std::string_view::npos) return std::string(rest.substr(plain + 3));
  return std::string(rest);
}

}  // namespace

SplitDiff::SplitDiff(std::string text) : text_(std::move(text)) {
  index_.diff_key = diff_key(text_);
  const std::string_view all = text_;
  DiffFileEntry* file = nullptr;
  bool in_hunk = false;
  int64_t old_left = 0, new_left = 0;
  std::optional<HunkHeader> last_hunk;  // the file's previous hunk, for the gap before the next
  auto close_file = [&](size_t end) {
    if (file) spans_.back().second = end;
  };
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(pos, end - pos);
    const size_t begin = pos;
    pos = end + 1;

    if (in_hunk && (old_left > 0 || new_left > 0)) {
      const char sign = line.empty() ? '\0' : line.front();
      if (sign == '\\') continue;
      ++file->rows;
      if (sign == '+') {
        ++file->added;
        ++file->shown.back().count;
        --new_left;
      } else if (sign == '-') {
        ++file->removed;
        --old_left;
      } else {
        ++file->shown.back().count;
        --old_left;
        --new_left;
      }
      continue;
    }
    if (line.starts_with(kGitHeader)) {
      close_file(begin);
      file = &index_.files.emplace_back();
      file->path = header_path(line.substr(kGitHeader.size()));
      spans_.emplace_back(begin, all.size());
      in_hunk = false;
      last_hunk.reset();
      continue;
    }
    if (!file) continue;
    if (line.starts_with("+++ ")) {
      std::string name = base::git_unquote(line.substr(4));
      if (name.starts_with("b/")) file->path = name.substr(2);
      continue;
    }
    if (line.starts_with("--- ")) continue;
    if (std::optional<HunkHeader> h = read_hunk_header(line)) {
      // The unchanged lines between this hunk and the one before are one row.
      if (last_hunk) {
        const int64_t last_new = last_hunk->new_start + last_hunk->new_count - 1;
        if (h->new_start - last_new - 1 > 0) ++file->rows;
      }
      ++file->rows;
      file->shown.push_back({static_cast<uint64_t>(h->new_start), 0});
      in_hunk = true;
      old_left = h->old_count;
      new_left = h->new_count;
      last_hunk = h;
    }
  }
  // A hunk that shows no new line anchors nothing.
  for (size_t i = 0; i < index_.files.size(); ++i) {
    DiffFileEntry& entry = index_.files[i];
    std::erase_if(entry.shown, [](const DiffLines& l) { return l.count == 0; });
    entry.key = diff_key(all.substr(spans_[i].first, spans_[i].second - spans_[i].first));
  }
}

std::string_view SplitDiff::files_text(uint64_t from, uint64_t to) const {
  const uint64_t count = spans_.size();
  from = std::min(from, count);
  to = std::min(to, count);
  if (from >= to) return {};
  const size_t begin = spans_[from].first;
  return std::string_view(text_).substr(begin, spans_[to - 1].second - begin);
}

std::string diff_key(std::string_view text) {
  uint32_t hash = 2166136261u;
  uint64_t units = 0;
  auto unit = [&](uint32_t u) {
    hash = (hash ^ u) * 16777619u;
    ++units;
  };
  for (size_t i = 0; i < text.size();) {
    // Each invalid byte is one U+FFFD.
    const char32_t cp = base::next_code_point(text, i);
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return base36(units) + "." + base36(hash);
}

}  // namespace tolva_core::worktree
