/*
 * Checks how build files at a worktree's root turn into an ordered list of check commands. Each
 * discovery test writes manifests into a temporary worktree, runs discover_commands on it and
 * compares the result as flat strings, so a change of kind, source, arguments or order fails the
 * test. npm_scripts, which reads the script table of package.json, is also tested directly on
 * malformed and odd JSON. The last test needs no files and covers how a single command is shown.
 */
#include "tolva-core/src/converge/verify.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::write_file;

class DiscoverTest : public base::testing::HomeTest {
 protected:
  // The worktree sits one level below the home directory, so a test can put files beside it that
  // count as outside. Repeated calls give the same path.
  fs::path dir() {
    fs::path d = home() / "wt";
    fs::create_directories(d);
    return d;
  }
  static std::vector<std::string> displays(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
      // A Lint command from Cargo.toml running cargo fmt becomes "Lint Cargo.toml cargo fmt --all
      // --check".
      out.push_back(std::string(check_kind_name(c.kind)) + " " + c.source + " " + c.display());
    }
    return out;
  }
};

TEST_F(DiscoverTest, NoBuildFilesGiveNoCommands) {
  EXPECT_TRUE(discover_commands(dir()).empty());
  EXPECT_TRUE(discover_commands(home() / "missing").empty());
}

TEST_F(DiscoverTest, CargoNpmAndPythonInOrder) {
  fs::path wt = dir();
  write_file(wt / "Cargo.toml", "[package]\n");
  // "test:unit" and "Test" are near misses: script names match whole and by case, so no npm test
  // command is expected below.
  write_file(wt / "package.json",
             R"({"scripts": {"build": "vite build", "lint": "eslint .", "test:unit": "x",
                 "Test": "y"}})");
  write_file(wt / "pyproject.toml", "");
  EXPECT_EQ(displays(discover_commands(wt)),
            (std::vector<std::string>{
                "Lint Cargo.toml cargo fmt --all --check",
                "Lint Cargo.toml cargo clippy --workspace --all-targets",
                "Test Cargo.toml cargo test --workspace",
                "Lint package.json npm run --silent lint",
                "Build package.json npm run --silent build",
                "Test pyproject.toml pytest -q",
            }));
}

TEST_F(DiscoverTest, AllNpmScriptsInTheirFixedOrder) {
  fs::path wt = dir();
  // The scripts are listed in neither the expected order nor alphabetically, so the result can't
  // pass by following the file or a sorted map.
  write_file(wt / "package.json",
             R"({"scripts": {"test": "t", "build": "b", "check": "c", "typecheck": "tc",
                 "lint": "l"}})");
  EXPECT_EQ(displays(discover_commands(wt)), (std::vector<std::string>{
                                                 "Lint package.json npm run --silent lint",
                                                 "Lint package.json npm run --silent typecheck",
                                                 "Lint package.json npm run --silent check",
                                                 "Test package.json npm run --silent test",
                                                 "Build package.json npm run --silent build",
                                             }));
}

TEST_F(DiscoverTest, PytestIniWithDotRuffToml) {
  fs::path wt = dir();
  write_file(wt / "pytest.ini", "");
  write_file(wt / ".ruff.toml", "");
  // The source is a fixed label, not the file found: .ruff.toml is reported as ruff.toml, and
  // pytest.ini as pyproject.toml.
  EXPECT_EQ(
      displays(discover_commands(wt)),
      (std::vector<std::string>{"Lint ruff.toml ruff check .", "Test pyproject.toml pytest -q"}));
}

TEST_F(DiscoverTest, RuffConfigAloneAndDirectoriesCountForNothing) {
  fs::path wt = dir();
  // A ruff configuration yields a command only beside a Python project file, and a directory of
  // that name is none.
  write_file(wt / "ruff.toml", "");
  fs::create_directories(wt / "Cargo.toml");
  fs::create_directories(wt / "pyproject.toml");
  EXPECT_TRUE(discover_commands(wt).empty());
}

TEST_F(DiscoverTest, SymbolicLinkToAFileCountsOnlyInsideTheWorktree) {
  fs::path wt = dir();
  write_file(wt / "manifests" / "real.toml", "");
  fs::create_symlink("manifests/real.toml", wt / "Cargo.toml");
  // The three are cargo fmt, clippy and test.
  EXPECT_EQ(discover_commands(wt).size(), 3u);

  fs::remove(wt / "Cargo.toml");
  write_file(home() / "real.toml", "");
  fs::create_symlink(home() / "real.toml", wt / "Cargo.toml");
  EXPECT_TRUE(discover_commands(wt).empty());
}

TEST_F(DiscoverTest, NpmScriptsKeepsOnlyStringValues) {
  fs::path wt = dir();
  struct Case {
    std::string json;
    // An empty map means a scripts object without usable entries; nullopt means no such object
    // could be read.
    std::optional<std::map<std::string, std::string>> scripts;
  };
  // Non-string values are dropped one by one, but a missing closing brace or a byte that is
  // invalid UTF-8 rejects the whole file.
  std::vector<Case> cases = {
      {R"({"scripts": {"test": null, "lint": "eslint .", "n": 1, "a": [], "o": {}}})",
       std::map<std::string, std::string>{{"lint", "eslint ."}}},
      {R"({"scripts": {}})", std::map<std::string, std::string>{}},
      {R"({"scripts": ["lint"]})", std::nullopt},
      {R"({"name": "x"})", std::nullopt},
      {R"(["scripts"])", std::nullopt},
      {R"({"scripts": {"lint": "x"})", std::nullopt},
      {"{\"scripts\": {\"lint\": \"\xff\"}}", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(wt / "package.json", c.json);
    EXPECT_EQ(npm_scripts(wt), c.scripts) << c.json;
  }
  fs::remove(wt / "package.json");
  EXPECT_EQ(npm_scripts(wt), std::nullopt);
  write_file(wt / "package.json", R"({"scripts": {"test": null, "lint": "x"}})");
  EXPECT_EQ(displays(discover_commands(wt)),
            (std::vector<std::string>{"Lint package.json npm run --silent lint"}));
}

TEST(CommandTest, DisplayJoinsWithSingleBlanksUnquoted) {
  EXPECT_EQ(
      Command::make(CheckKind::Test, {"npm", "run", "--silent", "test"}, "package.json").display(),
      "npm run --silent test");
  // The argument "echo hi" loses its boundary, so the shown text can't be split back into the same
  // arguments.
  EXPECT_EQ(Command::make(CheckKind::Lint, {"sh", "-c", "echo hi"}, "tolva.toml").display(),
            "sh -c echo hi");
  EXPECT_EQ(check_kind_name(CheckKind::Build), "Build");
}

}  // namespace
}  // namespace tolva_core::converge
