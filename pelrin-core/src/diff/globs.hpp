#pragma once
// Glob patterns over diff paths: build_globset and path_matches_globs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace pelrin_core::diff {

// A compiled list of glob patterns; it matches a path when any of its patterns matches the whole
// path (case-sensitively). An empty set matches nothing. Copies share the compiled form, which is
// safe to use from several threads.
//
// The dialect: "*" matches any run of characters, "/" included; "?" any one character; "**" as a
// whole path component any number of components ("**/x" also matches "x" at the top, "d/**"
// everything below d but not d itself); "[...]" a class, "[!...]" a negated one; "{a,b}"
// alternatives; "\" makes the next character literal.
class GlobSet {
 public:
  bool matches(std::string_view path) const;
  bool empty() const { return regex_ == nullptr; }

 private:
  friend std::optional<GlobSet> compile_globset(const std::vector<std::string>& patterns);
  std::shared_ptr<const re2::RE2> regex_;
};

// None when any pattern does not compile or the whole set cannot be built. The last few lists
// are kept compiled.
std::optional<GlobSet> build_globset(const std::vector<std::string>& patterns);
// The same, compiled every time.
std::optional<GlobSet> compile_globset(const std::vector<std::string>& patterns);

// Whether a review looks at `path`: (no include patterns, or one matches) and no exclude pattern
// matches. A list that does not compile lets every path through, so an invalid pattern never
// hides a file from a review.
bool path_matches_globs(std::string_view path, const std::vector<std::string>& include,
                        const std::vector<std::string>& exclude);

}  // namespace pelrin_core::diff
