/*
 * Shrinks a diff to a character budget by choosing whole file sections. pack_impl cuts the diff
 * into sections, rates each with file_priority, groups them by bundle_key when bundling is on, and
 * fills the budget greedily from the highest priority and smallest size. Choosing and writing are
 * separate: the choice only marks sections in `kept`, and the output is then built in the order in
 * which the bundles first appeared.
 */
#include "pelrin-core/src/diff/pack.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/src/unicode.hpp"
#include "pelrin-core/src/diff/sections.hpp"

namespace pelrin_core::diff {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Every code has two letters, which bundle_key relies on when it looks only at a separator
// followed by exactly two characters.
constexpr std::string_view kLanguageCodes[] = {
    "en", "zh", "ja", "ko", "fr", "de", "es", "it", "pt", "ru", "vi", "th", "ar", "hi",
    "id", "nl", "pl", "tr", "uk", "cs", "sv", "da", "fi", "no", "ro", "hu", "el"};

}  // namespace

std::string bundle_key(std::string_view path, size_t position) {
  // This key holds no slash while every key made from a path holds one, so the two kinds cannot
  // collide.
  if (path.empty()) return std::string(1, '\0') + std::to_string(position);
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  std::string name =
      base::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A dot in first place is part of the name, so ".eslintrc" stays whole.
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  // At most one suffix goes: "foo_spec_test" becomes "foo_spec".
  for (std::string_view suffix : {"-test", "-spec", "_test", "_spec", ".test", ".spec"}) {
    if (name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  if (name.starts_with("test_")) name.erase(0, 5);
  // "messages.fr" has its separator at 8 and length 11, so "fr" is looked up and the name becomes
  // "messages".
  if (size_t sep = name.find_last_of("._"); sep != std::string::npos && name.size() - sep == 3) {
    std::string_view code = std::string_view(name).substr(sep + 1);
    if (std::find(std::begin(kLanguageCodes), std::end(kLanguageCodes), code) !=
        std::end(kLanguageCodes)) {
      name.resize(sep);
    }
  }
  return std::string(dir) + "/" + name;
}

namespace {

struct Bundle {
  std::vector<size_t> members;  // section positions, increasing
  uint64_t size = 0;
  uint8_t priority = 0;
};

}  // namespace

uint8_t file_priority(std::string_view path) {
  std::string p = base::ascii_lower(path);
  // These parts match anywhere in the path and are tried before the documentation rules, so
  // "fixtures/a.json" gives 1, and so does "inspector.rs" because of "spec".
  for (std::string_view part : {"test", "spec", "__tests__", ".snap", "fixtures"}) {
    if (contains(p, part)) return 1;
  }
  if (p.ends_with(".md") || p.ends_with(".txt") || p.starts_with("docs/") ||
      contains(p, "/docs/") || p.ends_with(".lock")) {
    return 0;
  }
  if (p.ends_with(".json") && !contains(p, "/")) return 0;
  return 2;
}

PackedDiff pack_impl(std::string_view diff, uint64_t budget, bool bundling) {
  if (base::char_count(diff) <= budget) return {std::string(diff), {}};

  // Owned sections each end with a newline once the diff has file headers, so they can be joined
  // in another order without lines running together.
  std::vector<DiffSection> sections = split_diff_sections(diff);
  std::vector<uint64_t> sizes;
  std::vector<uint8_t> priorities;
  for (const DiffSection& s : sections) {
    sizes.push_back(base::char_count(s.text));
    priorities.push_back(file_priority(s.path));
  }

  std::vector<Bundle> bundles;  // in the order of their first members
  std::unordered_map<std::string, size_t> by_key;
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t b = bundles.size();
    if (bundling) {
      // try_emplace stores the index the new bundle is about to get, or finds that of the existing
      // one.
      auto [it, created] = by_key.try_emplace(bundle_key(sections[i].path, i), bundles.size());
      b = it->second;
      if (created) bundles.emplace_back();
    } else {
      bundles.emplace_back();
    }
    // Taken only after emplace_back, which may move the bundles.
    Bundle& bundle = bundles[b];
    bundle.members.push_back(i);
    bundle.size += sizes[i];
    bundle.priority = std::max(bundle.priority, priorities[i]);
  }

  std::vector<size_t> order(bundles.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not the bundles, whose own order is needed for the output. Being stable, it
  // leaves ties in diff order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (bundles[a].priority != bundles[b].priority) {
      return bundles[a].priority > bundles[b].priority;
    }
    return bundles[a].size < bundles[b].size;
  });

  std::vector<bool> kept(sections.size(), false);
  bool any_kept = false;
  uint64_t used = 0;
  // Testing size against budget first keeps the subtraction from wrapping, and no sum can
  // overflow.
  auto fits = [&](uint64_t size) { return size <= budget && used <= budget - size; };
  for (size_t b : order) {
    const Bundle& bundle = bundles[b];
    if (fits(bundle.size)) {
      for (size_t m : bundle.members) kept[m] = true;
      used += bundle.size;
      any_kept = any_kept || !bundle.members.empty();
      continue;
    }
    // A lone member has just failed to fit, so there is nothing smaller to try.
    if (bundle.members.size() < 2) continue;
    // A bundle too big as a whole keeps what fits, the most useful and smallest members first.
    std::vector<size_t> members = bundle.members;
    std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
      if (priorities[x] != priorities[y]) return priorities[x] > priorities[y];
      return sizes[x] < sizes[y];
    });
    for (size_t m : members) {
      if (!fits(sizes[m])) continue;
      kept[m] = true;
      used += sizes[m];
      any_kept = true;
    }
  }
  // Something is always reviewed, even a single file larger than the whole budget.
  if (!any_kept && !order.empty()) kept[bundles[order.front()].members.front()] = true;

  PackedDiff packed;
  for (const Bundle& bundle : bundles) {
    for (size_t m : bundle.members) {
      if (kept[m]) {
        packed.diff += sections[m].text;
      } else if (!sections[m].path.empty()) {
        packed.dropped.push_back(sections[m].path);
      }
    }
  }
  return packed;
}

}  // namespace pelrin_core::diff
