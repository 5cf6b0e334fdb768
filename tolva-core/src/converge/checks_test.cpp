/*
 * Exercises the path rules, the merging and wording of tamper lists, and baselines captured from
 * real folders. The earlier tests need only strings and hand-built values. Those on the fixture
 * write files into a git repository made for each test, or into a plain folder, then compare the
 * captured hashes or the diff with what the files should give.
 */
#include "tolva-core/src/converge/checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/src/ids.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::make_git_repo;
using base::testing::write_file;
using Paths = std::vector<std::string>;

// The false rows mark the borders of the rules: case matters ("Tolva.toml", "makefile",
// "src/Tests/a.rs"), a folder must match as a whole component ("mytests/a.rs", "test/api.rs"), and
// an extension missing from the tables does not count ("eslint.config.ts", "a.test.jsx").
TEST(CheckConfigTest, NamesPrefixesAndTestFiles) {
  struct Case {
    std::string_view path;
    bool expected;
  };
  const Case cases[] = {
      {"Cargo.toml", true},
      {"services/api/Cargo.toml", true},
      {"frontend/package.json", true},
      {"docs/Makefile", true},
      {"tolva.toml", true},
      {"Tolva.toml", false},
      {"makefile", false},
      {".eslintrc.yaml", true},
      {"eslint.config.ts", false},
      {"sub/", false},
      {".github/workflows/ci.yml", true},
      {"web/.github/workflows/x.yml", true},
      {".github\\workflows\\ci.yml", true},
      {".github/dependabot.yml", false},
      {".gitlab-ci.yml", true},
      {"ci/.gitlab-ci.yml", true},
      {".circleci/config.yml", true},
      {"tests/new.rs", true},
      {"tests\\unit.rs", true},
      {"crate/tests/api.rs", true},
      {"test/api.rs", false},
      {"web/__tests__/app.js", true},
      {"src/parser_test.go", true},
      {"src/testing.rs", false},
      {"test_utils.py", true},
      {"pkg/test_utils.py", true},
      {"a.spec.tsx", true},
      {"a.test.jsx", false},
      {"a.spec.jsx", false},
      {"src/Tests/a.rs", false},
      {"mytests/a.rs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_check_config(c.path), c.expected) << c.path;
  // Being under tests/ is enough, whatever the extension. Cargo.toml shows the reverse: check
  // configuration that is not a test file.
  EXPECT_TRUE(is_test_file("tests/a.txt"));
  EXPECT_FALSE(is_test_file("Cargo.toml"));
}

TEST(CheckTamperTest, DescribeNamesDeletedModifiedAdded) {
  // The braces fill modified, deleted, added in that order, while the sentence names deleted files
  // first.
  CheckTamper tamper{{"Cargo.toml", "tests/api.rs"}, {".eslintrc"}, {}};
  EXPECT_EQ(tamper.describe(),
            "This round changed the configuration its own checks are judged by: deleted "
            ".eslintrc; modified Cargo.toml, tests/api.rs. A green check after this does not "
            "mean what it usually means.");
  EXPECT_EQ(CheckTamper({}, {}, {"tox.ini"}).describe(),
            "This round changed the configuration its own checks are judged by: added tox.ini. "
            "A green check after this does not mean what it usually means.");
  EXPECT_TRUE(CheckTamper{}.empty());
  EXPECT_FALSE(tamper.empty());
}

TEST(CheckTamperTest, WrittenPathsCountAsModifiedUnlessAlreadyListed) {
  CheckTamper tamper{{"b.toml/Makefile"}, {"tox.ini"}, {"ruff.toml"}};
  // touched_by drops src/main.rs and the second Makefile. Of the four paths left, ruff.toml is
  // already added and b.toml/Makefile already modified, so only Makefile and tox.ini are new to
  // the modified list.
  tamper.add_written(CheckBaseline::touched_by(
      {"tox.ini", "src/main.rs", "ruff.toml", "Makefile", "b.toml/Makefile", "Makefile"}));
  // tox.ini now stands in both lists, because being deleted does not stop a written path from
  // counting as modified. "Makefile" comes first since upper-case letters sort before lower-case
  // ones byte-wise.
  EXPECT_EQ(tamper.modified, (Paths{"Makefile", "b.toml/Makefile", "tox.ini"}));
  EXPECT_EQ(tamper.deleted, (Paths{"tox.ini"}));
  EXPECT_EQ(tamper.added, (Paths{"ruff.toml"}));
}

TEST(CheckBaselineTest, TouchedByKeepsPathsAsGiven) {
  // Backslashes are turned into "/" only for the path test, so the returned strings keep them.
  // Byte order puts "." before "C" and "C" before "t".
  EXPECT_EQ(CheckBaseline::touched_by({"tests\\unit.rs", "src/a.rs", "Cargo.toml", "Cargo.toml",
                                       ".github\\workflows\\ci.yml"}),
            (Paths{".github\\workflows\\ci.yml", "Cargo.toml", "tests\\unit.rs"}));
}

TEST(CheckBaselineTest, DiffAgainstSortsChanges) {
  // The keys need not be check configuration: diff_against compares the maps as they are and
  // applies no path rule.
  CheckBaseline before{{{"a", "1"}, {"b", "2"}, {"c", "3"}}};
  CheckBaseline now{{{"a", "1"}, {"b", "9"}, {"d", "4"}, {"B", "5"}}};
  CheckTamper tamper = before.diff_against(now);
  EXPECT_EQ(tamper, (CheckTamper{{"b"}, {"c"}, {"B", "d"}}));
  EXPECT_TRUE(before.diff_against(before).empty());
}

class CaptureTest : public base::testing::HomeTest {
 protected:
  void SetUp() override { repo_ = make_git_repo(home() / "repo"); }
  fs::path repo_;
};

TEST_F(CaptureTest, BaselineHoldsCheckConfigurationGitSees) {
  write_file(repo_ / "Cargo.toml", "[package]\n");
  write_file(repo_ / "src/main.rs", "fn main() {}\n");
  write_file(repo_ / ".github/workflows/ci.yml", "on: push\n");
  write_file(repo_ / "tests/api.rs", "#[test] fn t() {}\n");
  // "build.cfg" has no trailing slash, yet it matches the folder of that name and so everything
  // below it.
  write_file(repo_ / ".gitignore", "node_modules/\nbuild.cfg\nlocal/\n");
  write_file(repo_ / "node_modules/pkg/package.json", "{}");
  write_file(repo_ / "local/tox.ini", "");
  git(repo_, {"add", "."});
  git(repo_, {"commit", "-qm", "checks"});
  // Tracked despite an ignore rule: a gitignore-aware walk does not see it.
  write_file(repo_ / "build.cfg/setup.cfg", "");
  // Without -f git refuses to add a path that an ignore rule matches.
  git(repo_, {"add", "-f", "build.cfg/setup.cfg"});
  // Never added to git, but no ignore rule matches it, so it belongs in the baseline.
  write_file(repo_ / "untracked/pytest.ini", "[pytest]\n");
  // The name matches and the target is a regular file, so only the check that does not follow
  // links keeps Makefile out.
  fs::create_symlink("Cargo.toml", repo_ / "Makefile");

  CheckBaseline baseline = CheckBaseline::capture(repo_);
  std::map<std::string, std::string> expected = {
      {".github/workflows/ci.yml", base::sha256_hex24("on: push\n")},
      {"Cargo.toml", base::sha256_hex24("[package]\n")},
      {"tests/api.rs", base::sha256_hex24("#[test] fn t() {}\n")},
      {"untracked/pytest.ini", base::sha256_hex24("[pytest]\n")},
  };
  EXPECT_EQ(baseline.hashes, expected);
}

TEST_F(CaptureTest, DiffSeesAddedModifiedAndDeleted) {
  // The new repository holds no check configuration of its own, so every later entry comes from
  // this test.
  EXPECT_TRUE(CheckBaseline::capture(repo_).hashes.empty());
  write_file(repo_ / "package.json", "{}");
  write_file(repo_ / "tox.ini", "[tox]\n");
  CheckBaseline baseline = CheckBaseline::capture(repo_);

  write_file(repo_ / "ruff.toml", "line-length = 1\n");
  EXPECT_EQ(baseline.diff(repo_), (CheckTamper{{}, {}, {"ruff.toml"}}));

  write_file(repo_ / "tox.ini", "[tox]\n");  // same bytes again
  write_file(repo_ / "package.json", "{\"scripts\": {}}");
  // ruff.toml came and went after the baseline was taken, so it is in none of the lists below:
  // each diff compares with the baseline, not with the diff before it.
  fs::remove(repo_ / "ruff.toml");
  fs::remove(repo_ / "tox.ini");
  write_file(repo_ / "src/a_test.go", "package a\n");
  EXPECT_EQ(baseline.diff(repo_), (CheckTamper{{"package.json"}, {"tox.ini"}, {"src/a_test.go"}}));
}

TEST_F(CaptureTest, OutsideGitEveryFileButGitsOwnCounts) {
  fs::path plain = home() / "plain";
  write_file(plain / "jest.config.js", "x");
  write_file(plain / "deep/dir/tests/a.py", "y");
  // The test_ prefix would make this a test file, so its absence below shows that the walk does
  // not enter .git.
  write_file(plain / ".git/hooks/test_x.py", "z");
  EXPECT_EQ(CheckBaseline::capture(plain).hashes,
            (std::map<std::string, std::string>{{"deep/dir/tests/a.py", base::sha256_hex24("y")},
                                                {"jest.config.js", base::sha256_hex24("x")}}));
  // A root that does not exist gives an empty baseline, not an exception.
  EXPECT_TRUE(CheckBaseline::capture(home() / "missing").hashes.empty());
}

}  // namespace
}  // namespace tolva_core::converge
