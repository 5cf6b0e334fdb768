// The configuration commands through the dispatcher, over a real config.toml in a temporary HOME.
#include "tolva-core/src/config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/record.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-desktop/src/commands/support/records.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::error;
using testing::ok;
using tolva_core::config::ClaudeCodeConfig;
using tolva_core::config::Config;

// The answer when the configuration has no `claude_code` section at all.
constexpr const char* kNothingSet = R"({"claude_profile":null,"claude_model":null})";
// The answer when the section exists but nothing in it was set: the model then shows its default,
// which tells this state from a missing section.
constexpr const char* kDefaultsOnly = R"({"claude_profile":null,"claude_model":"claude-opus-4-8"})";

// Gives each test a home folder and a harness of its own. Tests compare the harness's answers with
// a fresh load of the file, so memory and disk are checked apart.
class ConfigCommandsTest : public base::testing::HomeTest {
 protected:
  fs::path config_file() const { return home() / ".tolva" / "config.toml"; }

  // A stored configuration with settings the page never edits, so a save that lost them shows.
  Config stored_config() const {
    Config c;
    c.known_projects = {"/work/a", "/work/b"};
    c.agent_commands = {{"*", "codex"}};
    c.claude_code = ClaudeCodeConfig{.permission_mode = "plan", .model = "m-1", .profile = "work"};
    return c;
  }

  testing::CommandHarness harness_;
};

// A second application on the same HOME: a forked process with a command harness of its own,
// which runs its steps one at a time when told to, so two of them can be interleaved as two
// windows a user switches between.
class Window {
 public:
  using Step = std::function<void(testing::CommandHarness&)>;

  // Forks the child and joins it to the test by two pipes. A byte on `go` lets the child run its
  // next step, and the byte it sends back on `done` is '0' when all went well so far or '1' after
  // a failure. The child never returns from here; it leaves through `_exit`.
  explicit Window(std::vector<Step> steps) {
    int go[2], done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe failed");
    // Text still in the buffers would be copied into the child by the fork and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(done[0]);
      // Built after the fork, because threads started in the parent would not exist in the child.
      testing::CommandHarness harness;
      for (const Step& step : steps) {
        char c;
        // Waits for the go byte. When the pipe is closed instead, the read returns 0 and the child
        // leaves without running its remaining steps.
        if (::read(go[0], &c, 1) != 1) break;
        // An exception must not leave this loop, or the child would unwind into its own copy of
        // the test and carry on as a second test program.
        try {
          step(harness);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "exception: " << e.what();
        }
        // Flushed before the step is reported, so its failure messages come out before the test
        // goes on. `_exit` would not flush them either.
        std::fflush(stdout);
        std::fflush(stderr);
        // `HasFailure` looks at the whole test so far, so after one failed step the later ones
        // report '1' as well.
        c = ::testing::Test::HasFailure() ? '1' : '0';
        if (::write(done[1], &c, 1) != 1) break;
      }
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(go[0]);
    ::close(done[1]);
    // The parent keeps just the ends it uses. With its copy of the write end of `done` closed, a
    // child that dies ends the pipe, and `finish` does not wait for ever.
    go_ = go[1];
    done_ = done[0];
  }

  ~Window() {
    ::close(go_);
    ::close(done_);
    // The pipes are closed before this wait, so a child still waiting for a step sees the end of
    // its pipe and exits; waiting first would hang.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Failures recorded in the child stay in that process, so the exit status is what carries them
    // over to this test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a window's part failed (its failures are above)";
  }

  // Starts the next step; finish() waits for it. step() does both.
  void start() { ASSERT_EQ(::write(go_, "g", 1), 1); }
  // Blocks until the step has answered. A child that ended makes the read return 0, which fails
  // the assert; the assert leaves this function only, and the test itself goes on.
  void finish() {
    char c = 0;
    ASSERT_EQ(::read(done_, &c, 1), 1) << "the window ended early";
    EXPECT_EQ(c, '0') << "a step of the window failed (see above)";
  }
  void step() {
    start();
    finish();
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int done_ = -1;
};

TEST_F(ConfigCommandsTest, CommandsRunAsTasks) {
  for (const char* name : {"initialize", "get_config", "update_config"}) {
    const ipc::Command* c = commands::command_table().find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, ipc::Mode::Async) << name;
  }
}

TEST_F(ConfigCommandsTest, InitializeWithoutAFileGivesDefaultsAndWritesNothing) {
  // Asked before `initialize`, this already answers, and a missing file counts as nothing set, not
  // as an error.
  EXPECT_EQ(harness_.call("get_config"), ok(kNothingSet));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(harness_.call("initialize"), ok(kNothingSet));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The folder is prepared while the file is not: starting the application alone must not write
  // settings.
  EXPECT_TRUE(fs::is_directory(home() / ".tolva"));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_NE(
      err.find("📂 Desktop app working directory: " + base::debug_quote(fs::current_path()) + "\n"),
      std::string::npos)
      << err;
}

TEST_F(ConfigCommandsTest, InitializeLoadsTheFileIntoMemory) {
  stored_config().save(config_file());
  EXPECT_EQ(harness_.call("initialize"), ok(R"({"claude_profile":"work","claude_model":"m-1"})"));
  EXPECT_EQ(harness_.call("get_config"), ok(R"({"claude_profile":"work","claude_model":"m-1"})"));
  // Command tasks reach this value under the same mutex, so the test takes it too before reading.
  std::lock_guard lock(harness_.state.config->mu);
  // Compares the whole value, including settings that the answers above do not show.
  EXPECT_EQ(harness_.state.config->value, stored_config());
}

TEST_F(ConfigCommandsTest, InitializeThatCannotReadTheFileChangesNothing) {
  // Valid TOML with a number where the profile should be text, so the failure comes from the type
  // and is still reported as a parse error.
  base::testing::write_file(config_file(), "[claude_code\nprofile = 1\n");
  testing::Answer a = harness_.call("initialize");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(
      a.text.starts_with("Failed to parse config file: " + base::debug_quote(config_file()) + ": "))
      << a.text;
  EXPECT_EQ(harness_.call("get_config"), ok(kNothingSet));

  base::testing::write_file(home() / "not-a-folder", "");
  // The folder has to go before a link can take its name. The link leads to a plain file, so the
  // configuration folder can be neither used nor created.
  fs::remove_all(home() / ".tolva");
  fs::create_symlink(home() / "not-a-folder", home() / ".tolva");
  a = harness_.call("initialize");
  EXPECT_TRUE(a.text.starts_with("Failed to create config directory: ")) << a.text;
}

TEST_F(ConfigCommandsTest, RequestForms) {
  struct Case {
    const char* request;
    const char* result;  // after the change, from a section holding profile "work", model "m-1"
  };
  // An array gives the fields by position, profile first and model second, and may stop early. A
  // null profile clears it, while a null model leaves "m-1" in place. Unknown keys of an object
  // are ignored.
  for (const Case& c : {
           Case{"{}", R"({"claude_profile":"work","claude_model":"m-1"})"},
           Case{R"({"claude_profile":null})", R"({"claude_profile":null,"claude_model":"m-1"})"},
           Case{R"({"claude_model":null})", R"({"claude_profile":"work","claude_model":"m-1"})"},
           Case{R"({"claude_profile":"p","claude_model":"m-2"})",
                R"({"claude_profile":"p","claude_model":"m-2"})"},
           Case{R"({"claude_model":"m-2","other":[1]})",
                R"({"claude_profile":"work","claude_model":"m-2"})"},
           Case{"[]", R"({"claude_profile":"work","claude_model":"m-1"})"},
           Case{R"(["p"])", R"({"claude_profile":"p","claude_model":"m-1"})"},
           Case{"[null]", R"({"claude_profile":null,"claude_model":"m-1"})"},
           Case{R"([null,"m-2"])", R"({"claude_profile":null,"claude_model":"m-2"})"},
           Case{R"(["p",null])", R"({"claude_profile":"p","claude_model":"m-1"})"},
       }) {
    // Each case starts from a newly saved and loaded file, so the change made by one case does not
    // reach the next.
    stored_config().save(config_file());
    ASSERT_TRUE(harness_.call("initialize").ok);
    std::string args = std::string(R"({"request":)") + c.request + "}";
    EXPECT_EQ(harness_.call("update_config", args), ok(c.result)) << c.request;
    EXPECT_EQ(harness_.call("get_config"), ok(c.result)) << c.request;
    // The file holds the change and everything else it held.
    Config want = stored_config();
    // The expected file is built from the expected answer: the two reported fields are taken from
    // it and the rest from the stored value.
    auto info = base::json::from_json<ConfigInfo>(c.result);
    want.claude_code->profile = info.claude_profile;
    want.claude_code->model = info.claude_model;
    EXPECT_EQ(Config::load(config_file()), want) << c.request;
  }

  // In turn: no request, null, a plain string, a profile of the wrong type, an array with more
  // elements than there are fields, and a model of the wrong type.
  for (const char* bad :
       {R"({})", R"({"request":null})", R"({"request":"p"})", R"({"request":{"claude_profile":5}})",
        R"({"request":["a","b","c"]})", R"({"request":{"claude_model":false}})"}) {
    testing::Answer a = harness_.call("update_config", bad);
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_TRUE(a.text.starts_with("invalid argument `request` of command `update_config`: "))
        << a.text;
  }
  // Still the outcome of the last good case, `["p",null]`, so none of the refused requests changed
  // anything.
  EXPECT_EQ(harness_.call("get_config"), ok(R"({"claude_profile":"p","claude_model":"m-1"})"));

  // The page sends objects, whose keys are unique; read from text, a key twice is refused.
  try {
    // The second key spans columns 23 to 38, and the error points at its closing quote.
    base::json::from_json<ConfigUpdateRequest>(R"({"claude_profile":"a","claude_profile":"b"})");
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "duplicate field `claude_profile` at line 1 column 38");
  }
}

TEST_F(ConfigCommandsTest, ChangeWithoutASectionCreatesItWithDefaults) {
  ASSERT_TRUE(harness_.call("initialize").ok);
  EXPECT_EQ(harness_.call("update_config", R"({"request":{}})"), ok(kNothingSet));
  // An empty request still writes the configuration held in memory.
  EXPECT_EQ(Config::load(config_file()), Config{});
  // A null model counts as not given, so it does not create the section, and both fields stay
  // null.
  EXPECT_EQ(harness_.call("update_config", R"({"request":{"claude_model":null}})"),
            ok(kNothingSet));
  // A null profile does count as given. The section is created in order to clear the profile in
  // it, which makes the default model appear in the answer.
  EXPECT_EQ(harness_.call("update_config", R"({"request":{"claude_profile":null}})"),
            ok(kDefaultsOnly));
  Config saved = Config::load(config_file());
  ASSERT_TRUE(saved.claude_code);
  EXPECT_EQ(*saved.claude_code, ClaudeCodeConfig{});
}

TEST_F(ConfigCommandsTest, UpdateReportsItsStepsOnStandardError) {
  // Called before the capture starts, so the lines it prints itself stay out of the text compared
  // below.
  ASSERT_TRUE(harness_.call("initialize").ok);
  ::testing::internal::CaptureStderr();
  // The null profile must show as `Some(None)`, which tells a request to clear it from one that
  // leaves it out, shown as `None` in the second call.
  EXPECT_TRUE(
      harness_.call("update_config", R"({"request":{"claude_profile":null,"claude_model":"m"}})")
          .ok);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "📥 update_config received request: ConfigUpdateRequest { claude_profile: "
            "Some(None), claude_model: Some(\"m\") }\n"
            "💾 Saving config to: " +
                base::debug_quote(config_file()) +
                "\n"
                "✅ Config saved successfully\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(harness_.call("update_config", R"({"request":{"claude_profile":"w"}})").ok);
  // Compares only the start, as the two lines about the save follow.
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
      "📥 update_config received request: ConfigUpdateRequest { claude_profile: "
      "Some(Some(\"w\")), claude_model: None }\n"));
}

TEST_F(ConfigCommandsTest, UpdateBeforeInitializeKeepsTheStoredSettings) {
  stored_config().save(config_file());
  // The model "m-1" in the answer can only come from the file, because nothing was loaded before
  // this call.
  EXPECT_EQ(harness_.call("update_config", R"({"request":{"claude_profile":"home"}})"),
            ok(R"({"claude_profile":"home","claude_model":"m-1"})"));
  Config want = stored_config();
  want.claude_code->profile = "home";
  EXPECT_EQ(Config::load(config_file()), want);
  EXPECT_EQ(harness_.call("get_config"), ok(R"({"claude_profile":"home","claude_model":"m-1"})"));
}

TEST_F(ConfigCommandsTest, UnreadableFileIsNeverOverwritten) {
  // The first line is a good setting that the user would lose if the broken file were replaced by
  // defaults.
  const std::string text = "known_projects = [\"/work/a\"]\n[claude_code\n";
  base::testing::write_file(config_file(), text);
  EXPECT_FALSE(harness_.call("initialize").ok);
  // The failed `initialize` left no loaded value, so the update tries to read the file itself, and
  // its error carries both the save text and the parse text.
  testing::Answer a = harness_.call("update_config", R"({"request":{"claude_profile":"p"}})");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.text.starts_with("Failed to save config: Failed to parse config file: " +
                                 base::debug_quote(config_file()) + ": "))
      << a.text;
  EXPECT_EQ(base::testing::read_file(config_file()), text);
}

TEST_F(ConfigCommandsTest, FailedSaveKeepsTheChangeInMemory) {
  stored_config().save(config_file());
  ASSERT_TRUE(harness_.call("initialize").ok);
  // The file turns into something that cannot be read between load and save.
  fs::remove(config_file());
  // A folder in place of the file makes reading fail whatever the user's rights are, even for
  // root.
  fs::create_directories(config_file());
  // The error is one of reading, not writing: a save looks at the file again before it replaces
  // it.
  EXPECT_EQ(harness_.call("update_config", R"({"request":{"claude_profile":"p"}})"),
            error("Failed to save config: Failed to read config file: " +
                  base::debug_quote(config_file()) + ": Is a directory (os error 21)"));
  EXPECT_EQ(harness_.call("get_config"), ok(R"({"claude_profile":"p","claude_model":"m-1"})"));
  EXPECT_TRUE(fs::is_directory(config_file()));

  // Once the file can be read and written again, the next change saves both into it.
  fs::remove(config_file());
  // The restored file says "work" again, so the "p" expected next has to come from the change that
  // was kept in memory.
  stored_config().save(config_file());
  // The request names the model alone, yet the profile from the failed save is applied along with
  // it over the file's values.
  EXPECT_EQ(harness_.call("update_config", R"({"request":{"claude_model":"m-2"}})"),
            ok(R"({"claude_profile":"p","claude_model":"m-2"})"));
  Config want = stored_config();
  want.claude_code->profile = "p";
  want.claude_code->model = "m-2";
  EXPECT_EQ(Config::load(config_file()), want);
}

// Two windows on one HOME, each with its settings loaded before the other saved: every change
// either saved stays in the file, and each window's page reads what the other saved.
TEST_F(ConfigCommandsTest, TwoWindowsKeepEachOthersSavedSettings) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "runs forked windows that start threads, which ThreadSanitizer cannot run";
#endif
  stored_config().save(config_file());
  auto call = [](const char* name, std::string args, testing::Answer want) {
    // Captures by value, because the step runs after this helper has returned and its parameters
    // are gone.
    return [=](testing::CommandHarness& h) { EXPECT_EQ(h.call(name, args), want) << name; };
  };
  auto succeeds = [](const char* name, std::string args) {
    return [=](testing::CommandHarness& h) { EXPECT_TRUE(h.call(name, args).ok) << name; };
  };
  // Many saves of each window at once, each of its own key.
  auto burst = [](std::string window) {
    return [=](testing::CommandHarness& h) {
      for (int i = 0; i < 20; ++i) {
        // The doubled braces are how the format string writes single ones: window "a" and number 0
        // give the project `/burst/a/0`.
        std::string args = fmt::format(R"({{"project":"/burst/{}/{}","command":"c"}})", window, i);
        EXPECT_TRUE(h.call("set_agent_command", args).ok);
      }
    };
  };
  // The profile saved by window `a` together with the model saved by window `b`; neither window
  // sets both.
  const testing::Answer both = ok(R"({"claude_profile":"home","claude_model":"m-2"})");
  // The steps run in this order, one for each `step` or `start` below, so adding one here needs a
  // matching call there.
  Window a({
      succeeds("initialize", "{}"),
      [&](testing::CommandHarness& h) {
        EXPECT_EQ(h.call("update_config", R"({"request":{"claude_profile":"home"}})"),
                  ok(R"({"claude_profile":"home","claude_model":"m-1"})"));
        EXPECT_TRUE(h.call("set_agent_command", R"({"project":"/work/a","command":"claude"})").ok);
      },
      [&](testing::CommandHarness& h) {
        // This window last held the model "m-1" itself, so "m-2" shows that the file is read again
        // for the answer. The command set by the other window must be listed too.
        EXPECT_EQ(h.call("get_config"), both);
        EXPECT_EQ(h.call("agent_commands"),
                  ok(R"({"*":"codex","/work/a":"claude","/work/b":"codex --fast"})"));
      },
      burst("a"),
  });
  // Forked while `a` is open, so this child also holds a copy of the parent's end of `a`'s go
  // pipe. Locals are destroyed in reverse, which ends `b` first and lets `a` see its pipe close.
  Window b({
      succeeds("initialize", "{}"),
      [&](testing::CommandHarness& h) {
        // Its own memory still holds the profile it loaded; the answer is the file's.
        EXPECT_EQ(h.call("update_config", R"({"request":{"claude_model":"m-2"}})"), both);
        EXPECT_TRUE(
            h.call("set_agent_command", R"({"project":"/work/b","command":"codex --fast"})").ok);
      },
      burst("b"),
      call("get_config", "{}", both),
  });
  // Both windows load the file before either one saves, so each later change is made by a window
  // whose memory lacks what the other saved.
  a.step();
  b.step();
  a.step();
  b.step();
  a.step();

  Config want = stored_config();
  want.claude_code->profile = "home";
  want.claude_code->model = "m-2";
  want.agent_commands["/work/a"] = "claude";
  want.agent_commands["/work/b"] = "codex --fast";
  // Checked before the bursts, so a change lost in the plain alternating case is told apart from
  // one lost under load.
  EXPECT_EQ(Config::load(config_file()), want);

  // Both at once.
  a.start();
  // Started before `a` is waited for, so the two bursts overlap and their saves compete for the
  // file.
  b.start();
  a.finish();
  b.finish();
  b.step();
  Config after = Config::load(config_file());
  for (const char* window : {"a", "b"}) {
    // Twenty keys from each window, forty in all; one save written over another without reading it
    // first would lose some of them.
    for (int i = 0; i < 20; ++i) {
      const std::string key = fmt::format("/burst/{}/{}", window, i);
      EXPECT_TRUE(after.agent_commands.contains(key)) << key;
      want.agent_commands[key] = "c";
    }
  }
  // Compares everything, so the earlier profile, model and project commands must have outlived the
  // bursts as well.
  EXPECT_EQ(after, want);
}

// Both cases set the process's project root, so they run in a child (see in_child).
TEST_F(ConfigCommandsTest, InitializeKeepsTheLaunchFolder) {
  // Resolved first, because the path of the temporary home may itself go through a link and the
  // folders are compared as text below.
  fs::path launch = fs::canonical(home()) / "launch";
  fs::path stored = fs::canonical(home()) / "stored";
  fs::create_directories(launch);
  fs::create_directories(stored);
  Config c;
  c.project_root = stored;
  c.save(config_file());
  testing::in_child([&] {
    testing::CommandHarness harness;
    // Set before `initialize`, so a root is already in place when the stored one is offered, and
    // the stored one is refused.
    tolva_core::config::set_project_root_env(launch);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(harness.call("initialize").ok);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("📂 Keeping the launch folder; ignoring persisted project_root " +
                       stored.string() + "\n"),
              std::string::npos)
        << err;
    // The answer is a JSON string, so the expected path is encoded the same way, with its quotes
    // and escapes.
    EXPECT_EQ(harness.call("get_current_project"), ok(base::json::to_compact(launch.string())));
  });
}

TEST_F(ConfigCommandsTest, InitializeAppliesTheStoredProjectRootWhenNoneIsSet) {
  fs::path stored = fs::canonical(home()) / "stored";
  fs::create_directories(stored);
  fs::create_symlink(stored, home() / "link");
  Config c;
  // The configuration holds the path of the link and not the folder behind it, so the two can be
  // told apart in the answer.
  c.project_root = home() / "link";
  c.save(config_file());
  testing::in_child([&] {
    testing::CommandHarness harness;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(harness.call("initialize").ok);
    std::string err = ::testing::internal::GetCapturedStderr();
    // No root was set beforehand, so the stored one is taken and the notice about ignoring it must
    // not appear.
    EXPECT_EQ(err.find("Keeping the launch folder"), std::string::npos) << err;
    // Stored canonical, so a later change of the link does not move the project.
    fs::remove(home() / "link");
    // The link is gone by now, yet the answer names the folder it led to: the path was resolved
    // during `initialize`, not at this call.
    EXPECT_EQ(harness.call("get_current_project"), ok(base::json::to_compact(stored.string())));
  });
}

}  // namespace
}  // namespace tolva_desktop::commands
