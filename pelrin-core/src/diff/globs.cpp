#include "pelrin-core/src/diff/globs.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <deque>
#include <mutex>
#include <utility>

#include "base/src/unicode.hpp"

namespace pelrin_core::diff {
namespace {

// Translates one glob into an RE2 expression, or none when the glob is malformed.
class GlobTranslator {
 public:
  explicit GlobTranslator(std::string_view glob) {
    for (size_t i = 0; i < glob.size();) chars_.push_back(base::next_code_point(glob, i));
  }

  std::optional<std::string> translate() {
    // A lone "**" matches every path.
    if (chars_.size() == 2 && chars_[0] == U'*' && chars_[1] == U'*') return std::string(".*");
    std::string out;
    if (!sequence(out, 0) || pos_ != chars_.size()) return std::nullopt;
    return out;
  }

 private:
  std::optional<char32_t> peek() const {
    return pos_ < chars_.size() ? std::optional(chars_[pos_]) : std::nullopt;
  }

  static std::string literal(char32_t c) {
    if (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return std::string(1, static_cast<char>(c));
    }
    return fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(c));
  }

  // One run of tokens up to the end, or (inside braces, depth > 0) up to "," or "}".
  // `out` ends with the regex of the tokens; the last emitted literal "/" is remembered so a
  // following "**" component can take it over.
  bool sequence(std::string& out, int depth) {
    size_t start = pos_;
    // Where the regex of the most recent "/" literal begins, when it is the last thing emitted.
    std::optional<size_t> slash_at;
    bool last_was_recursive = false;
    while (auto c = peek()) {
      if (depth > 0 && (*c == U',' || *c == U'}')) break;
      ++pos_;
      std::optional<size_t> this_slash;
      bool recursive = false;
      switch (*c) {
        case U'?':
          out += ".";
          break;
        case U'*': {
          if (peek() != U'*') {
            out += ".*";
            break;
          }
          ++pos_;
          // "**" counts as a component only after "/", at the start of the glob or of an
          // alternative, and before "/", the end, or the end of an alternative.
          bool at_start = pos_ - 2 == start;
          bool after_slash = slash_at.has_value() || last_was_recursive;
          auto next = peek();
          bool before_end = !next.has_value() || (depth > 0 && (*next == U',' || *next == U'}'));
          bool before_slash = next == U'/';
          if (!(at_start || after_slash) || !(before_end || before_slash)) {
            out += ".*.*";
            break;
          }
          if (at_start && before_slash) {
            ++pos_;
            out += "(?:/?|.*/)";
            recursive = true;
          } else if (at_start) {
            out += ".*";
          } else if (last_was_recursive && !slash_at) {
            // "**/**" collapses into the recursion already emitted; at the end it takes the rest.
            if (before_slash) {
              ++pos_;
              recursive = true;
            } else {
              out += ".*";
            }
          } else {
            out.resize(*slash_at);  // the "/" before "**" belongs to the recursion
            if (before_slash) {
              ++pos_;
              out += "(?:/|/.*/)";
              recursive = true;
            } else {
              out += "/.*";
            }
          }
          break;
        }
        case U'[':
          if (!char_class(out)) return false;
          break;
        case U'{': {
          out += "(?:";
          while (true) {
            if (!sequence(out, depth + 1)) return false;
            auto end = peek();
            if (!end) return false;  // unclosed alternatives
            ++pos_;
            if (*end == U'}') break;
            out += "|";
          }
          out += ")";
          break;
        }
        case U'}':
          return false;  // closes nothing
        case U'\\': {
          auto escaped = peek();
          if (!escaped) return false;  // nothing left to escape
          ++pos_;
          if (*escaped == U'/') this_slash = out.size();
          out += literal(*escaped);
          break;
        }
        default:
          if (*c == U'/') this_slash = out.size();
          out += literal(*c);
          break;
      }
      slash_at = this_slash;
      last_was_recursive = recursive;
    }
    return true;
  }

  bool char_class(std::string& out) {
    bool negated = false;
    if (peek() == U'!' || peek() == U'^') {
      ++pos_;
      negated = true;
    }
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool first = true;
    bool in_range = false;
    while (true) {
      auto c = peek();
      if (!c) return false;  // unclosed class
      ++pos_;
      if (*c == U']' && !first) break;
      if (*c == U'-' && !first && !in_range) {
        in_range = true;
      } else if (in_range) {
        if (ranges.back().first > *c) return false;  // a range that runs backwards
        ranges.back().second = *c;
        in_range = false;
      } else {
        ranges.emplace_back(*c, *c);
      }
      first = false;
    }
    if (in_range) ranges.emplace_back(U'-', U'-');
    out += negated ? "[^" : "[";
    for (auto [lo, hi] : ranges) {
      out += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(lo));
      if (hi != lo) out += fmt::format("-\\x{{{:x}}}", static_cast<uint32_t>(hi));
    }
    out += "]";
    return true;
  }

  std::vector<char32_t> chars_;
  size_t pos_ = 0;
};

}  // namespace

bool GlobSet::matches(std::string_view path) const {
  return regex_ != nullptr && re2::RE2::FullMatch(path, *regex_);
}

namespace {

// The last few lists compiled, so that the steps of one review (and the reviews after it) compile
// the same default patterns once. A compiled set is only read, from any thread.
struct CompiledSets {
  static constexpr size_t kKept = 4;
  std::mutex mu;
  std::deque<std::pair<std::vector<std::string>, std::optional<GlobSet>>> sets;  // newest first
};

CompiledSets& compiled_sets() {
  static CompiledSets sets;
  return sets;
}

}  // namespace

std::optional<GlobSet> build_globset(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return GlobSet();
  CompiledSets& compiled = compiled_sets();
  {
    std::lock_guard lock(compiled.mu);
    for (const auto& [listed, set] : compiled.sets) {
      if (listed == patterns) return set;
    }
  }
  std::optional<GlobSet> set = compile_globset(patterns);
  std::lock_guard lock(compiled.mu);
  compiled.sets.emplace_front(patterns, set);
  if (compiled.sets.size() > CompiledSets::kKept) compiled.sets.pop_back();
  return set;
}

std::optional<GlobSet> compile_globset(const std::vector<std::string>& patterns) {
  GlobSet set;
  if (patterns.empty()) return set;
  std::string combined = "(?s)";
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::optional<std::string> regex = GlobTranslator(patterns[i]).translate();
    if (!regex) return std::nullopt;
    if (i > 0) combined += "|";
    combined += "(?:" + *regex + ")";
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);
  auto regex = std::make_shared<re2::RE2>(combined, options);
  if (!regex->ok()) return std::nullopt;
  set.regex_ = std::move(regex);
  return set;
}

bool path_matches_globs(std::string_view path, const std::vector<std::string>& include,
                        const std::vector<std::string>& exclude) {
  std::optional<GlobSet> include_set = build_globset(include);
  std::optional<GlobSet> exclude_set = build_globset(exclude);
  if (!include_set || !exclude_set) return true;
  return (include.empty() || include_set->matches(path)) && !exclude_set->matches(path);
}

}  // namespace pelrin_core::diff
