/*
 * Turns the raw findings of a review into the final list, a recommendation and a count of those
 * that can be placed on the diff. process_findings drives the rest: it filters, adds the hygiene
 * findings, folds repeated claims, sorts, derives the recommendation, caps the list and then
 * anchors what is left. The ranking functions give the sort, the recommendation and the folding
 * one common scale. Text is walked by code point while slices are taken by byte offset, so
 * multi-byte characters stay whole. No state is kept between calls.
 */
#include "pelrin-core/src/review/findings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/src/unicode.hpp"
#include "pelrin-core/src/diff/new_side.hpp"

namespace pelrin_core::review {
namespace {

using llm::Finding;

constexpr size_t kClaimWords = 12;
constexpr size_t kMinBurst = 3;
constexpr size_t kListedFiles = 10;
constexpr uint64_t kReanchorReach = 3;

// The array size is written out, so it has to change along with the list. The words are lower case
// and compared exactly, which means "Use" at the start of a sentence still counts as a symbol.
constexpr std::array<std::string_view, 35> kStopWords = {
    "const",     "let",  "var",    "function", "return",    "import", "export", "from",   "class",
    "interface", "type", "public", "private",  "protected", "static", "async",  "await",  "for",
    "while",     "new",  "void",   "null",     "true",      "false",  "this",   "self",   "def",
    "func",      "pub",  "use",    "mod",      "struct",    "enum",   "impl",   "package"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

std::string trim_end(std::string_view text) {
  // Stays 0 when the text is all white space, which gives an empty result.
  size_t end = 0;  // byte after the last non-blank character
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = base::next_code_point(text, i);
    // next_code_point has already moved `i` past the character, so `i` is the byte just after it.
    if (!base::is_white_space(cp)) end = i;
  }
  return std::string(text.substr(0, end));
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = base::next_code_point(text, i);
    if (base::is_white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The body as a claim: code spans and digits dropped, lower-cased, first 12 words.
std::string claim_of(std::string_view body) {
  std::string outside;
  bool in_span = false;
  size_t i = 0;
  while (i < body.size()) {
    size_t start = i;
    char32_t cp = base::next_code_point(body, i);
    if (cp == U'`') {
      in_span = !in_span;
      continue;
    }
    if (in_span || (cp >= U'0' && cp <= U'9')) continue;
    outside.append(body.substr(start, i - start));
  }
  std::vector<std::string> words = split_white_space(base::to_lower(outside));
  if (words.size() > kClaimWords) words.resize(kClaimWords);
  std::string claim;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0) claim += ' ';
    claim += words[w];
  }
  return claim;
}

// With the severity in the key, the same claim made at MEDIUM and at LOW forms two groups that are
// counted separately.
std::string burst_key(const Finding& f) {
  return base::to_upper(f.severity) + "|" + claim_of(f.body);
}

// Needs at least one member, since it subtracts one from the size and reads the first;
// collapse_bursts passes three or more. The result is a copy of the kept finding, so its file,
// line and confidence survive and only the body grows.
Finding collapse_group(const std::vector<const Finding*>& members) {
  size_t keep = 0;
  for (size_t m = 1; m < members.size(); ++m) {
    // The strict comparison leaves the earliest member in place on a tie. Members grouped by
    // burst_key always tie, because they share the upper-cased severity.
    if (severity_rank(members[m]->severity) > severity_rank(members[keep]->severity)) keep = m;
  }
  std::vector<std::string> files;
  size_t others = members.size() - 1;
  for (size_t m = 0; m < members.size(); ++m) {
    if (m == keep) continue;
    if (files.size() < kListedFiles) files.push_back(fmt::format("`{}`", members[m]->file));
  }
  // For 15 members there are 14 others: ten are named and the list ends with "and 4 more".
  if (others > kListedFiles) files.push_back(fmt::format("and {} more", others - kListedFiles));
  Finding out = *members[keep];
  out.body = fmt::format(
      "{} \n\nThe same applies to {} other file(s) in this change ({}) — reported once rather "
      "than {} times. If that pattern is expected here (vendored or generated code, a mechanical "
      "refactor), treat this as one decision, not {}.",
      trim_end(out.body), others, fmt::join(files, ", "), members.size(), members.size());
  return out;
}

bool is_symbol_char(char32_t cp) { return cp == U'_' || base::is_alphanumeric(cp); }

}  // namespace

// Severities must match in full, so an unknown or empty one ranks with LOW rather than causing an
// error.
int severity_rank(std::string_view severity) {
  std::string s = base::to_upper(severity);
  if (s == "BLOCKING") return 3;
  if (s == "HIGH") return 2;
  if (s == "MEDIUM") return 1;
  return 0;
}

// Looks for a part of the text because the model may word its verdict freely: "BLOCKED" gives 2
// and "request changes" gives 1. BLOCK is tested first and wins when both words occur.
int recommendation_rank(std::string_view recommendation) {
  std::string s = base::to_upper(recommendation);
  if (s.find("BLOCK") != std::string::npos) return 2;
  if (s.find("CHANGES") != std::string::npos) return 1;
  return 0;
}

std::string effective_recommendation(std::string_view model_recommendation,
                                     const std::vector<Finding>& findings) {
  int worst = 0;
  for (const Finding& f : findings) worst = std::max(worst, severity_rank(f.severity));
  // The floor is one of the three standard verdicts, so recommendation_rank can place it on the
  // same scale as the model's text.
  std::string_view floor = worst == 0 ? "APPROVE" : worst < 3 ? "APPROVE WITH CHANGES" : "BLOCK";
  // On a tie the model's own wording is kept: "REQUEST CHANGES" stands against a floor of "APPROVE
  // WITH CHANGES", as both rank 1. Without findings the floor ranks 0, so whatever the model wrote
  // is returned, even an empty text.
  if (recommendation_rank(model_recommendation) >= recommendation_rank(floor)) {
    return base::trim(model_recommendation);
  }
  return std::string(floor);
}

std::vector<Finding> collapse_bursts(std::vector<Finding> findings) {
  // The map has no useful order, so this list is what makes the output order repeatable.
  std::vector<std::string> keys;  // in order of first appearance
  std::unordered_map<std::string, std::vector<const Finding*>> groups;
  for (const Finding& f : findings) {
    std::string key = burst_key(f);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) keys.push_back(key);
    // The groups point into `findings`, which therefore must not be resized or reordered until the
    // output has been built.
    it->second.push_back(&f);
  }
  std::vector<Finding> out;
  out.reserve(findings.size());
  for (const std::string& key : keys) {
    const std::vector<const Finding*>& members = groups[key];
    if (members.size() < kMinBurst) {
      for (const Finding* f : members) out.push_back(*f);
      continue;
    }
    // Findings of HIGH or above are each kept in full, however often the claim is repeated.
    bool serious = std::any_of(members.begin(), members.end(),
                               [](const Finding* f) { return severity_rank(f->severity) >= 2; });
    if (serious) {
      base::logger().info("not collapsing {} findings at HIGH+ despite a shared claim: {}",
                          members.size(), base::debug_quote(key));
      for (const Finding* f : members) out.push_back(*f);
      continue;
    }
    base::logger().warn("collapsed {} findings that make the same claim: {}", members.size(),
                        base::debug_quote(key));
    out.push_back(collapse_group(members));
  }
  return out;
}

std::vector<std::string> line_symbols(std::string_view text) {
  std::vector<std::string> symbols;
  auto flush = [&](size_t start, size_t end) {
    std::string_view run = text.substr(start, end - start);
    // The length is in bytes, so a two-letter word with an umlaut can reach 3 and count.
    if (run.size() >= 3 && !is_stop_word(run)) symbols.emplace_back(run);
  };
  size_t run_start = 0;
  bool in_run = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = base::next_code_point(text, i);
    if (is_symbol_char(cp)) {
      if (!in_run) run_start = start;
      in_run = true;
    } else if (in_run) {
      flush(run_start, start);
      in_run = false;
    }
  }
  // A word that runs up to the end of the text has no separator after it to trigger the flush.
  if (in_run) flush(run_start, text.size());
  return symbols;
}

std::optional<uint64_t> reanchor(uint64_t line, const std::set<uint64_t>& valid_lines,
                                 const std::map<uint64_t, std::string>& line_texts,
                                 std::string_view body) {
  std::vector<std::string> body_list = line_symbols(body);
  if (body_list.empty()) return std::nullopt;
  std::unordered_set<std::string> body_symbols(body_list.begin(), body_list.end());

  uint64_t low = line > kReanchorReach ? line - kReanchorReach : 0;
  std::vector<uint64_t> candidates;
  for (auto it = valid_lines.lower_bound(low); it != valid_lines.end(); ++it) {
    if (*it > line + kReanchorReach) break;
    if (*it != line) candidates.push_back(*it);
  }
  auto distance = [line](uint64_t c) { return c > line ? c - line : line - c; };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](uint64_t a, uint64_t b) { return distance(a) < distance(b); });
  for (uint64_t candidate : candidates) {
    auto text = line_texts.find(candidate);
    if (text == line_texts.end()) continue;
    for (const std::string& symbol : line_symbols(text->second)) {
      // Stricter than line_symbols, which lets 3 bytes through, so that short common words do not
      // tie a finding to a line. The comparison is case-sensitive.
      if (symbol.size() >= 4 && body_symbols.contains(symbol)) return candidate;
    }
  }
  return std::nullopt;
}

ProcessedFindings process_findings(const config::Config& settings,
                                   std::string_view model_recommendation,
                                   std::vector<Finding> findings,
                                   const std::vector<Finding>& hygiene, std::string_view diff) {
  std::erase_if(findings, [&](const Finding& f) {
    // An absent confidence passes any floor up to 100, yet the sort below counts it as 0 and puts
    // it last within its severity.
    return f.confidence.value_or(100) < settings.min_confidence;
  });
  // Added after the filter so the floor never removes hygiene findings, and before the collapse so
  // they are folded and sorted with the others.
  findings.insert(findings.end(), hygiene.begin(), hygiene.end());
  findings = collapse_bursts(std::move(findings));
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    int ra = severity_rank(a.severity);
    int rb = severity_rank(b.severity);
    if (ra != rb) return ra > rb;
    return a.confidence.value_or(0) > b.confidence.value_or(0);
  });

  ProcessedFindings out;
  // Must come before the cap. A cap of 0 with one BLOCKING finding still yields "BLOCK".
  out.recommendation = effective_recommendation(model_recommendation, findings);
  // The list is sorted by now, so the cap cuts off the least severe findings.
  if (findings.size() > settings.max_findings) findings.resize(settings.max_findings);

  // Only the files the findings point into are read out of the diff.
  std::set<std::string, std::less<>> named;
  for (const Finding& f : findings) {
    if (f.line) named.insert(f.file);
  }
  std::map<std::string, diff::NewSide, std::less<>> sides =
      diff::new_sides_of(diff, named, settings.reanchor_findings);
  for (const Finding& f : findings) {
    bool anchored = false;
    auto side = sides.find(f.file);
    if (f.line && side != sides.end()) {
      anchored = side->second.lines.contains(*f.line);
      if (!anchored && settings.reanchor_findings) {
        // Only whether a nearby line exists matters here. The line found is not written back, so
        // the finding keeps the number the model gave.
        anchored = reanchor(*f.line, side->second.lines, side->second.texts, f.body).has_value();
      }
    }
    if (anchored) {
      ++out.anchored;
    } else {
      out.unanchored.push_back(f);
    }
  }
  // Moved out only after the loop has read it. The anchored count and the size of `unanchored` add
  // up to the size of this list.
  out.findings = std::move(findings);
  return out;
}

}  // namespace pelrin_core::review
