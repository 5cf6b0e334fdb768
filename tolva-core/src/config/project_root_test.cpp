/*
 * Checks the order in which get_project_root looks for its answer and how detect_project_root
 * climbs to a marker. Cases that set the override, the working directory or HOME run their body
 * through in_child, which forks, collects failure lines over a pipe and returns them; an empty
 * text means the case passed. Inside a child, check() stands in for gtest's macros, whose results
 * would stay in the child's memory. Cases that only call detect_project_root with absolute paths
 * change none of that state and run directly.
 */
#include "tolva-core/src/config/project_root.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/src/fd.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/config/config.hpp"

namespace tolva_core::config {
namespace {
namespace fs = std::filesystem;
using base::testing::write_file;

// It names no project_root, so a load succeeds and get_project_root still has to go on to
// detection.
constexpr const char* kAgentOnlyConfig =
    "[agent]\ncontinue_on_error = true\ninitial_tool_choice = \"auto\"\nemit_events = true\n";

// The override lives for the whole process and the working directory is process-wide too, so
// each case runs in a forked child. `body` notes what went wrong in `failures`; the parent gets
// that text back, or the reason the child died.
std::string in_child(const std::function<void(std::string& failures)>& body) {
  base::Pipe report;
  if (!base::make_pipe(report)) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // The child only writes, so it gives up its copy of the reading end.
    report.read.reset();
    std::string failures;
    // An exception must not leave this block, or the child would unwind into the test runner and
    // carry on as a second copy of it.
    try {
      body(failures);
    } catch (const std::exception& e) {
      failures += std::string("exception: ") + e.what() + "\n";
    }
    size_t done = 0;
    while (done < failures.size()) {
      // write may take only part of the text, so the loop continues from the first byte not yet
      // sent.
      ssize_t n = write(report.write.get(), failures.data() + done, failures.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit ends the child without unwinding or exit handlers, so the fixture's teardown does not
    // run a second time on folders the parent still uses.
    _exit(0);
  }
  // The parent has to close its own writing end first: read reports the end only when no writer is
  // left, so the loop below would otherwise never finish.
  report.write.reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  // The pipe is drained before waitpid. A child with more to report than the pipe holds would
  // block in write while the parent waited for it to exit.
  while ((n = read(report.read.get(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  report.read.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED is false when a signal killed the child, so a crash shows up as text even if nothing
  // was reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child did not exit cleanly\n";
  return out;
}

void check(std::string& failures, const fs::path& got, const fs::path& want, const char* what) {
  // Paths are compared element by element and not by the file they lead to, so a link and its
  // target differ here. That is what lets the cases tell a canonical result from one kept as
  // given.
  if (got != want)
    failures += fmt::format("{}: got {} want {}\n", what, got.string(), want.string());
}

void check(std::string& failures, bool ok, const char* what) {
  if (!ok) failures += fmt::format("{}\n", what);
}

class ProjectRootTest : public base::testing::HomeTest {
 protected:
  // A folder outside the home folder with no project marker above it (the temporary area's
  // own parents have none), holding a real git repository and a symbolic link to it.
  void SetUp() override {
    // Results come back canonical, so the expected paths must start from a canonical home; a link
    // in the temporary folder's path would make them differ.
    work_ = fs::canonical(home()) / "work";
    fs::create_directories(work_);
    repo_ = base::testing::make_git_repo(work_ / "repo");
    fs::create_symlink(repo_, work_ / "link");
  }

  fs::path work_, repo_;
};

TEST_F(ProjectRootTest, OverrideWinsOverEverythingAndIsKeptAsStored) {
  EXPECT_EQ(in_child([&](std::string& f) {
              fs::path gone = work_ / "gone";
              fs::create_directories(gone);
              set_project_root_env(gone);
              // The folder is removed after it was stored, so returning it shows that the override
              // is not checked against the disk again.
              fs::remove(gone);
              // The configuration and the working directory both point at repo_, so any source
              // consulted before the override would give a different answer.
              write_file(home() / ".tolva" / "config.toml",
                         "project_root = \"" + repo_.string() + "\"\n");
              fs::current_path(repo_);
              check(f, get_project_root(), gone, "override");
              check(f, get_project_root(work_ / "link"), gone, "explicit path ignored");
              check(f, !set_project_root_env_if_unset(repo_), "set once refuses when set");
              check(f, get_project_root(), gone, "override kept");
              // Unlike the call that sets only once, this one replaces an existing override.
              set_project_root_env(work_ / "link");
              check(f, get_project_root(), repo_, "replaced, made canonical");
            }),
            "");
}

TEST_F(ProjectRootTest, SetOnceStoresTheCanonicalPathOnlyTheFirstTime) {
  EXPECT_EQ(in_child([&](std::string& f) {
              check(f, set_project_root_env_if_unset(work_ / "link"), "first call sets");
              check(f, get_project_root(), repo_, "canonical through the link");
              check(f, !set_project_root_env_if_unset(work_), "second call refused");
              check(f, get_project_root(), repo_, "first path kept");
            }),
            "");
}

TEST_F(ProjectRootTest, PathThatDoesNotExistIsStoredAsGiven) {
  EXPECT_EQ(in_child([&](std::string& f) {
              // Nothing exists at this path, so making it canonical fails and the ".." stays in
              // the stored text.
              set_project_root_env("/no/such/place/../x");
              check(f, get_project_root(), "/no/such/place/../x", "stored as given");
            }),
            "");
}

TEST_F(ProjectRootTest, ExplicitPathIsMadeCanonical) {
  EXPECT_EQ(in_child([&](std::string& f) {
              check(f, get_project_root(work_ / "link"), repo_, "through the link");
              check(f, get_project_root("/no/such/dir"), "/no/such/dir", "as given");
            }),
            "");
}

TEST_F(ProjectRootTest, ConfiguredRootWinsOverDetection) {
  EXPECT_EQ(in_child([&](std::string& f) {
              fs::path project = work_ / "other";
              fs::create_directories(project / "src");
              // The go.mod makes `project` what detection would answer from src, so getting repo_
              // proves the stored root came first.
              write_file(project / "go.mod", "module x\n");
              fs::current_path(project / "src");
              write_file(home() / ".tolva" / "config.toml",
                         "project_root = \"" + (work_ / "link").string() + "\"\n");
              check(f, get_project_root(), repo_, "stored root, canonical");
              write_file(home() / ".tolva" / "config.toml",
                         "project_root = \"" + (work_ / "deleted").string() + "\"\n");
              // A stored root that no longer exists is returned as written; it does not fall back
              // to detection.
              check(f, get_project_root(), work_ / "deleted", "stored root that is gone");
            }),
            "");
}

TEST_F(ProjectRootTest, ProjectLocalConfigurationIsReadWhenPresent) {
  EXPECT_EQ(in_child([&](std::string& f) {
              // The possible sources give three different answers: work_ from this file,
              // /global/choice from the global one, and repo_ from detection.
              write_file(repo_ / ".tolva" / "config.toml",
                         "project_root = \"" + work_.string() + "\"\n");
              write_file(home() / ".tolva" / "config.toml", "project_root = \"/global/choice\"\n");
              fs::create_directories(repo_ / "sub");
              fs::current_path(repo_ / "sub");
              check(f, get_project_root(), work_, "project-local file used");
            }),
            "");
}

TEST_F(ProjectRootTest, InvalidConfigurationFallsBackToDetection) {
  EXPECT_EQ(in_child([&](std::string& f) {
              fs::create_directories(repo_ / "a" / "b");
              write_file(home() / ".tolva" / "config.toml", "project_root = = 1\n");
              fs::current_path(repo_ / "a" / "b");
              check(f, get_project_root(), repo_, "global invalid");
              // This [agent] table lacks continue_on_error and so does not load. It is now the
              // default file for this folder, and its failure leads to detection, which finds
              // repo_.
              write_file(repo_ / ".tolva" / "config.toml", "[agent]\nmax_iterations = 1\n");
              check(f, get_project_root(), repo_, "project-local invalid");
            }),
            "");
}

TEST_F(ProjectRootTest, NoMarkerAnywhereGivesTheWorkingFolder) {
  EXPECT_EQ(in_child([&](std::string& f) {
              fs::path plain = work_ / "plain" / "deeper";
              fs::create_directories(plain);
              fs::current_path(plain);
              // No configuration names a root and the climb ends at the file system's root without
              // a marker, which leaves the working folder.
              check(f, get_project_root(), plain, "working folder itself");
            }),
            "");
}

// The application's own ~/.tolva (sessions, worktrees, config.toml) does not make the home
// folder a project, while a project's .tolva folder still marks it.
TEST_F(ProjectRootTest, HomeFolderIsNotAProjectBecauseOfItsOwnTolvaFolder) {
  EXPECT_EQ(in_child([&](std::string& f) {
              write_file(home() / ".tolva" / "config.toml", kAgentOnlyConfig);
              fs::create_directories(home() / ".tolva" / "sessions");
              fs::path folder = fs::canonical(home()) / "notes" / "today";
              fs::create_directories(folder);
              fs::current_path(folder);
              check(f, detect_project_root(folder) == std::nullopt, "no project above");
              check(f, get_project_root(), folder, "working folder, not the home folder");

              // This .tolva is not the application's own folder, so it counts as a marker. It
              // holds no config.toml, so the global file is still the one loaded.
              fs::create_directories(home() / "notes" / ".tolva");
              check(f, get_project_root(), fs::canonical(home()) / "notes", "a project's .tolva");
            }),
            "");
}

TEST_F(ProjectRootTest, HomeFolderReachedThroughALinkIsStillRecognised) {
  EXPECT_EQ(in_child([&](std::string& f) {
              fs::create_directories(home() / ".tolva");
              fs::path real_home = fs::canonical(home());
              fs::path linked = work_ / "home-link";
              fs::create_symlink(real_home, linked);
              // HOME now names the folder through the link, while the climb meets
              // real_home/.tolva. The two match only once both are canonical. The change stays in
              // the child.
              setenv("HOME", linked.c_str(), 1);
              fs::create_directories(real_home / "docs");
              check(f, detect_project_root(real_home / "docs") == std::nullopt, "via canonical");
            }),
            "");
}

TEST_F(ProjectRootTest, EachMarkerAloneMarksItsFolder) {
  for (const char* marker : {".git", "package.json", "Cargo.toml", "pyproject.toml", "go.mod",
                             "pom.xml", "build.gradle", ".tolva"}) {
    // The "p" in front keeps the folder's own name from being a marker in work_: "p.git" is not
    // ".git".
    fs::path project = work_ / (std::string("p") + marker);
    fs::create_directories(project / "x" / "y");
    // .tolva is made as a folder and the others as empty files, .git included; a marker counts
    // whatever kind of entry it is.
    if (std::string(marker) == ".tolva") {
      fs::create_directories(project / marker);
    } else {
      write_file(project / marker, "");
    }
    EXPECT_EQ(detect_project_root(project / "x" / "y"), project) << marker;
  }
}

TEST_F(ProjectRootTest, NearestFolderWithAnyMarkerWins) {
  fs::path web = repo_ / "web";
  write_file(web / "package.json", "{}");
  fs::create_directories(web / "src");
  // repo_ above has its own .git, but the climb tests every marker in one folder before it moves
  // up, so web is found first.
  EXPECT_EQ(detect_project_root(web / "src"), web);
  EXPECT_EQ(detect_project_root(repo_ / "README.md"), repo_) << "a file starts at its folder";
  EXPECT_EQ(detect_project_root(web / "package.json"), web);
  EXPECT_EQ(detect_project_root(work_ / "link" / "web" / "src"), web) << "canonical";
}

TEST_F(ProjectRootTest, GitFileCountsAndDanglingLinkDoesNot) {
  fs::path wt = work_ / "worktree";
  write_file(wt / ".git", "gitdir: /somewhere/else\n");
  EXPECT_EQ(detect_project_root(wt), wt);

  fs::path dangling = work_ / "dangling";
  fs::create_directories(dangling);
  // The existence test follows links, so a link whose target is missing counts as no entry at all.
  fs::create_symlink(work_ / "missing", dangling / "package.json");
  EXPECT_EQ(detect_project_root(dangling), std::nullopt);
  // A start that does not exist is no error: it is taken as a folder without markers, and the
  // climb goes on from its parent.
  EXPECT_EQ(detect_project_root(work_ / "plain-missing-folder"), std::nullopt);
}

}  // namespace
}  // namespace tolva_core::config
