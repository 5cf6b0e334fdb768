/*
 * Pins down the names and paths that worktree folders, branches, adoption markers and the build
 * cache get, since a changed result would leave folders already on disk unfound. The first tests
 * call pure text functions and need no disk. The LayoutTest ones work below home(), where
 * tolva_home() must point, and build a WorktreeManager from a repository folder to check the paths
 * it derives. Markers are written as plain files and then read back through the manager or through
 * adopted_worktrees().
 */
#include "tolva-core/src/worktree/layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/ids.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/worktree/manager.hpp"

namespace tolva_core::worktree {
namespace {

namespace fs = std::filesystem;
using base::testing::make_git_repo;
using base::testing::write_file;

TEST(Sanitize, MapsIdsToSafeComponents) {
  struct Case {
    std::string id;
    std::string safe;
  };
  // Take "--a b--": mapping gives "--a-b--", trimming gives "a-b", and as that differs from the
  // id, its seven original bytes follow in hex after ".x". The empty id has no bytes to spell, so
  // it ends at ".x". The last two ids exceed 32 bytes and take the ".h" form; the longer also has
  // its 70 letters cut to 64.
  const Case cases[] = {
      {"", "session.x"},
      {"---", "session.x2d2d2d"},
      {"--a b--", "a-b.x2d2d6120622d2d"},
      {"\xc3\xa9x", "x.xc3a978"},  // a non-ASCII letter, then an ASCII one
      {"a/b", "a-b.x612f62"},
      {"___", "___"},
      {"_a_", "_a_"},
      {"a.b", "a-b.x612e62"},
      {"3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f", "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f"},
      {"AbC-09", "AbC-09"},
      {"session", "session"},
      {"=", "session.x3d"},
      {"D", "D"},
      {"-D", "D.x2d44"},
      {"a\xff"
       "b",
       "a-b.x61ff62"},  // an invalid byte is one character
      {std::string(40, '=') + "z", "z.h" + base::sha256_hex(std::string(40, '=') + "z")},
      {std::string(70, '-') + std::string(70, 'a') + "=",
       std::string(64, 'a') + ".h" +
           base::sha256_hex(std::string(70, '-') + std::string(70, 'a') + "=")},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.id), c.safe) << base::debug_quote(c.id);
}

TEST(Sanitize, GivesNoTwoIdsOneName) {
  // Mapping and trimming alone would make "-D", "D" and "D-" one name, and likewise "a b", "a-b",
  // "a.b" and "a?b"; "=" would meet "session", and "--help" would meet "help". Only the suffix
  // keeps them apart.
  const std::vector<std::string> ids = {"-D",   "D",   "D-",  "=",   "session", "--help",
                                        "help", "a b", "a-b", "a.b", "a_b",     "a?b"};
  std::set<std::string> names;
  for (const auto& id : ids) names.insert(sanitize(id));
  EXPECT_EQ(names.size(), ids.size());
}

// Only the text is hashed, so these folders need not exist, and a trailing slash is enough to
// change the result.
TEST(RepoHash, HashesThePathTextAsGiven) {
  EXPECT_EQ(repo_hash("/home/user/project"), "9dad1e4e08b0");
  EXPECT_EQ(repo_hash("/home/user/project/"), "e840a953dfd9");
  EXPECT_EQ(repo_hash("/tmp/a\xff"
                      "b"),
            "87ced7eced83");  // invalid UTF-8 hashed as U+FFFD
}

class LayoutTest : public base::testing::HomeTest {};

TEST_F(LayoutTest, FoldersLiveUnderTheHomeFolder) {
  EXPECT_EQ(tolva_home(), home() / ".tolva");
  EXPECT_EQ(worktrees_root(), home() / ".tolva" / "worktrees");
  EXPECT_EQ(build_cache_dir("/home/user/project"),
            home() / ".tolva" / "build-cache" / "9dad1e4e08b0");
  // The build cache hashes the path as its caller spells it.
  EXPECT_EQ(build_cache_dir("/home/user/project/"),
            home() / ".tolva" / "build-cache" / "e840a953dfd9");
}

TEST_F(LayoutTest, WorktreesFolderIsNamedAfterTheRepository) {
  struct Case {
    std::string folder;
    std::string name;
  };
  // The "-" ending each name is the separator before the six hash digits. Unlike sanitize, this
  // mapping keeps letters of any script, so the accented one survives.
  const Case cases[] = {
      {"my.repo", "my-repo-"},
      {"caf\xc3\xa9_2", "caf\xc3\xa9_2-"},
      {"a b+c", "a-b-c-"},
  };
  for (const auto& c : cases) {
    fs::path repo = home() / "src" / c.folder;
    fs::create_directories(repo);
    WorktreeManager manager(repo);
    EXPECT_EQ(manager.repo_root(), fs::canonical(repo));
    EXPECT_EQ(manager.worktrees_dir(),
              worktrees_root() / (c.name + repo_hash(fs::canonical(repo)).substr(0, 6)));
  }
  // "/" has no last name, so "repo" stands in for it.
  WorktreeManager root("/");
  EXPECT_EQ(root.worktrees_dir(), worktrees_root() / "repo-8a5eda");
}

TEST_F(LayoutTest, OlderLayoutIsUsedOnlyWhileItHoldsEntriesAndTheNewOneIsAbsent) {
  fs::path repo = home() / "app";
  fs::create_directories(repo);
  std::string hash = repo_hash(fs::canonical(repo));
  fs::path older = worktrees_root() / hash;
  fs::path newer = worktrees_root() / ("app-" + hash.substr(0, 6));

  fs::create_directories(older);
  // The folder is chosen once, in the constructor, so each step needs a new manager to see what
  // changed on disk.
  EXPECT_EQ(WorktreeManager(repo).worktrees_dir(), newer) << "an empty older folder";

  fs::create_directories(older / "some-session");
  EXPECT_EQ(WorktreeManager(repo).worktrees_dir(), older);

  // The older folder still holds its entry here, so this shows that the newer one wins when both
  // exist.
  write_file(newer, "");  // an entry of any kind counts
  EXPECT_EQ(WorktreeManager(repo).worktrees_dir(), newer);
}

TEST_F(LayoutTest, ManagerMapsSessionIdsToNamesAndPaths) {
  fs::path repo = home() / "app";
  fs::create_directories(repo);
  WorktreeManager manager(repo);
  const std::string id = "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f";
  EXPECT_EQ(manager.branch_for(id), "tolva/session-" + id);
  EXPECT_EQ(manager.branch_for("a b"), "tolva/session-a-b.x612062");
  EXPECT_EQ(manager.owned_path(id), manager.worktrees_dir() / id);
  EXPECT_EQ(manager.adoption_marker(id), manager.worktrees_dir() / (id + ".adopted"));
  EXPECT_FALSE(manager.is_adopted(id));
  EXPECT_EQ(manager.path_for(id), manager.owned_path(id));
  EXPECT_FALSE(manager.exists(id));
  EXPECT_FALSE(fs::exists(manager.worktrees_dir())) << "nothing is created";
}

TEST_F(LayoutTest, IdsThatAreNotSessionIdsNameNothing) {
  fs::path repo = home() / "app";
  fs::create_directories(repo);
  WorktreeManager manager(repo);
  // The explicit length 3 keeps the NUL byte and the "b" after it; without it the string would end
  // at "a".
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(base::debug_quote(id));
    EXPECT_FALSE(manager.exists(id));
    EXPECT_FALSE(manager.is_adopted(id));
    EXPECT_FALSE(manager.adopted_path(id));
    // The unary plus turns each lambda into a plain function pointer, giving the list the single
    // type that `auto` needs.
    for (auto call : {+[](const WorktreeManager&m, const std::string&s) { m.branch_for(s); },
                      +[](const WorktreeManager&m, const std::string&s) { m.owned_path(s); },
                      +[](const WorktreeManager&m, const std::string&s) { m.path_for(s); },
                      +[](const WorktreeManager&m, const std::string&s) { m.ensure(s); },
                      +[](const WorktreeManager&m, const std::string&s) { m.branch(s); },
                      +[](const WorktreeManager&m, const std::string&s) { m.changed_files(s); }}) {
      try {
        call(manager, id);
        ADD_FAILURE() << "no error";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.full(), "Session not found: " + id);
      }
    }
  }
  // Even ensure, which creates the worktrees folder, must refuse the id before it does so.
  EXPECT_FALSE(fs::exists(worktrees_root()));
}

TEST_F(LayoutTest, AdoptionMarkerNamesAFolderHoldingGit) {
  fs::path repo = home() / "app";
  fs::create_directories(repo);
  fs::path adopted = make_git_repo(home() / "elsewhere");
  fs::path bare = home() / "no-git";
  fs::create_directories(bare);
  WorktreeManager manager(repo);

  write_file(manager.adoption_marker("s1"), "  " + adopted.string() + "\n");
  EXPECT_TRUE(manager.is_adopted("s1"));
  EXPECT_EQ(manager.adopted_path("s1"), adopted);
  EXPECT_EQ(manager.path_for("s1"), adopted);
  EXPECT_TRUE(manager.exists("s1"));

  // The folder exists but has no `.git`, so the marker is ignored and path_for falls back to the
  // owned path.
  write_file(manager.adoption_marker("s2"), bare.string());
  EXPECT_FALSE(manager.is_adopted("s2"));
  EXPECT_EQ(manager.path_for("s2"), manager.owned_path("s2"));

  // An empty or relative marker is never resolved against our working folder.
  fs::path cwd = fs::current_path();
  // With home() as the working folder and a `.git` in it, both markers would pass holds_git if
  // resolved from here, so only the absolute-path check can reject them.
  fs::current_path(home());
  write_file(home() / ".git", "");
  write_file(manager.adoption_marker("s3"), "\n");
  write_file(manager.adoption_marker("s4"), ".");
  EXPECT_FALSE(manager.is_adopted("s3"));
  EXPECT_FALSE(manager.is_adopted("s4"));
  // The working folder belongs to the whole process, so it is put back for later tests. The checks
  // above are EXPECTs, which do not return early and skip this.
  fs::current_path(cwd);
}

TEST_F(LayoutTest, AdoptedWorktreesListsEveryMarkerWhoseFolderHoldsGit) {
  fs::path one = make_git_repo(home() / "one");
  fs::path two = make_git_repo(home() / "two");
  fs::path gone = home() / "gone";
  write_file(worktrees_root() / "app-111111" / "s1.adopted", one.string() + "\n");
  write_file(worktrees_root() / "lib-222222" / "s2.adopted", two.string());
  write_file(worktrees_root() / "lib-222222" / "s3.adopted", gone.string());
  write_file(worktrees_root() / "lib-222222" / "s4.txt", one.string());
  write_file(worktrees_root() / "top.adopted", one.string());  // not inside a repository folder
  // The name matches, but a folder has no marker text to read, so it must be skipped without
  // ending the listing.
  fs::create_directories(worktrees_root() / "lib-222222" / "dir.adopted");
  // Folders are read in no fixed order; the comparison relies on the result being sorted.
  EXPECT_EQ(adopted_worktrees(), (std::vector<fs::path>{one, two}));
}

TEST_F(LayoutTest, AdoptedWorktreesWithoutAnyFolderIsEmpty) {
  // Opening the missing root sets an error code instead of throwing, so the loop never starts.
  EXPECT_TRUE(adopted_worktrees().empty());
}

}  // namespace
}  // namespace tolva_core::worktree
