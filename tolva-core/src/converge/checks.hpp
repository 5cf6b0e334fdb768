#pragma once
// tolva_core::converge check-configuration guard: which files the checks are judged by, a
// baseline of their hashes, and what a fix pass changed among them.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_core::converge {

// True for lint, format, type-check, test-runner, build and CI configuration, the package
// manifests, Tolva's own verify configuration (tolva.toml) and test files, in any directory.
// Backslashes count as "/".
bool is_check_config(std::string_view path);
// True for files under tests/ or __tests__/, names starting with test_, and the usual
// _test / .test / .spec suffixes. Case-sensitive.
bool is_test_file(std::string_view path);

// What a fix pass changed among the check-configuration files. Each list is sorted byte-wise.
struct CheckTamper {
  std::vector<std::string> modified;
  std::vector<std::string> deleted;
  std::vector<std::string> added;

  bool empty() const { return modified.empty() && deleted.empty() && added.empty(); }
  // Counts each written check-configuration path (from CheckBaseline::touched_by over a write
  // set) as modified unless it is already modified or added, so a change the walk cannot see
  // (a tracked file under an ignore rule) still counts.
  void add_written(const std::vector<std::string>& touched);
  // The sentence exit evaluation ends a tripped run with.
  std::string describe() const;

  bool operator==(const CheckTamper&) const = default;
};

// The content hash of every check-configuration file of a worktree that git does not ignore,
// by relative path with "/" separators. Taken once before a run's first round.
struct CheckBaseline {
  std::map<std::string, std::string> hashes;

  // Never fails: a file or folder that cannot be listed or read is left out.
  static CheckBaseline capture(const std::filesystem::path& root);
  // The paths of the list that are check configuration, as given, sorted, each once.
  static std::vector<std::string> touched_by(const std::vector<std::string>& paths);

  CheckTamper diff_against(const CheckBaseline& now) const;
  // Captures the worktree again and compares it with this baseline.
  CheckTamper diff(const std::filesystem::path& root) const;

  bool operator==(const CheckBaseline&) const = default;
};

}  // namespace tolva_core::converge
