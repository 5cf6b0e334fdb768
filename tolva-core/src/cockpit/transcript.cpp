#include "tolva-core/src/cockpit/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <compare>
#include <cstdlib>
#include <exception>
#include <limits>
#include <set>
#include <system_error>

#include "base/src/fd.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::cockpit::transcript {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigPrefix = ".claude";
constexpr std::string_view kTranscriptSuffix = ".jsonl";

// The names in `dir`, sorted by their bytes; an unreadable folder lists nothing and an entry the
// listing cannot read ends it, keeping what came before.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Up to `max` bytes from `offset`, fewer at the end of the file; none on a read error.
std::optional<std::string> read_at(int fd, uint64_t offset, size_t max) {
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

struct Window {
  std::string head;
  std::string tail;  // empty for a file no larger than the head
};

std::optional<Window> read_window(const fs::path& file, uint64_t size) {
  // Not blocking on open, so a FIFO that slipped past the type check cannot hang the scan.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::optional<Window> window;
  if (auto head = read_at(fd.get(), 0, kHeadBytes)) {
    window.emplace();
    window->head = base::lossy_utf8(*head);
    if (size > kHeadBytes) {
      const uint64_t start = size > kTailBytes ? size - kTailBytes : 0;
      // The tail stays within the size measured, so a transcript growing while it is read
      // still costs one bounded read; what it appended is seen on the next scan.
      if (auto tail = read_at(fd.get(), start, static_cast<size_t>(size - start))) {
        window->tail = base::lossy_utf8(*tail);
      } else {
        window.reset();
      }
    }
  }
  return window;
}

// Every match of `pattern` in `text`, left to right without overlap, reported to `fn` as its
// groups (index 0 the whole match).
template <class Fn>
void for_each_match(const re2::RE2& pattern, std::string_view text, Fn&& fn) {
  const int groups = pattern.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups));
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, match.data(), groups)) {
    fn(std::span<const re2::StringPiece>(match));
    const size_t end = static_cast<size_t>(match[0].data() - text.data()) + match[0].size();
    // None of our patterns can match empty text, but never loop on a match that did.
    pos = match[0].empty() ? end + 1 : end;
  }
}

std::optional<uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::optional<uint64_t> context_tokens_in(std::string_view tail) {
  // The pieces point into `tail`; a group that took no part keeps a null data pointer.
  std::array<re2::StringPiece, 4> last_match{};
  bool matched = false;
  for_each_match(usage_pattern(), tail, [&](std::span<const re2::StringPiece> match) {
    matched = true;
    for (size_t i = 0; i < last_match.size(); ++i) {
      last_match[i] = i < match.size() ? match[i] : re2::StringPiece();
    }
  });
  if (!matched) return std::nullopt;
  auto input = last_usage(last_match, 1);
  if (!input) return std::nullopt;
  uint64_t total = *input;
  total = saturating_add(total, last_usage(last_match, 2).value_or(0));
  total = saturating_add(total, last_usage(last_match, 3).value_or(0));
  return total;
}

}  // namespace

const re2::RE2& cwd_pattern() {
  static const re2::RE2 pattern(R"re("cwd":"((?:[^"\\]|\\.)*)")re");
  return pattern;
}

const re2::RE2& usage_pattern() {
  static const re2::RE2 pattern(
      R"re("usage":\{"input_tokens":(\d+)(?:,"cache_creation_input_tokens":(\d+))?)re"
      R"re((?:,"cache_read_input_tokens":(\d+))?)re");
  return pattern;
}

const re2::RE2& model_pattern() {
  static const re2::RE2 pattern(R"re("model":"([^"]+)")re");
  return pattern;
}

std::vector<fs::path> config_dirs() {
  const char* env_home = std::getenv("HOME");
  // The folder is named by appending "/" to the home text, so an empty HOME means the root.
  const fs::path home(std::string(env_home ? env_home : ".") + "/");
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(home, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!entry.filename().native().starts_with(kConfigPrefix)) continue;
    if (is_folder(entry / "projects")) out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string encode(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '.', '-');
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

std::optional<Transcript> read_transcript(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kMinTranscriptBytes) return std::nullopt;
  auto window = read_window(file, size);
  if (!window) return std::nullopt;

  const std::array<std::string_view, 2> head_then_tail{window->head, window->tail};
  auto cwd = last(cwd_pattern(), head_then_tail);
  if (!cwd) return std::nullopt;

  Transcript t;
  t.sid = base::lossy_utf8(file.stem().native());
  t.cwd = std::move(*cwd);
  t.mtime = st.st_mtim.tv_sec < 0 ? 0.0
                                  : static_cast<double>(st.st_mtim.tv_sec) +
                                        static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Usage and model records count only from the end of the file: the head of a long
  // transcript describes how it began, not where it stands.
  t.context_tokens = context_tokens_in(window->tail);
  const std::array<std::string_view, 1> tail_only{window->tail};
  t.model = last(model_pattern(), tail_only);
  return t;
}

std::vector<Transcript> scan_under_any(const std::vector<fs::path>& folders) {
  std::vector<std::string> prefixes;
  for (const auto& folder : folders) prefixes.push_back(encode(base::lossy_utf8(folder.native())));

  std::vector<Transcript> found;
  for (const fs::path& config : config_dirs()) {
    const fs::path projects = config / "projects";
    for (const std::string& project : sorted_names(projects)) {
      const bool wanted = std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](const std::string& p) { return project.starts_with(p); });
      if (!wanted || !is_folder(projects / project)) continue;
      for (const std::string& name : sorted_names(projects / project)) {
        if (!name.ends_with(kTranscriptSuffix)) continue;
        if (auto t = read_transcript(projects / project / name)) found.push_back(std::move(*t));
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Transcript& a, const Transcript& b) {
    return std::strong_order(b.mtime, a.mtime) < 0;
  });
  return dedupe(std::move(found));
}

std::optional<std::string> last(const re2::RE2& pattern, std::span<const std::string_view> texts) {
  // The last text first, then the one before it; a list holds at most these two.
  for (size_t back = 1; back <= 2 && back <= texts.size(); ++back) {
    std::optional<std::string_view> group;
    for_each_match(pattern, texts[texts.size() - back],
                   [&](std::span<const re2::StringPiece> match) {
                     group = match.size() > 1 ? std::string_view(match[1]) : std::string_view();
                   });
    if (group) return unescape(*group);
  }
  return std::nullopt;
}

std::string unescape(std::string_view raw) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  try {
    base::JsonReader reader(quoted);
    std::string out = reader.read_string();
    reader.finish();
    return out;
  } catch (const std::exception&) {
    return std::string(raw);
  }
}

std::optional<uint64_t> last_usage(std::span<const re2::StringPiece> match, size_t group) {
  if (group >= match.size() || match[group].data() == nullptr) return std::nullopt;
  return parse_u64(std::string_view(match[group]));
}

std::optional<uint64_t> context_window(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const std::string name = base::to_lower(*model);
  auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  if (has("[1m]") || has("-1m") || has("opus-5")) return 1000000;
  if (has("opus-4") || has("opus-3") || has("sonnet-4") || has("sonnet-3") || has("haiku")) {
    return 200000;
  }
  return std::nullopt;
}

std::vector<Transcript> dedupe(std::vector<Transcript> sorted) {
  std::set<std::string> seen;
  std::vector<Transcript> out;
  out.reserve(sorted.size());
  for (auto& t : sorted) {
    if (seen.insert(t.sid).second) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tolva_core::cockpit::transcript
