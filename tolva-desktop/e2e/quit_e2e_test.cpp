// End-to-end: quitting the real window while a converge run waits on a hung agent CLI. The
// process must be gone within seconds, take every child it started with it, and leave the run
// stored as ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-desktop/e2e/harness.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A process that still runs (not gone, not a zombie waiting for its parent).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A window with a converge run whose review waits on a hung agent CLI, which has started a
// helper of its own (as an agent starts tools).
struct HungRun {
  std::unique_ptr<WebDriverSession> session;
  std::string id;
  std::vector<int> children;  // the application's, once the agent CLI is up
};

void start_hung_run(World& world, HungRun& run) {
  const fs::path& home = world.home;
  // The agent CLI on the login PATH: it reads the review's prompt, starts a helper of its own
  // (as an agent starts tools) and then never answers.
  fs::create_directories(home / "bin");
  json scenario = {
      {"steps", json::array({{{"spawn", json::array({"sleep", "300"})}}, {{"wait_user", true}}})},
      {"then", "hang"}};
  base::testing::write_file(home / "hang.json", scenario.dump());
  base::testing::write_file(home / "bin" / "claude",
                            "#!/bin/sh\nFAKE_CLAUDE_SCENARIO=\"$HOME/hang.json\" "
                            "FAKE_CLAUDE_RECORD=\"$HOME/record.jsonl\" exec " +
                                tembrik::testing::fake_claude_path().string() + " \"$@\"\n");
  fs::permissions(home / "bin" / "claude", fs::perms::owner_all);
  base::testing::write_file(home / ".profile", "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n");
  fs::path repo = base::testing::make_git_repo(home / "proj");

  run.session = world.open_window({"--cwd", repo.string()});
  ASSERT_TRUE(wait_for(*run.session, "window.__TOLVA__", 15s)) << "the page never came up";
  auto created = invoke(*run.session, "create_session", {{"title", "hung"}});
  ASSERT_TRUE(created.ok) << created.error;
  run.id = created.value["session"]["session_id"];
  auto made = invoke(*run.session, "ensure_session_workdir", {{"sessionId", run.id}});
  ASSERT_TRUE(made.ok) << made.error;
  base::testing::write_file(fs::path(made.value.get<std::string>()) / "notes.md", "Draft.\n");
  ASSERT_TRUE(
      invoke(*run.session, "set_converge_enabled", {{"sessionId", run.id}, {"enabled", true}}).ok);
  auto started = invoke(*run.session, "start_converge", {{"sessionId", run.id}});
  ASSERT_TRUE(started.ok) << started.error;

  // The review's agent CLI is up and has started its helper.
  const int app = world.app_process();
  ASSERT_NE(app, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream record(home / "record.jsonl");
        std::string line;
        while (std::getline(record, line)) {
          if (line.find("\"child\"") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << "the agent CLI never started";
  run.children = descendants(app);
  EXPECT_GE(run.children.size(), 2u);
}

// The run's record as the application left it: stored as ended.
void expect_run_stored_as_ended(const World& world, const std::string& id) {
  std::ifstream file(world.home / ".tolva" / "sessions" / (id + ".json"));
  json record = json::parse(file, nullptr, false);
  ASSERT_TRUE(record.is_object());
  const json& converge = record["converge"];
  EXPECT_FALSE(converge.contains("in_flight")) << converge.dump();
  EXPECT_TRUE(converge["ledger"].contains("exit")) << converge.dump();
}

void clean_up(World& world, HungRun& run) {
  for (int pid : world.app_processes()) ::kill(pid, SIGKILL);
  for (int pid : run.children) ::kill(pid, SIGKILL);
  try {
    run.session.reset();
  } catch (const base::Error&) {
  }
  world.stop();
}

TEST(QuitWindow, ClosingDuringAHungReviewEndsTheProcessItsChildrenAndTheRun) {
  if (!can_run()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
  World world;
  world.start("quit-e2e");
  HungRun run;
  start_hung_run(world, run);
  if (HasFatalFailure()) return clean_up(world, run);

  auto asked = Clock::now();
  try {
    run.session->command("DELETE", "/window", json::object());
  } catch (const base::Error&) {
    // The driver may lose the window before it answers.
  }
  bool ended = wait_until([&] { return world.app_processes().empty(); }, 5s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_TRUE(ended) << "the application still runs " << took.count() << " ms after the close";
  std::printf("the application ended %ld ms after its window was closed\n",
              static_cast<long>(took.count()));
  for (int pid : run.children) {
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 2s)) << "child " << pid << " outlived it";
  }
  expect_run_stored_as_ended(world, run.id);
  clean_up(world, run);
}

// The X server going away under the window ends Tolva through the same quit path, with a word
// on standard error: the run is stored as ended, the window's placement is kept, no child stays.
TEST(QuitWindow, ALostDisplayTakesTheQuitPathAndSaysSo) {
  if (!can_run()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
  World world;
  world.start("display-lost-e2e");
  const fs::path wrapper = world.home / "tolva-desktop";
  const fs::path err = world.home / "stderr.log";
  base::testing::write_file(
      wrapper, "#!/bin/sh\nexec " + world.binary + " \"$@\" 2>>" + err.string() + "\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  world.binary = wrapper.string();
  HungRun run;
  start_hung_run(world, run);
  if (HasFatalFailure()) return clean_up(world, run);
  fs::remove(world.state_file());

  world.xvfb->kill(SIGKILL);
  EXPECT_TRUE(wait_until([&] { return world.app_processes().empty(); }, 10s))
      << "the application outlived its display";
  for (int pid : run.children) {
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 2s)) << "child " << pid << " outlived it";
  }
  expect_run_stored_as_ended(world, run.id);
  EXPECT_TRUE(fs::exists(world.state_file())) << "the window's placement was not kept";
  std::ifstream log(err);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("tolva: the display went away; quitting\n"), std::string::npos) << text;
  clean_up(world, run);
}

}  // namespace
}  // namespace tolva_e2e
