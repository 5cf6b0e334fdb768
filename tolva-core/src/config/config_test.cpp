/*
 * Checks how configuration values pass between memory and config.toml: which file is picked, what
 * a load accepts, and what a save or an update leaves on disk. The file tests run in the HOME that
 * HomeTest provides, with global() as the path the code under test should arrive at. A typical one
 * writes bytes or saves a value, loads it back, and compares the value or the raw text; `source`
 * is checked separately because equality leaves it out. Tests that depend on the working directory
 * change it through InFolder. The agent_commands edits at the end need no file.
 */
#include "tolva-core/src/config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/error_text.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::config {
namespace {
namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::write_file;

// An [agent] table without its limits, which loads as "no limit"; leaving out continue_on_error
// would be a load error instead. Top-level keys have to go before this text, because whatever
// follows it belongs to [agent].
constexpr const char* kAgentTable =
    "[agent]\ncontinue_on_error = true\ninitial_tool_choice = \"auto\"\nemit_events = true\n";

// Moves into a folder for one test and back out again.
class InFolder {
 public:
  // old_ is initialised before the body runs, so it holds the folder from before the move.
  explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  // As a local of the test body this runs before the fixture is torn down, also when an ASSERT
  // returns early.
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

using base::testing::error_text;

class ConfigTest : public base::testing::HomeTest {
 protected:
  fs::path global() const { return home() / ".tolva" / "config.toml"; }
};

TEST_F(ConfigTest, PathsOfTheGlobalAndProjectFiles) {
  EXPECT_EQ(Config::global_config_path(), global());

  fs::path project = home() / "src" / "app";
  fs::create_directories(project / ".tolva");
  fs::create_directories(project / "lib" / "deep");
  EXPECT_EQ(Config::find_tolva_root(project / "lib" / "deep"), project / ".tolva");
  // The trailing slash gives the path an empty last element, which must not upset the climb
  // through the parents.
  EXPECT_EQ(Config::find_tolva_root(project / "lib" / "deep/"), project / ".tolva");
  EXPECT_EQ(Config::find_tolva_root("/"), std::nullopt);

  InFolder in(project / "lib" / "deep");
  // A .tolva folder without config.toml leaves the global file as the default.
  EXPECT_EQ(Config::default_config_path(), global());
  // An empty file is enough: the choice depends on config.toml being there, not on what it holds.
  write_file(project / ".tolva" / "config.toml", "");
  EXPECT_EQ(Config::default_config_path(), project / ".tolva" / "config.toml");
}

TEST_F(ConfigTest, SearchStopsAtTheFirstTolvaFolderAndPassesOverFiles) {
  fs::path outer = home() / "outer";
  write_file(outer / ".tolva" / "config.toml", "known_projects = [\"/outer\"]\n");
  fs::path inner = outer / "inner";
  fs::create_directories(inner / ".tolva");
  fs::path leaf = inner / "leaf";
  // A regular file named .tolva is passed over, so the search goes on to the parent and finds
  // inner/.tolva.
  write_file(leaf / ".tolva", "a file, not a folder");
  EXPECT_EQ(Config::find_tolva_root(leaf), inner / ".tolva");

  InFolder in(leaf);
  // inner/.tolva ends the search although it has no config.toml, so the answer is the global file
  // and not the one in outer.
  EXPECT_EQ(Config::default_config_path(), global());
  // Had the search gone on to outer, "/outer" would be in this list.
  EXPECT_TRUE(Config::load().known_projects.empty());
  Config c = Config::load();
  c.known_projects = {"/mine"};
  // The load noted the global path in `source` even though no file was there, so this save creates
  // that file and puts nothing in inner/.tolva.
  c.save();
  EXPECT_TRUE(fs::exists(global()));
  EXPECT_FALSE(fs::exists(inner / ".tolva" / "config.toml"));
}

TEST_F(ConfigTest, MissingFileLoadsDefaultsAndWritesNothing) {
  Config c = Config::load(global());
  EXPECT_EQ(c, Config{});
  // Equality ignores `source`, so it needs its own check: a missing file still leaves the
  // requested path there for a later save.
  EXPECT_EQ(c.source, global());
  EXPECT_FALSE(fs::exists(global().parent_path()));
}

TEST_F(ConfigTest, SaveAndLoadRoundTripThroughTheFile) {
  Config c;
  c.project_root = home() / "p";
  c.known_projects = {home() / "p", home() / "q"};
  // Only the profile is named; the other members keep their initialisers, so `model` is still the
  // default model and must survive the round trip too.
  c.claude_code = ClaudeCodeConfig{.profile = "work"};
  c.set_agent_command(std::nullopt, "  claude --verbose \t");
  c.set_agent_command((home() / "p").string(), "codex");
  c.save(global());
  EXPECT_EQ(c.source, global());
  Config back = Config::load(global());
  EXPECT_EQ(back, c);
  EXPECT_EQ(back.agent_commands.at("*"), "claude --verbose");
  // The map is ordered by bytes: "*" is 0x2A and the "/" that starts an absolute path is 0x2F, so
  // the default command comes first.
  EXPECT_EQ(back.agent_commands.begin()->first, "*");
}

TEST_F(ConfigTest, DefaultConfigSavedIsExactlyTheFixedText) {
  Config{}.save(global());
  // Unset optionals (project_root, claude_code) are left out, while the empty list and the empty
  // agent_commands table are still written. known_projects has to come before the first table
  // header, or TOML would read it as a key of that table.
  EXPECT_EQ(read_file(global()),
            "known_projects = []\n\n[agent]\nmax_iterations = 25\nmax_total_tokens = 100000\n"
            "timeout_secs = 300\ncontinue_on_error = true\ninitial_tool_choice = \"auto\"\n"
            "emit_events = true\n\n[agent_commands]\n");
}

TEST_F(ConfigTest, UnknownKeysLoadAndAreGoneAfterSave) {
  // future_key stands at the top level and `later` falls inside [agent], so unknown keys are
  // covered in both places. Save writes only what Config holds, which is why they vanish.
  write_file(global(), std::string("future_key = 1\n") + kAgentTable + "later = \"x\"\n");
  Config c = Config::load(global());
  c.save();
  std::string text = read_file(global());
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
}

TEST_F(ConfigTest, LoadErrorsCarryTheFileName) {
  const std::string quoted = base::debug_quote(global());
  // A present [agent] table gets no per-key defaults, so the missing switch is an error even
  // though a file without the table would load.
  write_file(global(), "[agent]\nmax_iterations = 5\n");
  EXPECT_EQ(error_text([&] { Config::load(global()); }),
            "Failed to parse config file: " + quoted +
                ": missing field `continue_on_error` at line 1 column 1");
  // The column points at the value: "claude_code = " takes 14 characters, so the 7 is in column
  // 15.
  write_file(global(), "claude_code = 7\n");
  EXPECT_EQ(
      error_text([&] { Config::load(global()); }),
      "Failed to parse config file: " + quoted +
          ": invalid type: integer `7`, expected struct ClaudeCodeConfig at line 1 column 15");
  // The byte 0xFF cannot occur in UTF-8. It is reported as a read failure, before any parsing.
  write_file(global(), "known_projects = [\"\xff\"]\n");
  EXPECT_EQ(error_text([&] { Config::load(global()); }),
            "Failed to read config file: " + quoted + ": stream did not contain valid UTF-8");
  fs::remove(global());
  // This makes config.toml itself a folder, so the path exists but cannot be read as a file.
  fs::create_directories(global());
  EXPECT_EQ(error_text([&] { Config::load(global()); }),
            "Failed to read config file: " + quoted + ": Is a directory (os error 21)");
  // A file of a gigabyte (sparse) is refused before it is read.
  fs::remove(global());
  // resize_file needs an existing file. 1 << 30 is 1073741824 bytes, or 1024 MiB against the limit
  // of 64.
  write_file(global(), "");
  fs::resize_file(global(), uint64_t{1} << 30);
  EXPECT_EQ(error_text([&] { Config::load(global()); }),
            "Failed to read config file: " + quoted +
                ": the file is too large to read: 1073741824 bytes, over the limit of 64 MiB");
}

// A configuration that failed to load must not be overwritten by the value the caller kept.
TEST_F(ConfigTest, SaveNeverReplacesAFileThatDoesNotLoad) {
  const std::string bad_bytes = "known_projects = [\"/caf\xe9\"]\n";  // Latin-1, not UTF-8
  const std::string bad_toml = std::string(kAgentTable) + "emit_events = = true\n";
  // One text fails while it is read and the other while it is parsed; save has to refuse both.
  for (const std::string& bytes : {bad_bytes, bad_toml}) {
    write_file(global(), bytes);
    std::string load_error = error_text([&] { Config::load(global()); });
    // Without this check, a load that succeeded and a save that succeeded would compare equal
    // below and the test would prove nothing.
    ASSERT_NE(load_error, "(no error)");

    Config kept;  // what a caller holds after its load failed
    kept.set_agent_command(std::nullopt, "claude");
    // Save tries to load its target first and passes that error on, so the texts are identical.
    EXPECT_EQ(error_text([&] { kept.save(global()); }), load_error);
    EXPECT_EQ(read_file(global()), bytes);
    // config.toml must be the only entry in the folder, so a refused save leaves no lock file
    // either.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(global().parent_path()), fs::directory_iterator()), 1)
        << "no temporary file left behind";
  }
}

TEST_F(ConfigTest, SaveErrors) {
  // The parent folder cannot be made: a file stands where a folder should be.
  write_file(home() / "blocker", "");
  // Creating "sub" has to pass through blocker, a regular file, and the system answers ENOTDIR,
  // number 20.
  fs::path under_file = home() / "blocker" / "sub" / "config.toml";
  EXPECT_EQ(error_text([&] { Config{}.save(under_file); }),
            "Failed to create config directory: " + base::debug_quote(home() / "blocker" / "sub") +
                ": Not a directory (os error 20)");

  Config c;
  // TOML text is UTF-8, so a path with the byte 0xFF cannot be written. The checks below show the
  // order of steps: the folder is made before the value is serialized, and the file is not touched
  // until that succeeds.
  c.project_root = fs::path("/tmp/\xff");
  EXPECT_EQ(error_text([&] { c.save(global()); }),
            "Failed to serialize config: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(global()));
  EXPECT_TRUE(fs::is_directory(global().parent_path())) << "a folder it made stays";

  // Nobody, root included, may create files in /proc.
  std::string write_error = error_text([] { Config{}.save("/proc/self/config.toml"); });
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(write_error.rfind("Failed to write config file: \"/proc/self/config.toml\": ", 0), 0u)
      << write_error;
}

TEST_F(ConfigTest, SaveMakesMissingParentFolders) {
  fs::path deep = home() / "a" / "b" / "c" / "config.toml";
  Config{}.save(deep);
  EXPECT_EQ(Config::load(deep), Config{});
}

// A reader running alongside saves sees a whole old file or a whole new one, never a part.
TEST_F(ConfigTest, ReaderNeverSeesAHalfWrittenFile) {
  Config a, b;
  // a fills only known_projects and b only agent_commands, so any mixture of the two files equals
  // neither value.
  for (int i = 0; i < 2000; ++i) {
    a.known_projects.push_back(home() / ("project-a-" + std::to_string(i)));
    b.agent_commands["/work/b/" + std::to_string(i)] = "claude --profile " + std::to_string(i);
  }
  // The file must exist before the reader starts: a missing one loads as the default Config, which
  // would count as a bad read.
  a.save(global());
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  // A plain string is enough here: only the reader thread uses it until join(), and the main
  // thread looks at it after that.
  std::string bad;
  std::thread reader([&] {
    while (!done && bad.empty()) {
      try {
        Config seen = Config::load(global());
        if (!(seen == a) && !(seen == b)) bad = "a mixed or partial configuration";
      } catch (const std::exception& e) {
        bad = e.what();
      }
      ++reads;
    }
  });
  // Even rounds save b and odd ones a, so after the a saved above every save replaces the file
  // with the other value.
  for (int i = 0; i < 60; ++i) (i % 2 ? a : b).save(global());
  done = true;
  reader.join();
  EXPECT_EQ(bad, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(global().parent_path()), fs::directory_iterator()),
            1);
}

// Several processes, each editing its own entries again and again, as windows on one HOME do:
// every edit each of them saved is in the file at the end, and what was there before stays.
TEST_F(ConfigTest, UpdatesOfManyProcessesAreAllKept) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks; the lock it checks works between processes, which the race detector "
                  "does not see";
#endif
  Config seed;
  seed.known_projects = {"/kept"};
  seed.save(global());
  constexpr int kProcesses = 4;
  constexpr int kEdits = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child gets its own copy of memory, so the children share nothing but the files.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A gtest failure recorded in a child would stay in the child's memory, so the exit status
      // is what carries the result to the parent.
      int status = 0;
      try {
        for (int i = 0; i < kEdits; ++i) {
          // The lock has to cover load, change and save together. If two processes loaded the same
          // state, the later save would drop the earlier one's entry.
          Config::update(global(), [&](Config& c) {
            c.set_agent_command(fmt::format("/p{}/{}", p, i), "claude");
            return true;
          });
        }
      } catch (const std::exception& e) {
        fmt::print(stderr, "child {}: {}\n", p, e.what());
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Config now = Config::load(global());
  // The keys run from /p0/0 to /p3/24 and none repeats, so 4 * 25 = 100 entries means no edit was
  // lost.
  EXPECT_EQ(now.agent_commands.size(), size_t{kProcesses * kEdits});
  EXPECT_EQ(now.known_projects, std::vector<fs::path>{"/kept"});
}

TEST_F(ConfigTest, UpdateAppliesItsChangeToTheFileAsItIsNow) {
  // Taken before the other save, this value must play no part in the update; its claude_code is
  // still unset at the end.
  Config stale = Config::load(global());  // the file does not exist yet
  Config other;
  other.claude_code = ClaudeCodeConfig{.model = "m-other"};
  other.save(global());

  ConfigUpdate updated = Config::update(global(), [](Config& c) {
    c.set_agent_command(std::nullopt, "claude");
    return true;
  });
  EXPECT_TRUE(updated.changed);
  EXPECT_EQ(updated.config.source, global());
  EXPECT_EQ(updated.config, Config::load(global()));
  // The model came from the other save, so the change was applied to the file's present content
  // and not to an older value.
  EXPECT_EQ(updated.config.claude_code->model, "m-other");
  EXPECT_EQ(updated.config.agent_commands.at("*"), "claude");
  EXPECT_FALSE(stale.claude_code);
  // The lock file beside it is private, like the file.
  struct stat st {};
  ASSERT_EQ(::stat((global().string() + ".lock").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits;
  // 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A change that changes nothing writes nothing.
  const std::string text = read_file(global());
  // Setting the time back an hour makes a rewrite visible even where file times are coarse. It is
  // read back afterwards because the file system may round it.
  fs::last_write_time(global(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto written = fs::last_write_time(global());
  EXPECT_FALSE(Config::update(global(), [](Config&) { return false; }).changed);
  EXPECT_EQ(fs::last_write_time(global()), written);

  // A file that does not load is left as it is, and the change is not made.
  write_file(global(), "[agent\n");
  bool ran = false;
  try {
    // The lambda assigns and returns true at once, so `ran` would show that it was called.
    Config::update(global(), [&](Config&) { return ran = true; });
    ADD_FAILURE() << "updated a file that does not load";
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse config file: ")) << e.what();
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(global()), "[agent\n");
}

TEST_F(ConfigTest, SymlinkedConfigStaysALink) {
  fs::path real = home() / "dotfiles" / "tolva.toml";
  write_file(real, kAgentTable);
  fs::create_directories(global().parent_path());
  fs::create_symlink(real, global());
  Config c = Config::load(global());
  c.known_projects = {"/x"};
  c.save();
  // A rename onto the link's own path would put a regular file in its place, so the save has to
  // replace the target instead.
  EXPECT_TRUE(fs::is_symlink(global()));
  EXPECT_EQ(Config::load(real).known_projects, std::vector<fs::path>{"/x"});
}

// A value goes back to the file it came from, whatever the working directory's default is.
TEST_F(ConfigTest, SaveWithoutPathGoesBackToItsOwnFile) {
  fs::path project = home() / "proj";
  fs::path local = project / ".tolva" / "config.toml";
  const std::string local_text = std::string("known_projects = [\"/local\"]\n") + kAgentTable;
  write_file(local, local_text);
  write_file(global(), std::string("known_projects = [\"/global\"]\n") + kAgentTable);
  InFolder in(project);
  // The default here is the project's file, so a save that ignored `source` would change it and be
  // caught below.
  ASSERT_EQ(Config::default_config_path(), local);

  Config g = Config::load(global());
  g.set_agent_command(std::nullopt, "claude");
  g.save();
  EXPECT_EQ(read_file(local), local_text) << "the global value must not land in the project";
  Config g2 = Config::load(global());
  EXPECT_EQ(g2.known_projects, std::vector<fs::path>{"/global"});
  EXPECT_EQ(g2.agent_commands.at("*"), "claude");

  const std::string global_text = read_file(global());
  // Without a path the load picks the project's file and notes it in `source`, which the later
  // save follows.
  Config l = Config::load();
  EXPECT_EQ(l.source, local);
  l.set_agent_command(project.string(), "codex");
  l.save();
  EXPECT_EQ(read_file(global()), global_text)
      << "the project value must not land in the global file";
  EXPECT_EQ(Config::load(local).agent_commands.at(project.string()), "codex");

  // A value made in memory goes to the default file, and belongs to it from then on.
  Config fresh;
  fresh.save(global());
  EXPECT_EQ(fresh.source, global());
  fresh.known_projects = {"/again"};
  // The working directory still has its own config.toml, so only `source` leads this save to the
  // global file.
  fresh.save();
  EXPECT_EQ(Config::load(global()).known_projects, std::vector<fs::path>{"/again"});
}

TEST(ConfigEdits, AgentCommands) {
  Config c;
  c.set_agent_command(std::nullopt, "  claude  ");
  // Commands are trimmed but keys are not, so " /p " keeps its spaces and is a different key from
  // "/p".
  c.set_agent_command(" /p ", "codex");
  c.set_agent_command("/q", "   ");
  EXPECT_EQ(c.agent_commands,
            (std::map<std::string, std::string>{{"*", "claude"}, {" /p ", "codex"}, {"/q", ""}}));
  c.set_agent_command("/q", "gemini");
  EXPECT_EQ(c.agent_commands.at("/q"), "gemini");

  c.clear_agent_command("/p");  // not the key " /p "
  EXPECT_EQ(c.agent_commands.size(), 3u);
  c.clear_agent_command("*");
  c.clear_agent_command(" /p ");
  EXPECT_EQ(c.agent_commands, (std::map<std::string, std::string>{{"/q", "gemini"}}));
}

TEST(ConfigEdits, AdoptOnlyIntoAnEmptyMap) {
  const std::map<std::string, std::string> given = {{"*", "claude"}, {"/p", "codex"}};
  Config has_one;
  has_one.set_agent_command("/mine", "x");
  EXPECT_FALSE(has_one.adopt_agent_commands(given));
  EXPECT_EQ(has_one.agent_commands, (std::map<std::string, std::string>{{"/mine", "x"}}));

  Config empty;
  // Nothing was taken from an empty map, so the answer is false although this one is empty too.
  EXPECT_FALSE(empty.adopt_agent_commands({}));
  EXPECT_TRUE(empty.agent_commands.empty());
  EXPECT_TRUE(empty.adopt_agent_commands(given));
  EXPECT_EQ(empty.agent_commands, given);
}

}  // namespace
}  // namespace tolva_core::config
