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

TEST(QuitWindow, ClosingDuringAHungReviewEndsTheProcessItsChildrenAndTheRun) {
  if (!can_run()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
  World world;
  world.start("quit-e2e");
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

  std::unique_ptr<WebDriverSession> session = world.open_window({"--cwd", repo.string()});
  ASSERT_TRUE(wait_for(*session, "window.__TOLVA__", 15s)) << "the page never came up";
  auto created = invoke(*session, "create_session", {{"title", "hung"}});
  ASSERT_TRUE(created.ok) << created.error;
  std::string id = created.value["session"]["session_id"];
  auto made = invoke(*session, "ensure_session_workdir", {{"sessionId", id}});
  ASSERT_TRUE(made.ok) << made.error;
  base::testing::write_file(fs::path(made.value.get<std::string>()) / "notes.md", "Draft.\n");
  ASSERT_TRUE(invoke(*session, "set_converge_enabled", {{"sessionId", id}, {"enabled", true}}).ok);
  auto started = invoke(*session, "start_converge", {{"sessionId", id}});
  ASSERT_TRUE(started.ok) << started.error;

  // The review's agent CLI is up and has started its helper.
  const int app = world.app_process();
  ASSERT_NE(app, 0);
  std::vector<int> children;
  ASSERT_TRUE(wait_until(
      [&] {
        children = descendants(app);
        std::ifstream record(home / "record.jsonl");
        std::string line;
        while (std::getline(record, line)) {
          if (line.find("\"child\"") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << "the agent CLI never started";
  children = descendants(app);
  EXPECT_GE(children.size(), 2u);

  auto asked = Clock::now();
  try {
    session->command("DELETE", "/window", json::object());
  } catch (const base::Error&) {
    // The driver may lose the window before it answers.
  }
  bool ended = wait_until([&] { return world.app_processes().empty(); }, 5s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_TRUE(ended) << "the application still runs " << took.count() << " ms after the close";
  std::printf("the application ended %ld ms after its window was closed\n",
              static_cast<long>(took.count()));
  for (int pid : children) {
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 2s)) << "child " << pid << " outlived it";
  }

  // The run was stored as ended, as the application went.
  std::ifstream file(home / ".tolva" / "sessions" / (id + ".json"));
  json record = json::parse(file, nullptr, false);
  ASSERT_TRUE(record.is_object());
  const json& converge = record["converge"];
  EXPECT_FALSE(converge.contains("in_flight")) << converge.dump();
  EXPECT_TRUE(converge["ledger"].contains("exit")) << converge.dump();

  for (int pid : world.app_processes()) ::kill(pid, SIGKILL);
  for (int pid : children) ::kill(pid, SIGKILL);
  try {
    session.reset();
  } catch (const base::Error&) {
  }
  world.stop();
}

}  // namespace
}  // namespace tolva_e2e
