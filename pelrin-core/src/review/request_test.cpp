/*
 * Builds real git repositories under a temporary home, makes a change in them and checks the
 * review request that comes back. A case usually sets up commits, staged files or loose files
 * through git, calls one of the prepare functions, then compares the diff with git's own output
 * and the label and counts with figures worked out by hand. Filters from the environment are
 * neutralised before the repository exists, so the built-in excludes decide the counts. The
 * worktree cases also read the index and status before the review and compare them afterwards, and
 * look for scratch index files left behind.
 */
#include "pelrin-core/src/review/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/src/error.hpp"
#include "base/src/unicode.hpp"
#include "base/testing/error_text.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_cwd.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "pelrin-core/src/diff/new_side.hpp"
#include "pelrin-core/src/diff/sections.hpp"
#include "pelrin-core/src/review/git.hpp"
#include "pelrin-core/src/review/prepare.hpp"

namespace pelrin_core::review {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::read_file;
using base::testing::ScopedCwd;
using base::testing::ScopedEnv;
using base::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using base::testing::error_text;

// Whether the call threw NothingToReview, the type callers take for an empty change.
template <class Fn>
bool nothing_to_review(Fn&& fn) {
  // The derived type has to be caught first: a handler for base::Error placed above it would take
  // NothingToReview as well, and the answer would be false in both cases. Other base::Error
  // failures give false, while an exception outside that family passes through and fails the
  // calling test.
  try {
    fn();
  } catch (const NothingToReview&) {
    return true;
  } catch (const base::Error&) {
  }
  return false;
}

// The "--" makes git read the name as a path even if it looks like an option. The commit takes the
// whole index, so whatever a test staged earlier goes into the same commit.
void commit_file(const fs::path& repo, const std::string& name, const std::string& text) {
  write_file(repo / name, text);
  git(repo, {"add", "--", name});
  git(repo, {"commit", "-q", "-m", "change " + name});
}

// Scratch index copies left anywhere under a git folder.
std::vector<fs::path> scratch_files(const fs::path& git_dir) {
  // The search covers the whole path, so a file inside a folder with the marker in its name counts
  // too. A linked worktree keeps its index below the main repository's .git folder, which is why
  // the worktree tests pass that folder and still see copies made for the worktree.
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
    if (entry.path().string().find("tolva-scratch") != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The paths of a diff's file sections, in diff order.
std::vector<std::string> section_paths(std::string_view diff) {
  std::vector<std::string> paths;
  for (const diff::DiffSection& section : diff::split_diff_sections(diff)) {
    paths.push_back(section.path);
  }
  return paths;
}

// The two glob variables are overridden for as long as a test lives, so the filters of whoever
// runs the tests cannot shift the expected counts. A test that needs such a variable sets its own
// ScopedEnv on top.
class RequestTest : public base::testing::HomeTest {
 protected:
  RequestTest()
      : include_("INCLUDE_GLOBS", nullptr),
        exclude_("EXCLUDE_GLOBS", nullptr),
        repo_(base::testing::make_git_repo(home() / "repo")) {}

  ScopedEnv include_;
  ScopedEnv exclude_;
  fs::path repo_;
};

TEST(RequestUnitTest, NormalizeGlobs) {
  EXPECT_EQ(normalize_globs({"src/*", "*.rs", "a/b.rs", "   ", " docs ", "", "x/**"}),
            (std::vector<std::string>{"src/**", "**/*.rs", "a/b.rs", "**/docs", "x/**"}));
}

TEST(RequestUnitTest, FileNote) {
  EXPECT_EQ(file_note({.selected = 4, .total = 4}), "4 files");
  EXPECT_EQ(file_note({.selected = 3, .total = 10, .excluded = 5, .over = 2}),
            "3 of 10 files, 5 excluded, 2 over --max-files");
  EXPECT_EQ(file_note({.selected = 3, .total = 5, .over = 2}), "3 of 5 files, 2 over --max-files");
  EXPECT_EQ(file_note({.selected = 1, .total = 3, .excluded = 2}), "1 of 3 files, 2 excluded");
  // The leading figure is the selected files less those packing left out: 98 - 26 = 72. The "of"
  // form appears once that figure differs from the total, so in the next case 4 selected of 4 with
  // 1 over budget reads "3 of 4 files". Parts that are zero are not mentioned.
  EXPECT_EQ(file_note({.selected = 98, .total = 100, .excluded = 2, .over_budget = 26}),
            "72 of 100 files, 2 excluded, 26 over the size limit");
  EXPECT_EQ(file_note({.selected = 4, .total = 4, .over_budget = 1}),
            "3 of 4 files, 1 over the size limit");
}

TEST(RequestUnitTest, SelectFiles) {
  config::Config settings;
  settings.exclude_globs = {"**/*.lock"};
  // The carriage return is cut from "a.rs" and the two blank lines are not counted, which leaves
  // four names. The globs run before the cap: Cargo.lock is rejected, three names remain, a cap of
  // 1 keeps the first and puts two over. The counts add up to the total, 1 + 1 + 2 = 4.
  Selection s = select_files("a.rs\r\n\n  \nCargo.lock\nb.rs\nc.rs\n", settings, 1);
  EXPECT_EQ(s.files, std::vector<std::string>{"a.rs"});
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.excluded, 1u);
  EXPECT_EQ(s.over, 2u);
  EXPECT_EQ(s.left_out.excluded, std::vector<std::string>{"Cargo.lock"});
  EXPECT_EQ(s.left_out.over_cap, (std::vector<std::string>{"b.rs", "c.rs"}));

  Selection blank = select_files("\n  \n\t\n", settings, std::nullopt);
  EXPECT_EQ(blank.total, 0u);
  EXPECT_TRUE(blank.files.empty());

  // Paths are kept untrimmed; an invalid pattern accepts everything.
  settings.include_globs = {"[bad"};
  Selection all = select_files(" a.lock\nb.lock", settings, std::nullopt);
  EXPECT_EQ(all.files, (std::vector<std::string>{" a.lock", "b.lock"}));
  EXPECT_EQ(all.excluded, 0u);
}

TEST(RequestUnitTest, BranchNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit counts bytes, not characters, so a name in a script with three bytes per letter
  // reaches 256 sooner. The last case is a lone 0xff byte, which is not valid UTF-8 and so cannot
  // be a letter of any script.
  const Case cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"feature/x_1.2", true},
      {"\xd0\xb2\xd0\xb5\xd1\x82\xd0\xba\xd0\xb0", true},  // Cyrillic
      {"\xe6\x97\xa5\xe6\x9c\xac", true},                  // CJK
      {"main", true},
      {"", false},
      {"a..b", false},
      {"a//b", false},
      {"-x", false},
      {".x", false},
      {"a b", false},
      {"a~1", false},
      {"a:b", false},
      {"a\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_branch_name(c.name), c.valid) << c.name;
}

TEST_F(RequestTest, BranchReviewOfAFeatureBranch) {
  git(repo_, {"checkout", "-q", "-b", "feature"});
  commit_file(repo_, "src/app.rs", "fn main() {}\n");
  commit_file(repo_, "Cargo.lock", "# lock\n");
  git(repo_, {"checkout", "-q", "main"});
  // This commit lands on main after the fork. A plain comparison of the two branch tips would show
  // later.txt as deleted by feature, which is what the three-dot range avoids.
  commit_file(repo_, "later.txt", "on main after the fork\n");

  ReviewRequest r = prepare_branch_review(repo_, "feature", std::nullopt);
  EXPECT_EQ(r.title, "main \u2192 feature");
  EXPECT_EQ(r.label, "Reviewing: main \u2192 feature (1 of 2 files, 1 excluded)");
  EXPECT_EQ(r.selected, 1u);
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(r.excluded, 1u);
  EXPECT_EQ(r.over, 0u);
  // Without a cap the whole range is fetched, the excluded file included; main's later commit
  // is not part of a three-dot range.
  EXPECT_EQ(r.diff, git(repo_, {"diff", "main...feature"}));
  // Filtering changes the counts but not this text: the lock file's section stays in the diff, and
  // prepare_diff takes it out later.
  EXPECT_THAT(r.diff, HasSubstr("Cargo.lock"));
  EXPECT_THAT(r.diff, Not(HasSubstr("later.txt")));
}

// Without a cap the files are read from the diff itself; a cap that cuts nothing still asks
// git for the listing, so the two must count alike whatever the change and the user's settings.
TEST_F(RequestTest, FilesReadFromTheDiffCountLikeGitsListing) {
  // Each name or its later change strains a different part of header reading: spaces and " b/"
  // inside a name make the "diff --git" line ambiguous, quotes, backslashes and tabs are printed
  // C-quoted, and a name that is a single space looks like a blank line in a listing.
  const std::vector<std::string> names = {"f.rs",    "sp ace b",     "x b/y b/x b/y",    "bin.dat",
                                          "link",    "q\"uote.rs",   "back\\slash",      "empty",
                                          "mode.sh", "tab\there.rs", "caf\xC3\xA9.lock", " "};
  for (const std::string& name : names) write_file(repo_ / name, "line of " + name + "\n");
  // The length is given because the contents start with a NUL, where a plain string literal would
  // end. The NUL also makes git treat the file as binary, so its section has no text hunks to read
  // names from.
  write_file(repo_ / "bin.dat", std::string("\0\1\2", 3));
  write_file(repo_ / "empty", "");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-qm", "files"});
  git(repo_, {"checkout", "-q", "-b", "feature"});
  for (const char* name : {"sp ace b", "x b/y b/x b/y", "q\"uote.rs", "tab\there.rs", " "}) {
    write_file(repo_ / name, std::string("changed ") + name + "\n");
  }
  write_file(repo_ / "bin.dat", std::string("\0\3", 2));
  git(repo_, {"mv", "f.rs", "g.rs"});
  git(repo_, {"mv", "back\\slash", "moved \"here\""});
  // The committed link is an ordinary file. Turning it into a symbolic link is a change of type,
  // which the diff prints as two sections while the listing names the path once.
  fs::remove(repo_ / "link");
  fs::create_symlink("g.rs", repo_ / "link");
  fs::permissions(repo_ / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
  // The file removed here and the one created next are both empty, so git's rename detection pairs
  // them into a single entry under the new name. That name holds a newline, which quoting keeps on
  // one line of the listing.
  fs::remove(repo_ / "empty");
  write_file(repo_ / "new\nline.lock", "");
  git(repo_, {"add", "-A"});
  // A submodule as a bare gitlink, which git's log formats show on a line of their own.
  git(repo_, {"update-index", "--add", "--cacheinfo",
              "160000,1111111111111111111111111111111111111111,sub"});
  git(repo_, {"commit", "-qm", "changes"});

  config::Config settings;
  settings.exclude_globs = {"**/*.lock"};
  auto counts = [](const CollectedDiff& c) {
    return std::vector<uint64_t>{c.selected, c.total, c.excluded, c.over};
  };
  const std::optional<std::string> range = "main...feature";
  CollectedDiff plain = collect_diff_with_index(repo_, range, std::nullopt, settings, std::nullopt);
  std::optional<std::vector<std::string>> files = changed_files_of_patch(plain.diff);
  ASSERT_TRUE(files);
  // changed_files_of_patch applies no globs, so the listing passes through select_files without
  // this test's exclude list and without a cap. The call then does no more than split lines, skip
  // blank ones and undo quoting, and the two lists can be compared name by name.
  Selection listed = select_files(
      git(repo_, {"-c", "core.quotePath=false", "diff", "--name-only", "main...feature"}),
      config::Config{}, std::nullopt);
  EXPECT_EQ(*files, listed.files);
  // Git reports twelve entries: five rewritten files, bin.dat, three renames, link, mode.sh and
  // sub. The file named with one space is skipped as a blank line, which leaves 11. The new name
  // ending in .lock is the one excluded, so 10 are selected; the accented .lock file never
  // changed.
  EXPECT_EQ(counts(plain), (std::vector<uint64_t>{10, 11, 1, 0}));

  struct Setting {
    std::string key;
    std::string value;
    // False where the setting replaces the submodule's ordinary section with other text.
    // changed_files_of_patch then gives none, and the counts have to come from git's listing
    // instead.
    bool read_from_diff;
  };
  const Setting cases[] = {
      {"diff.renames", "false", true},  {"diff.renames", "copies", true},
      {"core.quotePath", "true", true}, {"diff.suppressBlankEmpty", "true", true},
      {"diff.submodule", "log", false}, {"diff.submodule", "diff", false},
  };
  for (const Setting& c : cases) {
    git(repo_, {"config", c.key, c.value});
    CollectedDiff whole =
        collect_diff_with_index(repo_, range, std::nullopt, settings, std::nullopt);
    CollectedDiff capped = collect_diff_with_index(repo_, range, 100, settings, std::nullopt);
    // Equal text here also means that a cap of 100, which cuts nothing, does not narrow the diff
    // to the selected paths: the excluded file's section is in both.
    EXPECT_EQ(whole.diff, capped.diff) << c.key << "=" << c.value;
    EXPECT_EQ(counts(whole), counts(capped)) << c.key << "=" << c.value;
    EXPECT_EQ(changed_files_of_patch(whole.diff).has_value(), c.read_from_diff)
        << c.key << "=" << c.value;
    // Unset before the next round, so each setting is tried on its own and the merge below runs
    // without any of them.
    git(repo_, {"config", "--unset", c.key});
  }

  // Staged changes with a conflict show an unmerged path, which only the listing names.
  git(repo_, {"checkout", "-q", "main"});
  // Feature rewrote the same line of this file, so main's own version makes the merge stop with a
  // conflict. Git then exits with a failure, which the helper turns into the expected exception,
  // and leaves the path unmerged in the index beside the changes that merged cleanly.
  commit_file(repo_, "sp ace b", "main's own line\n");
  EXPECT_THROW(git(repo_, {"merge", "-q", "feature"}), std::runtime_error);
  CollectedDiff staged =
      collect_diff_with_index(repo_, std::nullopt, std::nullopt, settings, std::nullopt);
  EXPECT_FALSE(changed_files_of_patch(staged.diff));
  EXPECT_EQ(counts(staged),
            counts(collect_diff_with_index(repo_, std::nullopt, 100, settings, std::nullopt)));
  // The same entries as on the branch, seen from main. The unmerged path counts once and the
  // single-space name is skipped again.
  EXPECT_EQ(staged.total, 11u);
}

TEST_F(RequestTest, CurrentBranchIsTheDefaultHead) {
  git(repo_, {"checkout", "-q", "-b", "topic"});
  commit_file(repo_, "a.go", "package a\n");
  ReviewRequest r = prepare_branch_review(repo_, std::nullopt, std::nullopt);
  // The word stays "files" even for a count of one.
  EXPECT_EQ(r.label, "Reviewing: main \u2192 topic (1 files)");
}

TEST_F(RequestTest, CapFetchesOnlyTheKeptPaths) {
  git(repo_, {"checkout", "-q", "-b", "feature"});
  for (const char* name : {"a.rs", "b.rs", "c.rs", "d.rs", "e.rs"}) commit_file(repo_, name, "x\n");
  ReviewOptions options;
  // The cap follows listing order, which git sorts by path: a.rs and b.rs are kept, and 5 - 2 = 3
  // files are over.
  options.max_files = 2;
  ReviewRequest r = prepare_branch_review(repo_, "feature", "main", options);
  EXPECT_EQ(r.label, "Reviewing: main \u2192 feature (2 of 5 files, 3 over --max-files)");
  EXPECT_EQ(r.diff, git(repo_, {"diff", "main...feature", "--", "a.rs", "b.rs"}));
  EXPECT_EQ(r.selected, 2u);
  EXPECT_EQ(r.over, 3u);
}

TEST_F(RequestTest, IncludeOptionsReplaceTheEnvironment) {
  git(repo_, {"checkout", "-q", "-b", "feature"});
  commit_file(repo_, "src/a.rs", "x\n");
  commit_file(repo_, "web/b.ts", "x\n");
  // If this variable reached the review, web/b.ts alone would pass and the count below would be 1
  // instead of 2.
  ScopedEnv env("INCLUDE_GLOBS", "web/**");
  // No include options: the environment's include list does not apply.
  EXPECT_EQ(prepare_branch_review(repo_, "feature", "main").selected, 2u);
  ReviewOptions options;
  options.include = {"*.rs"};
  ReviewRequest r = prepare_branch_review(repo_, "feature", "main", options);
  EXPECT_EQ(r.label, "Reviewing: main \u2192 feature (1 of 2 files, 1 excluded)");
  EXPECT_EQ(engine_config(options).include_globs, std::vector<std::string>{"**/*.rs"});
  EXPECT_TRUE(engine_config({}).include_globs.empty());
}

TEST_F(RequestTest, ExcludeOptions) {
  ReviewOptions options;
  options.exclude = {"docs/*"};
  config::Config appended = engine_config(options);
  EXPECT_EQ(appended.exclude_globs.size(), 22u);
  EXPECT_EQ(appended.exclude_globs.back(), "docs/**");
  options.replace_default_excludes = true;
  EXPECT_EQ(engine_config(options).exclude_globs, std::vector<std::string>{"docs/**"});
}

TEST_F(RequestTest, RemoteOnlyBranchResolvesThroughOrigin) {
  git(repo_, {"checkout", "-q", "-b", "x"});
  commit_file(repo_, "x.py", "print(1)\n");
  // Back to main before cloning, because a clone creates a local branch for the one checked out in
  // its source. Left on x, the clone would have x as its own branch and the origin/ fallback would
  // not be tried.
  git(repo_, {"checkout", "-q", "main"});
  fs::path clone = home() / "clone";
  git(home(), {"clone", "-q", repo_.string(), clone.string()});
  EXPECT_EQ(resolve_branch("x", clone), "origin/x");
  EXPECT_EQ(resolve_branch("main", clone), "main");
  EXPECT_EQ(resolve_branch("nowhere", clone), "nowhere");
  ReviewRequest r = prepare_branch_review(clone, "x", "main");
  EXPECT_EQ(r.title, "main \u2192 origin/x");
  EXPECT_EQ(r.label, "Reviewing: main \u2192 origin/x (1 files)");
}

TEST_F(RequestTest, WithoutMainTheBaseIsMaster) {
  // The second argument names the initial branch, so this repository has neither main nor master.
  // detect_base_branch answers "master" without checking that it exists, and the failure shows up
  // later, when git is asked for the range.
  fs::path trunk = base::testing::make_git_repo(home() / "trunk", "trunk");
  EXPECT_EQ(detect_base_branch(trunk), "master");
  EXPECT_EQ(detect_base_branch(repo_), "main");
  // "master" does not exist, so git cannot list the range: that is an error, not "no changes".
  std::string error = error_text([&] { prepare_branch_review(trunk, std::nullopt, std::nullopt); });
  EXPECT_THAT(error, StartsWith("Git diff failed: "));
  EXPECT_THAT(error, HasSubstr("master...trunk"));
  EXPECT_FALSE(
      nothing_to_review([&] { prepare_branch_review(trunk, std::nullopt, std::nullopt); }));
}

TEST_F(RequestTest, BranchRoadMessages) {
  fs::path nowhere = home() / "not-a-repo";  // any git call here would fail differently
  EXPECT_EQ(error_text([&] { prepare_branch_review(nowhere, "bad..name", std::nullopt); }),
            "Invalid branch name: 'bad..name'. Use only alphanumeric, slashes, hyphens, "
            "underscores, dots.");
  EXPECT_EQ(error_text([&] { prepare_branch_review(nowhere, "ok", "-base"); }),
            "Invalid base branch name: '-base'. Use only alphanumeric, slashes, hyphens, "
            "underscores, dots.");
  // The worktree road uses a shorter message, without the list of allowed characters.
  EXPECT_EQ(error_text([&] { prepare_worktree_review(nowhere, "a b"); }),
            "Invalid base branch name: 'a b'.");
  EXPECT_FALSE(
      nothing_to_review([&] { prepare_branch_review(nowhere, "bad..name", std::nullopt); }));

  // The new branch points at the same commit as main, so the range is valid but lists nothing.
  // That is what separates NothingToReview from the name errors above.
  git(repo_, {"checkout", "-q", "-b", "empty"});
  EXPECT_EQ(error_text([&] { prepare_branch_review(repo_, "empty", "main"); }),
            "No changes found between main and empty");
  EXPECT_TRUE(nothing_to_review([&] { prepare_branch_review(repo_, "empty", "main"); }));

  // Started from the empty branch, so it differs from main by the two lock files alone. Both match
  // the built-in excludes: the listing has 2 names and the selection none, which gets its own
  // message but the same exception type.
  git(repo_, {"checkout", "-q", "-b", "locks"});
  commit_file(repo_, "Cargo.lock", "x\n");
  commit_file(repo_, "web/yarn.lock", "x\n");
  EXPECT_EQ(error_text([&] { prepare_branch_review(repo_, "locks", "main"); }),
            "All 2 files were excluded by filters. Adjust --filter or --exclude options.");
  EXPECT_TRUE(nothing_to_review([&] { prepare_branch_review(repo_, "locks", "main"); }));
}

TEST_F(RequestTest, StagedReview) {
  EXPECT_EQ(error_text([&] { prepare_staged_review(repo_); }), "No staged changes to review");
  EXPECT_TRUE(nothing_to_review([&] { prepare_staged_review(repo_); }));
  // A new file that was never added is not part of the staged changes, so the answer stays the
  // same.
  write_file(repo_ / "unstaged.rs", "x\n");
  EXPECT_EQ(error_text([&] { prepare_staged_review(repo_); }), "No staged changes to review");

  write_file(repo_ / "go.sum", "x\n");
  git(repo_, {"add", "go.sum"});
  EXPECT_EQ(error_text([&] { prepare_staged_review(repo_); }),
            "All 1 staged files were excluded by filters. Adjust --filter or --exclude options.");
  EXPECT_TRUE(nothing_to_review([&] { prepare_staged_review(repo_); }));

  write_file(repo_ / "README.md", "changed\n");
  git(repo_, {"add", "README.md"});
  // go.sum is still staged from the step before, hence 1 of 2 files, and the diff still carries
  // its section.
  ReviewRequest r = prepare_staged_review(repo_);
  EXPECT_EQ(r.title, "staged changes");
  EXPECT_EQ(r.label, "Reviewing staged changes (1 of 2 files, 1 excluded)");
  EXPECT_EQ(r.diff, git(repo_, {"diff", "--cached"}));
}

// What the reviewer is given of a CRLF file keeps git's bytes, carriage returns and all, when a
// lock file beside it is filtered out and when packing leaves another file out; the files left
// out are named by reason, and the label counts them.
TEST_F(RequestTest, ACrlfFileReachesTheReviewerByteForByte) {
  commit_file(repo_, "cli.py", "import ast\r\nimport os\r\n\r\ndef main():\r\n    pass\r\n");
  commit_file(repo_, "Cargo.lock", "a = 1\n");
  // The first line changes nothing but its ending, from CRLF to LF. If any step normalised line
  // endings, its removed and added lines would look the same and the change would be lost.
  write_file(repo_ / "cli.py", "import ast\nimport os\r\n\r\ndef main():\r\n    return 0\r\n");
  write_file(repo_ / "Cargo.lock", "a = 2\n");
  write_file(repo_ / "README.md", std::string(600, 'r') + "\n");
  git(repo_, {"add", "-A"});

  ReviewRequest request = prepare_staged_review(repo_);
  EXPECT_EQ(request.left_out.excluded, std::vector<std::string>{"Cargo.lock"});
  const std::string& whole = request.diff;
  size_t readme = whole.find("diff --git a/README.md");
  size_t cli = whole.find("diff --git a/cli.py");
  // Git sorts by bytes, capitals first: Cargo.lock, README.md, cli.py. The checks below rely on
  // it, because the text from README.md to the end is then the diff without the lock file, and the
  // text from cli.py on is one section.
  ASSERT_TRUE(readme != std::string::npos && cli != std::string::npos && readme < cli);
  std::string cli_section = whole.substr(cli);
  ASSERT_NE(cli_section.find("-import ast\r\n+import ast\n"), std::string::npos) << cli_section;

  config::Config settings = engine_config({});
  PreparedDiff filtered = prepare_diff(settings, whole);
  EXPECT_EQ(filtered.diff, whole.substr(readme));
  EXPECT_TRUE(filtered.dropped.empty());

  // Room for the cli.py section and ten characters more. README.md's section has a line of 600
  // characters and cannot fit beside it, so it is dropped although it comes first in the diff.
  settings.max_diff_chars = base::char_count(cli_section) + 10;
  PreparedDiff packed = prepare_diff(settings, whole);
  EXPECT_EQ(packed.diff, cli_section);
  EXPECT_EQ(packed.dropped, std::vector<std::string>{"README.md"});
  // Two files were selected and packing dropped one, so the label says 1 of 3. The request's own
  // label keeps the figures from before packing, as the next check shows.
  EXPECT_EQ(review_label(request, packed.dropped.size()),
            "Reviewing staged changes (1 of 3 files, 1 excluded, 1 over the size limit)");
  EXPECT_EQ(request.label, "Reviewing staged changes (2 of 3 files, 1 excluded)");
}

TEST_F(RequestTest, GitThatCannotStart) {
  // The fixture has already made the repository by now. With PATH pointing at a folder that holds
  // no git, the process cannot start at all, which is a different failure from git running and
  // reporting an error.
  ScopedEnv path("PATH", (home() / "empty-bin").string());
  std::string error = error_text([&] {
    collect_diff_with_index(repo_, std::nullopt, std::nullopt, config::Config{}, std::nullopt);
  });
  EXPECT_EQ(error, "Failed to run git: No such file or directory (os error 2)");
  // The helpers that never fail fall back.
  EXPECT_EQ(get_current_branch(repo_), "HEAD");
  EXPECT_EQ(resolve_branch("main", repo_), "main");
}

// Adds a linked worktree on its own session branch, started from main. It shares the repository's
// .git folder, so settings made in repo_ apply in the worktree as well.
class WorktreeReviewTest : public RequestTest {
 protected:
  WorktreeReviewTest() {
    worktree_ = home() / "wt";
    git(repo_, {"worktree", "add", "-q", "-b", "tolva/session-1", worktree_.string(), "main"});
  }
  fs::path worktree_;
};

TEST_F(WorktreeReviewTest, UntrackedFilesAreReviewedWithoutTouchingTheIndex) {
  commit_file(worktree_, "committed.rs", "fn a() {}\n");
  write_file(worktree_ / "README.md", "modified, not staged\n");
  write_file(worktree_ / "src/new.rs", "fn new() {}\n");
  // In a linked worktree .git is a file, not a folder, so git is asked where the index lives. The
  // trim removes the newline that ends its output.
  fs::path index =
      base::trim(git(worktree_, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  // git status may refresh the index itself, so it runs before the index is read.
  std::string status_before = git(worktree_, {"status", "--porcelain"});
  std::string index_before = read_file(index);

  ReviewRequest r = prepare_worktree_review(worktree_, std::nullopt);
  EXPECT_EQ(r.title, "main \u2192 tolva/session-1");
  EXPECT_EQ(r.label, "Reviewing: main \u2192 tolva/session-1 (3 files)");
  EXPECT_EQ(r.total, 3u);
  EXPECT_THAT(r.diff, HasSubstr("+++ b/src/new.rs"));
  EXPECT_THAT(r.diff, HasSubstr("+fn new() {}"));
  EXPECT_THAT(r.diff, HasSubstr("+++ b/committed.rs"));
  EXPECT_THAT(r.diff, HasSubstr("+modified, not staged"));

  // The index is compared before git status runs again, since that command may rewrite it and hide
  // or fake a difference.
  EXPECT_EQ(read_file(index), index_before);
  EXPECT_EQ(git(worktree_, {"status", "--porcelain"}), status_before);
  EXPECT_TRUE(scratch_files(repo_ / ".git").empty());
}

TEST_F(WorktreeReviewTest, MainCheckoutIsAWorktreeToo) {
  write_file(repo_ / "new.txt", "hello\n");
  std::string index_before = read_file(repo_ / ".git/index");
  // Against main itself the merge base is HEAD, so only the uncommitted work shows.
  ReviewRequest r = prepare_worktree_review(repo_, "main");
  EXPECT_EQ(r.label, "Reviewing: main \u2192 main (1 files)");
  EXPECT_THAT(r.diff, HasSubstr("+++ b/new.txt"));
  EXPECT_EQ(read_file(repo_ / ".git/index"), index_before);
  EXPECT_TRUE(scratch_files(repo_ / ".git").empty());
}

TEST_F(WorktreeReviewTest, WithoutAMergeBaseTheBaseNameIsTheStart) {
  git(repo_, {"checkout", "-q", "--orphan", "other"});
  // An orphan checkout keeps the old branch's files staged. Without this removal the first commit
  // on "other" would contain main's files too.
  git(repo_, {"rm", "-q", "-rf", "."});
  commit_file(repo_, "unrelated.txt", "no shared history\n");
  git(repo_, {"checkout", "-q", "main"});
  commit_file(worktree_, "mine.rs", "x\n");
  ReviewRequest r = prepare_worktree_review(worktree_, "other");
  // The worktree has nothing uncommitted, so a plain diff against the branch must match.
  // unrelated.txt shows up as a deletion because the comparison starts at the tip of "other"
  // itself.
  EXPECT_EQ(r.diff, git(worktree_, {"diff", "other"}));
  EXPECT_THAT(r.diff, HasSubstr("unrelated.txt"));
  EXPECT_THAT(r.diff, HasSubstr("mine.rs"));
}

TEST_F(WorktreeReviewTest, Messages) {
  EXPECT_EQ(error_text([&] { prepare_worktree_review(worktree_, std::nullopt); }),
            "No changes found against main");
  EXPECT_TRUE(nothing_to_review([&] { prepare_worktree_review(worktree_, std::nullopt); }));
  // This file is untracked, yet it turns "no changes" into "all excluded": new files enter the
  // listing before the globs are applied.
  write_file(worktree_ / "pnpm-lock.yaml", "x\n");
  EXPECT_EQ(error_text([&] { prepare_worktree_review(worktree_, std::nullopt); }),
            "All 1 files were excluded by filters. Adjust --filter or --exclude options.");
  // A base git does not know cannot be listed against: an error, not an empty review.
  std::string error = error_text([&] { prepare_worktree_review(worktree_, "no-such-base"); });
  EXPECT_THAT(error, StartsWith("Git diff failed: "));
  EXPECT_FALSE(nothing_to_review([&] { prepare_worktree_review(worktree_, "no-such-base"); }));
  EXPECT_TRUE(scratch_files(repo_ / ".git").empty());
}

// A sparse checkout, with and without a sparse index: new files inside and outside its cone are
// the session's work alike, and a change of only new files is not "no changes".
TEST_F(WorktreeReviewTest, NewFilesOfASparseCheckoutInsideAndOutsideItsCone) {
  commit_file(worktree_, "inside/kept.rs", "fn kept() {}\n");
  commit_file(worktree_, "outside/deep/gone.rs", "fn gone() {}\n");
  for (bool sparse_index : {false, true}) {
    SCOPED_TRACE(sparse_index ? "sparse index" : "full index");
    std::vector<std::string> set = {"sparse-checkout", "set", "--cone", "inside"};
    // Inserted at position 2, right after "set", so the option comes before the folder name.
    if (sparse_index) set.insert(set.begin() + 2, "--sparse-index");
    git(worktree_, set);
    // Stops the test if the cone left this file on disk, since the later checks about it would
    // then prove nothing.
    ASSERT_FALSE(fs::exists(worktree_ / "outside/deep/gone.rs"));
    write_file(worktree_ / "inside/new.rs", "fn inside() {}\n");
    write_file(worktree_ / "outside/deep/new.rs", "fn outside() {}\n");
    std::string status_before = git(worktree_, {"status", "--porcelain"});

    ReviewRequest r = prepare_worktree_review(worktree_, std::nullopt);
    EXPECT_THAT(r.diff, HasSubstr("+++ b/inside/new.rs"));
    EXPECT_THAT(r.diff, HasSubstr("+++ b/outside/deep/new.rs"));
    // The committed file the cone leaves out is the session's as it was, not a deletion.
    EXPECT_THAT(r.diff, HasSubstr("+fn gone() {}"));
    EXPECT_THAT(r.diff, Not(HasSubstr("deleted file mode")));
    EXPECT_EQ(r.total, 4u);  // both new files and the two committed ones
    EXPECT_EQ(git(worktree_, {"status", "--porcelain"}), status_before);
    EXPECT_TRUE(scratch_files(repo_ / ".git").empty());
    // Restores the full checkout, and the new files go too, so the second round starts like the
    // first and its total is 4 again.
    git(worktree_, {"sparse-checkout", "disable"});
    fs::remove(worktree_ / "inside/new.rs");
    fs::remove(worktree_ / "outside/deep/new.rs");
  }
}

// Untracked files git cannot record fail the review rather than leave them out of it.
TEST_F(WorktreeReviewTest, UntrackedFilesGitCannotRecordFailTheReview) {
  write_file(worktree_ / "only-new.rs", "fn new() {}\n");
  fs::path index =
      base::trim(git(worktree_, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  // Git refuses to read this text as an index, so recording the new file on a copy of it fails.
  // Going on without it would lose only-new.rs, which is the session's whole change.
  write_file(index, "not an index");
  std::string error = error_text([&] { prepare_worktree_review(worktree_, std::nullopt); });
  EXPECT_THAT(error, StartsWith("Could not add the untracked files to the review: "));
  EXPECT_THAT(error, HasSubstr("index"));
  EXPECT_FALSE(nothing_to_review([&] { prepare_worktree_review(worktree_, std::nullopt); }));
  EXPECT_EQ(read_file(index), "not an index");
  EXPECT_TRUE(scratch_files(repo_ / ".git").empty());
}

TEST_F(WorktreeReviewTest, OverlappingReviewsUseTheirOwnScratchIndex) {
  write_file(worktree_ / "a.rs", "x\n");
  std::optional<base::ScratchIndex> first = scratch_index_with_untracked(worktree_);
  std::optional<base::ScratchIndex> second = scratch_index_with_untracked(worktree_);
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().extension(), ".tolva-scratch");
  EXPECT_TRUE(fs::exists(first->path()));
  // Copied before the reset, which destroys the object the path is asked from. Ending one scratch
  // index must delete its own file and leave the other in place.
  fs::path first_path = first->path();
  first.reset();
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(second->path()));
}

TEST_F(RequestTest, ScratchIndexOfARepositoryWithoutAnIndex) {
  fs::path fresh = home() / "fresh";
  fs::create_directories(fresh);
  git(fresh, {"init", "-q", "-b", "main"});
  write_file(fresh / "a.txt", "new\n");
  std::optional<base::ScratchIndex> scratch = scratch_index_with_untracked(fresh);
  // Plain git diff does not mention untracked files. The same command on the scratch index does,
  // because the file is recorded there, and the repository ends up with no index of its own, just
  // as it began.
  EXPECT_THAT(git(fresh, {"diff", "--name-only"}), Not(HasSubstr("a.txt")));
  EXPECT_EQ(run_git(fresh, {"diff", "--name-only"}, scratch->path()).out, "a.txt\n");
  scratch.reset();
  EXPECT_FALSE(fs::exists(fresh / ".git/index"));
  EXPECT_TRUE(scratch_files(fresh / ".git").empty());
}

// Settings in the user's own git configuration that change what git diff prints must not
// change what a review reads, on either road.
TEST_F(WorktreeReviewTest, UsersDiffSettingsChangeNothing) {
  fs::path external = home() / "external-diff";
  write_file(external, "#!/bin/sh\necho EXTERNAL\n");
  fs::permissions(external, fs::perms::owner_all);
  commit_file(worktree_, "src/lib.rs", "fn lib() {}\n");
  write_file(worktree_ / "README.md", "changed\n");
  write_file(worktree_ / "yarn.lock", "lock\n");
  write_file(worktree_ / "tool.exe", std::string("MZ\0\1\2", 5));
  git(repo_, {"checkout", "-q", "-b", "feature"});
  commit_file(repo_, "src/feature.rs", "fn feature() {}\n");
  commit_file(repo_, "Cargo.lock", "lock\n");

  // Both requests are taken before any setting is made and serve as the reference for each round
  // below.
  ReviewRequest worktree_plain = prepare_worktree_review(worktree_, "main");
  ReviewRequest branch_plain = prepare_branch_review(repo_, "feature", "main");
  EXPECT_EQ(section_paths(worktree_plain.diff),
            (std::vector<std::string>{"README.md", "src/lib.rs", "tool.exe", "yarn.lock"}));
  EXPECT_EQ(section_paths(branch_plain.diff),
            (std::vector<std::string>{"Cargo.lock", "src/feature.rs"}));

  struct Setting {
    std::string key;
    std::string value;
  };
  // These would colour the output, swap in another program, change or drop the a/ and b/ prefixes,
  // make paths relative or quote names. Each could break the header reading or the file names
  // taken from it.
  const Setting settings[] = {
      {"color.ui", "always"},     {"color.diff", "always"},        {"diff.external", external},
      {"diff.noprefix", "true"},  {"diff.mnemonicPrefix", "true"}, {"diff.relative", "true"},
      {"core.quotePath", "true"},
  };
  for (const Setting& setting : settings) {
    git(repo_, {"config", setting.key, setting.value});
    ReviewRequest worktree = prepare_worktree_review(worktree_, "main");
    ReviewRequest branch = prepare_branch_review(repo_, "feature", "main");
    EXPECT_EQ(worktree.diff, worktree_plain.diff) << setting.key;
    EXPECT_EQ(worktree.label, worktree_plain.label) << setting.key;
    EXPECT_EQ(branch.diff, branch_plain.diff) << setting.key;
    git(repo_, {"config", "--unset", setting.key});
  }
  EXPECT_TRUE(scratch_files(repo_ / ".git").empty());
}

TEST_F(WorktreeReviewTest, NamesGitQuotesAreReviewedUnderTheirOwnNames) {
  // Listed by git in this order; the lock file and the dist/ file are excluded by default.
  const std::vector<std::string> names = {
      "back\\slash.rs", "caf\xC3\xA9.lock", "dist/\xC3\xB1.js", "q\"uote.rs", "x*.rs", "xy.rs"};
  for (const std::string& name : names) write_file(worktree_ / name, "new " + name + "\n");

  ReviewRequest whole = prepare_worktree_review(worktree_, "main");
  EXPECT_EQ(whole.total, 6u);
  EXPECT_EQ(whole.excluded, 2u);
  EXPECT_EQ(whole.selected, 4u);
  EXPECT_EQ(section_paths(whole.diff), names);
  // Findings anchor to the same names.
  std::map<std::string, std::set<uint64_t>> lines = diff::parse_valid_lines(whole.diff);
  EXPECT_EQ(lines["q\"uote.rs"], (std::set<uint64_t>{1}));
  EXPECT_EQ(lines["back\\slash.rs"], (std::set<uint64_t>{1}));
  // The review's own filter drops the excluded files by their real names.
  PreparedDiff prepared = prepare_diff(engine_config({}), whole.diff);
  EXPECT_EQ(section_paths(prepared.diff),
            (std::vector<std::string>{"back\\slash.rs", "q\"uote.rs", "x*.rs", "xy.rs"}));

  // With a cap the kept names go back to git, which must take "x*.rs" as a name, not a pattern.
  ReviewOptions options;
  // Four names pass the globs and the cap keeps the first three, so xy.rs is over. Read as a
  // pattern, "x*.rs" would match xy.rs as well and bring a fourth section into the diff.
  options.max_files = 3;
  ReviewRequest capped = prepare_worktree_review(worktree_, "main", options);
  EXPECT_EQ(
      capped.label,
      "Reviewing: main \u2192 tolva/session-1 (3 of 6 files, 2 excluded, 1 over --max-files)");
  EXPECT_EQ(section_paths(capped.diff),
            (std::vector<std::string>{"back\\slash.rs", "q\"uote.rs", "x*.rs"}));
}

TEST_F(WorktreeReviewTest, RelativePathWorksLikeTheAbsoluteOne) {
  // git names the index of a main checkout relative to it, of a linked worktree absolutely.
  write_file(worktree_ / "src/new.rs", "fn new() {}\n");
  write_file(repo_ / "src/main_new.rs", "fn main_new() {}\n");
  std::string index_before = read_file(repo_ / ".git/index");
  ReviewRequest worktree = prepare_worktree_review(worktree_, "main");
  ReviewRequest main = prepare_worktree_review(repo_, "main");
  EXPECT_THAT(main.diff, HasSubstr("+++ b/src/main_new.rs"));
  {
    // The absolute results above are the reference. A relative index path from git is meant
    // against the checkout; resolved against the process's folder, it would point at an index that
    // is not there. The braces restore the folder before the next case starts from inside the
    // repository.
    ScopedCwd cwd(home());
    EXPECT_EQ(prepare_worktree_review("wt", "main").diff, worktree.diff);
    EXPECT_EQ(prepare_worktree_review("repo", "main").diff, main.diff);
  }
  {
    ScopedCwd cwd(repo_ / "src");
    EXPECT_EQ(prepare_worktree_review("..", "main").diff, main.diff);
  }
  EXPECT_EQ(read_file(repo_ / ".git/index"), index_before);
  EXPECT_TRUE(scratch_files(repo_ / ".git").empty());
}

}  // namespace
}  // namespace pelrin_core::review
