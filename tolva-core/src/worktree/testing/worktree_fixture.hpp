#pragma once
// What the worktree tests share: a session id, a repository under the test's HOME, a git that logs
// what it is asked, and a script that marks when anything runs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::worktree::testing {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::write_file;

inline const std::string kId = "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f";

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The real git, found before a test puts anything in front of it.
inline std::string real_git() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/git";
}

// A `git` first on PATH that writes "<folder>: <arg> <arg> ..." to a log and runs the real one.
class GitLog {
 public:
  explicit GitLog(const fs::path& dir) : log_(dir / "git.log") {
    fs::path script = dir / "bin" / "git";
    write_file(script,
               "#!/bin/sh\n"
               "{ printf '%s:' \"$(pwd -P)\"; for a in \"$@\"; do printf ' %s' \"$a\"; done;"
               " printf '\\n'; } >> '" +
                   log_.string() +
                   "'\n"
                   "exec '" +
                   real_git() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(log_, "");
    path_.emplace("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  }
  // The commands logged since the last call. Every git Tolva runs turns the file-system monitor
  // off first; those two arguments are left out here, and a line without them keeps them out.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    std::string text = read_file(log_);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      size_t monitor = line.find(": -c core.fsmonitor=false ");
      if (monitor != std::string::npos) {
        line.erase(monitor + 1, std::string_view(" -c core.fsmonitor=false").size());
      } else {
        line += " (the monitor left on)";
      }
      lines.push_back(line);
      start = nl + 1;
    }
    write_file(log_, "");
    return lines;
  }

 private:
  fs::path log_;
  std::optional<ScopedEnv> path_;
};

class WorktreeTest : public base::testing::HomeTest {
 protected:
  fs::path repo_with(const std::string& branch) {
    return fs::canonical(make_git_repo(home() / "src" / "app", branch));
  }
  std::string head_of(const fs::path& folder, const std::string& rev = "HEAD") {
    return trimmed(git(folder, {"rev-parse", rev}));
  }
};

// A script that leaves `marker` behind when anything runs it.
inline fs::path marking_script(const fs::path& dir, const fs::path& marker,
                               std::string_view prints = "") {
  fs::path script = dir / "marking.sh";
  write_file(script,
             "#!/bin/sh\ntouch '" + marker.string() + "'\nprintf '" + std::string(prints) + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace tolva_core::worktree::testing
