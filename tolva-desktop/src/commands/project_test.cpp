// The project commands through the dispatcher, with real folders in a temporary HOME. Every case
// that switches the project runs in a child (see in_child): the choice is process-wide.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/record.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::error;
using testing::ok;
using tolva_core::config::Config;

// Commands answer in JSON, so a folder is expected as a JSON string, with quotes around it and
// special characters escaped.
std::string quoted(const fs::path& p) { return base::json::to_compact(p.string()); }

// The path goes through the JSON encoder rather than being pasted in, so a quote, a backslash or
// the NUL byte of one case below arrives as part of the value instead of breaking the object.
std::string path_args(const std::string& path) {
  return R"({"path":)" + base::json::to_compact(path) + "}";
}

// Keeps the order it is given, so a comparison with this text checks which project comes first as
// well as which ones are there.
std::string list(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  return base::json::to_compact(texts);
}

// Gives each case a temporary home with two empty folders, a and b, to switch between. The
// configuration file is not created here; a case that needs one writes it first.
class ProjectCommandsTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    // set_project_root answers with the canonical path. If the temporary home is itself reached
    // through a link, paths built on home() would not match the answers, so the folders are built
    // on the resolved one.
    root_ = fs::canonical(home());
    a_ = root_ / "a";
    b_ = root_ / "b";
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  // Built on home() as it is spelled, not on root_: the warnings and errors quote the path of this
  // file and are compared with it letter by letter.
  fs::path config_file() const { return home() / ".tolva" / "config.toml"; }

  fs::path root_, a_, b_;
};

TEST_F(ProjectCommandsTest, CommandsRunWhereThePageExpects) {
  const auto& table = commands::command_table();
  for (const char* name : {"set_project_root", "known_projects"}) {
    // Has to stop the case on failure, because the next line dereferences the same lookup.
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->mode, ipc::Mode::Async) << name;
  }
  for (const char* name : {"get_current_project", "get_project_hints", "home_dir"}) {
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->mode, ipc::Mode::Sync) << name;
  }
}

// The command checks the path before it sets the process-wide root or touches the configuration,
// so a refusal must leave both as they were.
TEST_F(ProjectCommandsTest, RefusesWhatIsNoFolderAndChangesNothing) {
  base::testing::write_file(root_ / "file.txt", "x");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  testing::in_child([&] {
    testing::CommandHarness harness;
    testing::Answer before = harness.call("get_current_project");
    struct Case {
      std::string path, want;
    };
    // `want` is only the start of the message; the path follows exactly as it was sent. stat
    // follows links, so the dangling link fails like the missing folder. The empty path fails too,
    // and nothing follows the colon and space.
    for (const Case& c : {
             Case{(root_ / "file.txt").string(), "Path is not a directory: "},
             Case{(root_ / "missing").string(), "Path does not exist: "},
             Case{(root_ / "dangling").string(), "Path does not exist: "},
             Case{"", "Path does not exist: "},
         }) {
      EXPECT_EQ(harness.call("set_project_root", path_args(c.path)), error(c.want + c.path))
          << c.path;
    }
    // The part before the NUL names a real folder. Were the path cut there, as the system call
    // would cut it, the switch to a would succeed; instead the whole name is refused and the NUL
    // is shown as a backslash and a zero.
    EXPECT_EQ(harness.call("set_project_root", path_args(a_.string() + std::string(1, '\0') + "x")),
              error("Path does not exist: " + a_.string() + "\\0x"));
    EXPECT_EQ(harness.call("get_current_project"), before);
    // Saving comes last in the command, so a refused path does not even create the file.
    EXPECT_FALSE(fs::exists(config_file()));
    // A missing argument is turned down with the names of the argument and the command, not taken
    // as an empty path.
    EXPECT_EQ(harness.call("set_project_root", "{}"),
              error("invalid argument `path` of command `set_project_root`: missing required key"));
  });
}

// The path is made canonical before it is stored, so every spelling ends up as one entry. After a,
// b and "a/" the list is a, b; the link to a changes nothing, and "b/.//" turns it into b, a.
TEST_F(ProjectCommandsTest, SameFolderIsRememberedOnceAtTheFront) {
  fs::create_symlink(a_, root_ / "link-a");
  testing::in_child([&] {
    testing::CommandHarness harness;
    ASSERT_TRUE(harness.call("initialize").ok);
    EXPECT_EQ(harness.call("set_project_root", path_args(a_.string())), ok(quoted(a_)));
    EXPECT_EQ(harness.call("set_project_root", path_args(b_.string())), ok(quoted(b_)));
    EXPECT_EQ(harness.call("set_project_root", path_args(a_.string() + "/")), ok(quoted(a_)));
    EXPECT_EQ(harness.call("known_projects"), ok(list({a_, b_})));
    // Through a link, and with "." and doubled separators: still the canonical folder, once.
    EXPECT_EQ(harness.call("set_project_root", path_args((root_ / "link-a").string())),
              ok(quoted(a_)));
    EXPECT_EQ(harness.call("set_project_root", path_args(b_.string() + "/.//")), ok(quoted(b_)));
    EXPECT_EQ(harness.call("known_projects"), ok(list({b_, a_})));
    EXPECT_EQ(harness.call("get_current_project"), ok(quoted(b_)));

    // The switch has to reach both places: the file, read back here, and the configuration in
    // memory, compared below.
    Config stored = Config::load(config_file());
    EXPECT_EQ(stored.project_root, b_);
    EXPECT_EQ(stored.known_projects, (std::vector<fs::path>{b_, a_}));
    // Taken only after the last command: set_project_root locks the same mutex, so a switch called
    // while this is held would not finish.
    std::lock_guard lock(harness.state.config->mu);
    EXPECT_EQ(harness.state.config->value.known_projects, stored.known_projects);
  });
}

// Entries are compared by their parts, so the stored "a/" is found and replaced by the canonical a
// at the front. Entries for other folders are not rewritten: "b/" keeps its separator, and as
// paths "b" and "b/" are not equal, so the expectation would notice.
TEST_F(ProjectCommandsTest, StoredEntryWithATrailingSeparatorIsTheSameFolder) {
  Config c;
  c.known_projects = {b_.string() + "/", a_.string() + "/"};
  c.save(config_file());
  testing::in_child([&] {
    testing::CommandHarness harness;
    ASSERT_TRUE(harness.call("initialize").ok);
    EXPECT_EQ(harness.call("set_project_root", path_args(a_.string())), ok(quoted(a_)));
    EXPECT_EQ(Config::load(config_file()).known_projects,
              (std::vector<fs::path>{a_, b_.string() + "/"}));
  });
}

TEST_F(ProjectCommandsTest, KnownProjectsLeaveOutFoldersThatAreGone) {
  fs::path c = root_ / "c";
  fs::create_directories(c);
  base::testing::write_file(root_ / "now-a-file", "");
  Config stored;
  // Of the five entries, one was never created and one is a plain file. The answer keeps the other
  // three in their stored order.
  stored.known_projects = {c, root_ / "never", root_ / "now-a-file", b_, a_};
  stored.save(config_file());
  // The listing does not change the process-wide project, so it can run without a child; the
  // switch further down cannot.
  testing::CommandHarness harness;
  EXPECT_EQ(harness.call("known_projects"), ok(list({c, b_, a_})));
  fs::remove(c);
  EXPECT_EQ(harness.call("known_projects"), ok(list({b_, a_})));
  // Only the answer leaves them out.
  EXPECT_EQ(Config::load(config_file()).known_projects, stored.known_projects);

  // Choosing a folder that came back moves it to the front.
  fs::create_directories(c);
  testing::in_child([&] {
    testing::CommandHarness child;
    ASSERT_TRUE(child.call("initialize").ok);
    EXPECT_EQ(child.call("set_project_root", path_args(c.string())), ok(quoted(c)));
    EXPECT_EQ(child.call("known_projects"), ok(list({c, b_, a_})));
  });
}

// Without a file the configuration counts as empty, so the answer is an empty list even after a
// project has been put in memory.
TEST_F(ProjectCommandsTest, KnownProjectsReadTheFileNotMemory) {
  testing::CommandHarness harness;
  EXPECT_EQ(harness.call("known_projects"), ok("[]"));
  {
    // In a block of its own, so that the lock is released before the next command.
    std::lock_guard lock(harness.state.config->mu);
    harness.state.config->value.known_projects = {a_};
  }
  EXPECT_EQ(harness.call("known_projects"), ok("[]"));
  // Valid TOML with a number where a list belongs. The command fails rather than answering with an
  // empty list; the parser's own detail follows the last colon, so only the start is compared.
  base::testing::write_file(config_file(), "known_projects = 3\n");
  testing::Answer a = harness.call("known_projects");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(
      a.text.starts_with("Failed to parse config file: " + base::debug_quote(config_file()) + ": "))
      << a.text;
}

// The switch edits what the file holds: the agent commands, which it has no part in, come through
// unchanged, and the older project b moves behind a.
TEST_F(ProjectCommandsTest, SwitchKeepsTheSettingsAlreadyInTheFile) {
  Config stored;
  stored.agent_commands = {{"*", "codex"}};
  stored.known_projects = {b_};
  stored.save(config_file());
  testing::in_child([&] {
    // Before the page's initialize: the file is read first, not replaced by defaults.
    testing::CommandHarness harness;
    EXPECT_EQ(harness.call("set_project_root", path_args(a_.string())), ok(quoted(a_)));
    Config now = Config::load(config_file());
    EXPECT_EQ(now.agent_commands, stored.agent_commands);
    EXPECT_EQ(now.known_projects, (std::vector<fs::path>{a_, b_}));
    EXPECT_EQ(now.project_root, a_);
  });
}

// The list is never closed, so the file cannot be parsed. The command still answers with the new
// folder and only warns.
TEST_F(ProjectCommandsTest, SwitchThatCannotBeSavedStillSwitches) {
  const std::string text = "known_projects = [\n";
  base::testing::write_file(config_file(), text);
  testing::in_child([&] {
    testing::CommandHarness harness;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(harness.call("set_project_root", path_args(a_.string())), ok(quoted(a_)));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The warning ends after the file name because only the outermost message is printed; the
    // known_projects error above goes on with the parser's detail.
    EXPECT_EQ(err, "⚠️ Failed to persist project root: Failed to parse config file: " +
                       base::debug_quote(config_file()) + "\n");
    // A file that could not be understood is left byte for byte, not replaced by a fresh one.
    EXPECT_EQ(base::testing::read_file(config_file()), text);
    EXPECT_EQ(harness.call("get_current_project"), ok(quoted(a_)));
    std::lock_guard lock(harness.state.config->mu);
    EXPECT_EQ(harness.state.config->value.project_root, a_);
    // Nothing could be taken from the file, so memory holds just the folder chosen now.
    EXPECT_EQ(harness.state.config->value.known_projects, std::vector<fs::path>{a_});
  });

  // A loaded configuration whose file turned into a folder: the same warning, the same switch.
  fs::remove(config_file());
  testing::in_child([&] {
    testing::CommandHarness harness;
    ASSERT_TRUE(harness.call("initialize").ok);
    // Made after initialize, so that the first failure comes with the switch. Opening a folder as
    // the file fails on reading, hence "read" here where the case above says "parse".
    fs::create_directories(config_file());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(harness.call("set_project_root", path_args(b_.string())), ok(quoted(b_)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "⚠️ Failed to persist project root: Failed to read config file: " +
                  base::debug_quote(config_file()) + "\n");
  });
}

TEST_F(ProjectCommandsTest, HintsAboutTheCurrentProject) {
  struct Case {
    std::vector<std::string> files, folders;
    const char* want;
  };
  // In the third case src is a file and does not count as a source folder. In the fourth,
  // "readme.txt" in small letters is not among the accepted names and README is a folder, so
  // neither counts as a readme.
  for (const Case& c : {
           Case{{}, {}, R"({"has_readme":false,"has_src":false})"},
           Case{{"readme.md"}, {}, R"({"has_readme":true,"has_src":false})"},
           Case{{"README.rst", "src"}, {}, R"({"has_readme":true,"has_src":false})"},
           Case{{"readme.txt"}, {"src", "README"}, R"({"has_readme":false,"has_src":true})"},
       }) {
    fs::path project = root_ / "hints";
    // The cases share one folder; what the previous one left would show up in the next one's
    // hints.
    fs::remove_all(project);
    fs::create_directories(project);
    for (const auto& f : c.files) base::testing::write_file(project / f, "x");
    for (const auto& d : c.folders) fs::create_directories(project / d);
    testing::in_child([&] {
      testing::CommandHarness harness;
      // Set directly rather than through set_project_root, so no configuration is written for a
      // case that only reads the current project.
      tolva_core::config::set_project_root_env(project);
      EXPECT_EQ(harness.call("get_project_hints"), ok(c.want)) << c.want;
    });
  }
  // Links are followed.
  fs::path project = root_ / "linked";
  fs::create_directories(project);
  base::testing::write_file(root_ / "doc.md", "x");
  fs::create_symlink(root_ / "doc.md", project / "README.md");
  fs::create_symlink(a_, project / "src");
  testing::in_child([&] {
    testing::CommandHarness harness;
    tolva_core::config::set_project_root_env(project);
    EXPECT_EQ(harness.call("get_project_hints"), ok(R"({"has_readme":true,"has_src":true})"));
  });
}

TEST_F(ProjectCommandsTest, HomeFolder) {
  testing::CommandHarness harness;
  // The home folder is answered as it is set, without resolving links, so it is compared with
  // home() and not with root_.
  EXPECT_EQ(harness.call("home_dir"), ok(quoted(home())));
}

}  // namespace
}  // namespace tolva_desktop::commands
