/*
 * Checks the path readers against tables of literal git text, then the diff arguments against a
 * real git run. The tables pair each input with the exact bytes expected, broken quoting included.
 * The last test makes a repository, sets configuration that would change the form of a diff, and
 * looks for the expected header lines in the output.
 */
#include "base/src/git_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace {

using base::testing::git;
using base::testing::write_file;

// The octal case \303\251 must become the two bytes C3 A9, while \49 is refused because its first
// digit is above 3, and the whole text then comes back with its quotes.
TEST(GitPath, UnquotesWhatGitQuotes) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"plain/name.rs", "plain/name.rs"},
      {R"("q\"uote")", "q\"uote"},
      {R"("back\\slash")", "back\\slash"},
      {R"("tab\there\n")", "tab\there\n"},
      {R"("\a\b\v\f\r")", "\a\b\v\f\r"},
      {R"("caf\303\251.lock")", "caf\xC3\xA9.lock"},
      // Not one whole quoted name: left as it is.
      {R"("open)", R"("open)"},
      {R"("a" "b")", R"("a" "b")"},
      {R"("bad\q")", R"("bad\q")"},
      {R"("\49")", R"("\49")"},
      {"\"", "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::git_unquote(c.text), c.want) << c.text;
}

// The cases cover each mix of quoted and plain sides; a header without prefixes and one whose
// quote never closes both give none.
TEST(GitPath, NewSideOfAHeader) {
  struct Case {
    std::string_view rest;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a/src/x.rs b/src/x.rs", "src/x.rs"}, {"a/old.rs b/new.rs", "new.rs"},
      {"a/my file b/my file", "my file"},    {R"("a/q\"uote" "b/q\"uote")", "q\"uote"},
      {R"("a/q\"uote" b/plain)", "plain"},   {R"(a/plain "b/back\\slash")", "back\\slash"},
      {"src/x.rs src/x.rs", std::nullopt},   {R"("a/broken)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::git_header_new_path(c.rest), c.want) << c.rest;
}

// Just one prefix goes, so b/b/inner.rs keeps its inner b/, and a name without the prefix passes
// through whole.
TEST(GitPath, PathOfAPatchLine) {
  struct Case {
    std::string_view rest;
    std::string want;
  };
  const Case cases[] = {
      {"b/src/x.rs", "src/x.rs"}, {"b/my file\t", "my file"},     {R"("b/q\"uote")", "q\"uote"},
      {"/dev/null", "/dev/null"}, {"b/b/inner.rs", "b/inner.rs"}, {"plain.rs", "plain.rs"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::git_patch_path(c.rest), c.want) << c.rest;
  // The old side works the same way once the caller names its prefix, as the default is "b/".
  EXPECT_EQ(base::git_patch_path("a/src/x.rs", "a/"), "src/x.rs");
}

// The arguments hold against every local setting that changes what a diff looks like.
TEST(GitPath, DiffArgumentsUndoTheUsersDiffSettings) {
  base::testing::TempHome home;
  std::filesystem::path repo = base::testing::make_git_repo(home.path() / "repo");
  write_file(repo / "sub/q\"uote.txt", "one\n");
  write_file(repo / "sub/caf\xC3\xA9.txt", "one\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-qm", "files"});
  // Changing the files after the commit gives a diff without revisions something to print, as it
  // compares the worktree with the index.
  write_file(repo / "sub/q\"uote.txt", "two\n");
  write_file(repo / "sub/caf\xC3\xA9.txt", "two\n");
  for (auto [key, value] : {std::pair{"color.ui", "always"},
                            {"color.diff", "always"},
                            {"diff.noprefix", "true"},
                            {"diff.mnemonicPrefix", "true"},
                            {"diff.relative", "true"},
                            {"diff.external", "false"},
                            {"core.quotePath", "true"}}) {
    // Written to the repository's own configuration, so the settings are in force for the diff run
    // below.
    git(repo, {"config", key, value});
  }
  base::ProcessSpec spec;
  spec.argv = {"git"};
  for (std::string& arg : base::git_parsed_diff_args("diff", {})) spec.argv.push_back(arg);
  // Run from the subfolder, where diff.relative would cut the paths.
  spec.cwd = repo / "sub";
  base::Output out = base::run(spec);
  ASSERT_TRUE(out.status.success()) << out.err;
  // The double quote keeps this name C-quoted even with core.quotePath off, and the sub/ in it
  // shows that paths still start at the repository's root.
  EXPECT_NE(out.out.find("diff --git \"a/sub/q\\\"uote.txt\" \"b/sub/q\\\"uote.txt\"\n"),
            std::string::npos)
      << out.out;
  // The accented name appears as raw bytes without quotes, where core.quotePath=true would have
  // printed \303\251.
  EXPECT_NE(out.out.find("+++ b/sub/caf\xC3\xA9.txt\n"), std::string::npos) << out.out;
  // Terminal colour codes begin with the escape byte, so its absence shows that colour stayed off.
  EXPECT_EQ(out.out.find('\x1b'), std::string::npos) << out.out;
}

}  // namespace
