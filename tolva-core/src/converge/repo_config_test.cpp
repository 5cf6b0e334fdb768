/*
 * Checks tolva.toml handling end to end: each test writes a file into a scratch repository under
 * the fixture's home, loads it, and compares the resulting commands or the exact error text.
 * Together they cover absent and empty configurations, command order and word splitting, rejected
 * shapes, syntax errors and read failures.
 */
#include "tolva-core/src/converge/repo_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::write_file;

class RepoConfigTest : public base::testing::HomeTest {
 protected:
  // May be called repeatedly in a test: create_directories accepts a directory that already
  // exists.
  fs::path repo() {
    fs::path d = home() / "repo";
    fs::create_directories(d);
    return d;
  }
  // The error text of loading a tolva.toml with this content, or "" when it loads.
  std::string load_error(std::string_view text) {
    write_file(repo() / "tolva.toml", text);
    try {
      RepoConfig::load(repo());
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(RepoConfigTest, MissingFileGivesNothing) {
  EXPECT_EQ(RepoConfig::load(repo()), std::nullopt);
  EXPECT_EQ(verify_commands_for(repo()), std::nullopt);
}

TEST_F(RepoConfigTest, NoCommandsGiveNothing) {
  // Three ways to have no command: an empty file, an empty table, and lists that are empty or hold
  // only blank lines. The doubled backslash leaves a TOML escape, which the parser turns into a
  // real tab.
  for (std::string_view text :
       {"", "[verify]\n", "[verify]\nlint = []\ntest = [\"\", \"  \\t \"]\nbuild = []\n"}) {
    write_file(repo() / "tolva.toml", text);
    EXPECT_EQ(verify_commands_for(repo()), std::nullopt) << text;
  }
}

TEST_F(RepoConfigTest, CommandsGoLintTestBuildWhateverTheKeyOrder) {
  // The keys stand in reverse of the expected order. The quotes in the pytest line are ordinary
  // characters, so 'a b' becomes the two arguments 'a and b'.
  write_file(repo() / "tolva.toml",
             "[verify]\n"
             "build = [\"make all\"]\n"
             "test = [\"cargo   test \\t --workspace\", \"pytest -k 'a b'\"]\n"
             "lint = [\"ruff check .\"]\n");
  auto commands = verify_commands_for(repo());
  // Stops the test here on nullopt, since the comparison below dereferences the result.
  ASSERT_TRUE(commands);
  std::vector<Command> expected = {
      Command::make(CheckKind::Lint, {"ruff", "check", "."}, "tolva.toml"),
      Command::make(CheckKind::Test, {"cargo", "test", "--workspace"}, "tolva.toml"),
      Command::make(CheckKind::Test, {"pytest", "-k", "'a", "b'"}, "tolva.toml"),
      Command::make(CheckKind::Build, {"make", "all"}, "tolva.toml"),
  };
  EXPECT_EQ(*commands, expected);
}

TEST_F(RepoConfigTest, ShapeErrorsRejectTheWholeFile) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A wrong type is reported where the value starts, an unknown key where the key starts: in `test
  // = ["ok", 7]` the 7 is at column 15, and `other` is at column 2, after its bracket. The third
  // case also has [aaa], which sorts before `other` but comes later in the file.
  const Case cases[] = {
      {"[verify]\nlint = \"cargo clippy\"\n",
       "tolva.toml is not valid: invalid type: string \"cargo clippy\", expected a sequence at "
       "line 2 column 8"},
      {"[verify]\ntets = [\"x\"]\n",
       "tolva.toml is not valid: unknown field `tets`, expected one of `lint`, `test`, `build` "
       "at line 2 column 1"},
      {"[verify]\nlint = [\"a\"]\n[other]\nx = 1\n[aaa]\n",
       "tolva.toml is not valid: unknown field `other`, expected `verify` at line 3 column 2"},
      {"verify = 3\n",
       "tolva.toml is not valid: invalid type: integer `3`, expected struct VerifySection at line "
       "1 column 10"},
      {"[verify]\ntest = [\"ok\", 7]\n",
       "tolva.toml is not valid: invalid type: integer `7`, expected a string at line 2 column "
       "15"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
}

TEST_F(RepoConfigTest, SyntaxErrorNamesLineAndColumn) {
  // The array is never closed. Only the prefix and the position words are compared, because the
  // description between them is toml++'s own wording.
  std::string error = load_error("[verify]\nlint = [\"a\"\n");
  EXPECT_TRUE(error.starts_with("tolva.toml is not valid: ")) << error;
  EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  EXPECT_NE(error.find(" column "), std::string::npos) << error;
}

TEST_F(RepoConfigTest, ReadErrorsNameTheBareFile) {
  // The byte 0xff can't occur in UTF-8. The rest is well-formed TOML, so the error has to come
  // from the encoding check before parsing.
  write_file(repo() / "tolva.toml", "[verify]\nlint = [\"\xff\"]\n");
  try {
    RepoConfig::load(repo());
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "tolva.toml could not be read: stream did not contain valid UTF-8");
  }
  // The file has to go first, as a directory can't be created over it.
  fs::remove(repo() / "tolva.toml");
  fs::create_directories(repo() / "tolva.toml");
  try {
    // Goes through verify_commands_for to show that load's error reaches its caller instead of
    // turning into nullopt.
    verify_commands_for(repo());
    FAIL() << "a directory was read";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "tolva.toml could not be read: Is a directory (os error 21)");
  }
}

}  // namespace
}  // namespace tolva_core::converge
