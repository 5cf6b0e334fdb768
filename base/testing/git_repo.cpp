/*
 * Runs the real git program to build small repositories and changes of many files for tests and
 * benchmarks. The repository work goes through the three-argument git overload, which turns a
 * failed start or exit status into an exception, so a sequence of steps stops at the first
 * failure. File contents go through write_file, which makes missing folders itself.
 */
#include "base/testing/git_repo.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace base::testing {

std::filesystem::path make_git_repo(const std::filesystem::path& path, std::string_view branch) {
  std::filesystem::create_directories(path);
  git(path, {"init", "-q", "-b", std::string(branch)});
  // Local identity, so commits work whatever the machine's git configuration says.
  git(path, {"config", "user.name", "Tolva Test"});
  git(path, {"config", "user.email", "test@tolva.invalid"});
  // Signing is turned off so that a commit needs no key on the machine.
  git(path, {"config", "commit.gpgsign", "false"});
  write_file(path / "README.md", "# test repository\n");
  git(path, {"add", "README.md"});
  git(path, {"commit", "-q", "-m", "first commit"});
  return path;
}

std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  return git(repo, args, {});
}

std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env) {
  ProcessSpec spec;
  spec.env = env;
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = repo;
  std::string command = "git";
  // This joined text serves only the error messages; git itself gets the arguments separately in
  // argv, so spaces in them need no quoting.
  for (const auto& a : args) command += " " + a;
  Output out;
  try {
    out = run(std::move(spec));
  } catch (const std::exception& e) {
    throw std::runtime_error(command + " in " + repo.string() + ": " + e.what());
  }
  if (!out.status.success()) {
    throw std::runtime_error(command + " in " + repo.string() + " failed (" +
                             out.status.describe() + "): " + out.err);
  }
  return out.out;
}

std::string worktree_diff_by_hand(const std::filesystem::path& worktree, const std::string& base,
                                  const std::vector<std::string>& diff_args) {
  std::string start = trim(git(worktree, {"merge-base", base, "HEAD"}));
  // Git is asked for the index path because in a linked worktree .git is a file and the index lies
  // elsewhere. The trim drops the newline that ends git's output.
  std::filesystem::path real =
      trim(git(worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  std::filesystem::path copy = real;
  copy += ".bench-floor";
  std::filesystem::copy_file(real, copy, std::filesystem::copy_options::overwrite_existing);
  // The copy would otherwise carry the time of copying.
  std::filesystem::last_write_time(copy, std::filesystem::last_write_time(real));
  const std::map<std::string, std::optional<std::string>> env = {{"GIT_INDEX_FILE", copy.string()}};
  // With GIT_INDEX_FILE set, the intent-to-add entries land in the copy and the real index stays
  // as it was. The diff below needs the same variable to see them.
  git(worktree, {"add", "-A", "-N"}, env);
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), diff_args.begin(), diff_args.end());
  args.push_back(start);
  std::string diff = git(worktree, args, env);
  std::filesystem::remove(copy);
  return diff;
}

namespace {

std::string many_files_body(size_t i, bool changed) {
  return "fn f" + std::to_string(i) + "() {\n    let x = " + std::to_string(i) +
         (changed ? " + 1" : "") + ";\n}\n";
}

}  // namespace

std::string ManyFiles::name(size_t i) {
  // File 205 becomes src/m5/f205.rs; the full number in the file name keeps paths distinct when
  // folders repeat.
  return "src/m" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".rs";
}

void ManyFiles::write_all(const std::filesystem::path& tree, bool changed) const {
  for (size_t i = 0; i < count_; ++i) write_file(tree / name(i), many_files_body(i, changed));
}

void ManyFiles::commit_with_branch(const std::filesystem::path& repo,
                                   const std::string& branch) const {
  write_all(repo, false);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-qm", "base"});
  git(repo, {"checkout", "-qb", branch});
  write_all(repo, true);
  // The -a flag is enough here, since the second write touches only paths the base commit already
  // tracks.
  git(repo, {"commit", "-qam", "change"});
  git(repo, {"checkout", "-q", "-"});
}

void ManyFiles::write_worktree_change(const std::filesystem::path& worktree) const {
  for (size_t i = 0; i < count_; ++i) {
    std::string path = name(i);
    // File 3 is written as src/m3/f3.rs.new.rs, leaving src/m3/f3.rs untouched.
    if (i % 2 != 0) path += ".new.rs";
    write_file(worktree / path, many_files_body(i, true));
  }
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered text, so the check after it also catches a write that fails only
  // at that point.
  file.close();
  if (!file) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("cannot read " + path.string());
  return text;
}

}  // namespace base::testing
