// End-to-end: a converge run and the life of the real application. Killed outright (SIGKILL)
// during a fix pass or a check, it takes every process of the run with it, jobs in process groups
// of their own, orphans and daemons that left its session included, and the next start reads the
// run as interrupted with a row for what the killed pass changed; SIGTERM and SIGHUP quit as
// closing the window does.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/forked_holder.hpp"
#include "base/testing/git_repo.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"
#include "tolva-desktop/e2e/harness.hpp"
#include "tolva-desktop/e2e/proc_cpu.hpp"
#include "tolva-desktop/src/commands/testing/null_check.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::write_file;
using nlohmann::json;
using tolva_desktop::commands::testing::kNullCheck;

bool running(int pid) {
  for (const base::ProcessInfo& p : base::list_processes()) {
    if (p.pid == pid) return p.state != 'Z';
  }
  return false;
}

// Starts, in the folder it runs in, a job in a process group of its own, an orphan left by a
// subshell that ended and a daemon in a session of its own, each writing <name>-job.txt,
// <name>-orphan.txt or <name>-daemon.txt six seconds later,
// then leaves the mark $HOME/<name>: what an agent's tools or a check's helpers do.
std::string late_writers(const std::string& name) {
  return fmt::format(
      "bash -c 'set -m; (sleep 6; echo late >> {0}-job.txt) & wait' &\n"
      "( (sleep 6; echo late >> {0}-orphan.txt) & )\n"
      "setsid -f sh -c 'sleep 6; echo late >> {0}-daemon.txt' </dev/null >/dev/null 2>&1\n"
      "touch \"$HOME/{0}\"\n",
      name);
}

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_run()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
  }
  void TearDown() override {
    for (int pid : world_.harness.app_processes()) ::kill(pid, SIGKILL);
    for (int pid : children_) ::kill(pid, SIGKILL);
    page_.reset();
    try {
      session_.reset();
    } catch (const base::Error&) {
    }
    world_.stop();
  }

  // The world, with `claude -p` (the headless fixer) running fixer.sh and any other call the
  // fake agent CLI answering a review with kNullCheck while calc.py holds the fault; the
  // repository's check is check.sh, failing while it does.
  void start(const std::string& name, const std::string& fixer, const std::string& check) {
    world_.start(name);
    const fs::path& home = world_.harness.home;
    json review = {{"summary", "Looked."}, {"recommendation", "REQUEST_CHANGES"}};
    for (const auto& [file, findings] :
         {std::pair{"found", kNullCheck}, {"clean", json::array()}}) {
      review["findings"] = findings;
      write_file(home / (std::string(file) + ".json"),
                 json{{"steps",
                       {{{"wait_user", true}},
                        {{"print", tembrik::testing::result_message(review.dump())}}}}}
                     .dump());
    }
    write_file(home / "fixer.sh", "cat >/dev/null\n" + fixer);
    fs::remove(home / "bin" / "claude");
    write_file(home / "bin" / "claude",
               "#!/bin/sh\nfor a; do [ \"$a\" = -p ] && exec sh \"$HOME/fixer.sh\"; done\n"
               "if grep -q '# fault' calc.py 2>/dev/null; then s=found; else s=clean; fi\n"
               "FAKE_CLAUDE_SCENARIO=\"$HOME/$s.json\" exec " +
                   tembrik::testing::fake_claude_path().string() + " \"$@\"\n");
    fs::permissions(home / "bin" / "claude", fs::perms::owner_all);
    const fs::path& repo = world_.repo;
    write_file(repo / "tolva.toml", "[verify]\ntest = [\"sh check.sh\"]\n");
    write_file(repo / "check.sh", check);
    base::testing::git(repo, {"add", "."});
    base::testing::git(repo, {"commit", "-q", "-m", "check"});
  }

  void open() {
    session_ = world_.harness.open_window({"--cwd", world_.repo.string()});
    page_ = std::make_unique<CockpitPage>(*session_, world_);
    ASSERT_TRUE(wait_for(*session_, "window.__TOLVA__", 15s)) << "the page never came up";
  }

  // A session whose worktree holds the fault, in converge mode with the headless fixer, and its
  // run started.
  std::string start_run(const std::string& title) {
    std::string id = page_->invoke("create_session", {{"title", title}})["session"]["session_id"];
    worktree_ = page_->invoke("ensure_session_workdir", {{"sessionId", id}}).get<std::string>();
    write_file(worktree_ / "calc.py", "def total(values):\n    return sum(values)  # fault\n");
    page_->invoke("set_converge_enabled",
                  {{"sessionId", id}, {"enabled", true}, {"maxRounds", 2}, {"headless", true}});
    page_->invoke("start_converge", {{"sessionId", id}});
    return id;
  }

  // Waits for the mark a fixer or check leaves, then takes every process under the application.
  void wait_for_mark(const std::string& mark) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(world_.harness.home / mark); }, 90s))
        << "no " << mark;
    app_ = world_.harness.app_process();
    ASSERT_NE(app_, 0);
    children_ = descendants(app_);
  }

  // Every process that was under the application is gone, and the late writers never wrote.
  void expect_nothing_left(const std::string& mark) {
    const auto marked = std::chrono::steady_clock::now();
    for (int pid : children_) {
      EXPECT_TRUE(wait_until([&] { return !running(pid); }, 5s))
          << "process " << pid << " outlived it";
    }
    std::this_thread::sleep_until(marked + 8s);
    EXPECT_FALSE(fs::exists(worktree_ / (mark + "-job.txt"))) << "a job in its own group wrote";
    EXPECT_FALSE(fs::exists(worktree_ / (mark + "-orphan.txt"))) << "an orphan wrote";
    EXPECT_FALSE(fs::exists(worktree_ / (mark + "-daemon.txt"))) << "a daemon wrote";
  }

  json record(const std::string& id) {
    std::ifstream file(world_.harness.home / ".tolva" / "sessions" / (id + ".json"));
    return json::parse(file, nullptr, false);
  }

  CockpitWorld world_;
  std::unique_ptr<WebDriverSession> session_;
  std::unique_ptr<CockpitPage> page_;
  fs::path worktree_;
  int app_ = 0;
  std::vector<int> children_;
};

const char* const kFailingCheck =
    "if grep -q '# fault' calc.py; then echo 'FAILED calc.py: total breaks'; exit 1; fi\n";

TEST_F(Lifetime, KilledDuringAFixPassItsRunEndsWithItAndTheNextStartReadsItInterrupted) {
  start("lifetime-fix",
        "sed -i 's/# fault/# half done/' calc.py\n" + late_writers("fixing") + "exec sleep 300\n",
        kFailingCheck);
  open();
  std::string id = start_run("killed while fixing");
  wait_for_mark("fixing");
  EXPECT_GE(children_.size(), 4u);
  ::kill(app_, SIGKILL);
  expect_nothing_left("fixing");
  json before = record(id);
  ASSERT_TRUE(before.is_object());
  EXPECT_TRUE(before["converge"].contains("in_flight")) << before["converge"].dump();
  EXPECT_EQ(before["converge"]["ledger"]["rows"].size(), 0u);

  // The next start: interrupted, with a row for the half-done fix (one line changed).
  try {
    session_.reset();
  } catch (const base::Error&) {
  }
  open();
  json dto;
  ASSERT_TRUE(eventually(
      [&] {
        dto = page_->invoke("get_converge_state", {{"sessionId", id}});
        return dto["exit_label"] == "interrupted";
      },
      20s))
      << dto.dump();
  // calc.py is new in the worktree, so the changed file counts whole, as a fix pass's row would.
  ASSERT_EQ(dto["rows"].size(), 1u) << dto.dump();
  EXPECT_EQ(dto["rows"][0]["round"], 1);
  EXPECT_EQ(dto["rows"][0]["added_lines"], 2);
  EXPECT_EQ(dto["rows"][0]["removed_lines"], 0);
  EXPECT_EQ(dto["rows"][0]["verify"], "skipped");
  EXPECT_FALSE(record(id)["converge"].contains("in_flight"));
  EXPECT_EQ(base::testing::read_file(worktree_ / "calc.py"),
            "def total(values):\n    return sum(values)  # half done\n");

  // The panel as readers of two languages in two themes see it.
  for (const auto& [language, theme, expected] :
       {std::tuple{"en", "light", "Interrupted — Tolva stopped partway through."},
        std::tuple{"ja", "dark", "中断 — Tolva が途中で停止しました。"}}) {
    page_->js(
        "localStorage.setItem('language', arguments[0]);"
        "localStorage.setItem('theme', arguments[1]);",
        json::array({language, theme}));
    ASSERT_TRUE(page_->reload());
    page_->click(fmt::format(".row[data-session='{}']", id));
    ASSERT_TRUE(eventually([&] { return page_->selected_row() == id; }));
    if (page_->js("return document.querySelector('[data-testid=panel-toggle]')"
                  "?.getAttribute('aria-pressed') === 'true';") != true) {
      page_->click("[data-testid=panel-toggle]");
    }
    ASSERT_TRUE(eventually(
        [&] { return page_->find("[data-testid=converge-panel] .exit").has_value(); }, 15s));
    EXPECT_NE(page_->text_of("[data-testid=converge-panel] .exit").find(expected),
              std::string::npos)
        << page_->text_of("[data-testid=converge-panel]");
    EXPECT_EQ(page_->js("return document.querySelectorAll("
                        "'[data-testid=converge-panel] tr[data-round]').length;"),
              1);
    page_->screenshot(fmt::format("lifetime-interrupted-{}-{}", language, theme));
  }
}

TEST_F(Lifetime, KilledDuringACheckItsRunEndsWithIt) {
  start("lifetime-verify", "", late_writers("checking") + "exec sleep 300\n");
  open();
  std::string id = start_run("killed while checking");
  wait_for_mark("checking");
  ::kill(app_, SIGKILL);
  expect_nothing_left("checking");
}

// SIGTERM and SIGHUP take the quit path: the run is cancelled and its end stored, and nothing it
// started outlives the application.
TEST_F(Lifetime, TermAndHangUpQuitAsClosingTheWindowDoes) {
  start("lifetime-signals", "", late_writers("checking") + "exec sleep 300\n");
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    fs::remove(world_.harness.home / "checking");
    open();
    std::string id = start_run(fmt::format("quit by SIG{}", sigabbrev_np(sig)));
    wait_for_mark("checking");
    ::kill(app_, sig);
    EXPECT_TRUE(wait_until([&] { return world_.harness.app_processes().empty(); }, 10s))
        << "the application still runs";
    expect_nothing_left("checking");
    json converge = record(id)["converge"];
    EXPECT_FALSE(converge.contains("in_flight")) << converge.dump();
    EXPECT_TRUE(converge["ledger"].contains("exit")) << converge.dump();
    try {
      session_.reset();
    } catch (const base::Error&) {
    }
  }
}

// Two windows on one HOME: a run another window holds (its run lock, taken by a forked child of
// the test, and its start and first round in the store) shows here as running, and once that
// process is gone, as interrupted with its row; a run that ended in an error shows that error
// after a reload.
TEST_F(Lifetime, AnotherWindowsRunShowsAsRunningThenItsEndAndAFailedRunItsError) {
  start("lifetime-windows", "", kFailingCheck);
  open();
  const fs::path sessions = world_.harness.home / ".tolva" / "sessions";
  tolva_core::session::SessionManager store(sessions);
  auto show = [&](const std::string& id) {
    page_->click(fmt::format(".row[data-session='{}']", id));
    ASSERT_TRUE(eventually([&] { return page_->selected_row() == id; }));
    if (page_->js("return document.querySelector('[data-testid=panel-toggle]')"
                  "?.getAttribute('aria-pressed') === 'true';") != true) {
      page_->click("[data-testid=panel-toggle]");
    }
    ASSERT_TRUE(
        eventually([&] { return page_->find("[data-testid=converge-panel]").has_value(); }));
  };
  for (const auto& [language, theme, interrupted] :
       {std::tuple{"en", "light", "Interrupted — Tolva stopped partway through."},
        std::tuple{"ja", "dark", "中断 — Tolva が途中で停止しました。"}}) {
    SCOPED_TRACE(language);
    page_->js(
        "localStorage.setItem('language', arguments[0]);"
        "localStorage.setItem('theme', arguments[1]);",
        json::array({language, theme}));
    std::string id = page_->invoke("create_session",
                                   {{"title", "the other window's run"}})["session"]["session_id"];
    page_->invoke("ensure_session_workdir", {{"sessionId", id}});
    page_->invoke("set_converge_enabled", {{"sessionId", id}, {"enabled", true}});
    auto other = std::make_unique<base::testing::ForkedHolder>([&] {
      auto lock = tolva_core::session::RunLock::try_take(sessions, id);
      return lock && new tolva_core::session::RunLock(std::move(*lock));
    });
    ASSERT_TRUE(other->taken());
    tolva_core::converge::start_ledger(store, id);
    tolva_core::converge::LedgerRow row;
    row.round = 1;
    row.found.high = 1;
    row.fixed = 1;
    row.added_lines = 3;
    row.removed_lines = 1;
    row.verify = tolva_core::converge::VerifyStatus::Passed;
    tolva_core::converge::record_round(store, id, row, {});

    ASSERT_TRUE(page_->reload());
    show(id);
    ASSERT_TRUE(eventually([&] {
      return page_->js(
                 "return document.querySelector('[data-testid=converge-panel] "
                 "button.primary')?.disabled === true;") == true;
    }));
    EXPECT_EQ(page_->js("return document.querySelectorAll("
                        "'[data-testid=converge-panel] tr[data-round]').length;"),
              1);
    page_->screenshot(fmt::format("lifetime-other-window-running-{}-{}", language, theme));

    other->kill();
    ASSERT_TRUE(eventually(
        [&] {
          auto exit = page_->find("[data-testid=converge-panel] .exit");
          return exit && page_->text_of("[data-testid=converge-panel] .exit").find(interrupted) !=
                             std::string::npos;
        },
        20s))
        << page_->text_of("[data-testid=converge-panel]");
    EXPECT_EQ(page_->js("return document.querySelector('[data-testid=converge-panel] "
                        "button.primary')?.disabled;"),
              false);
    EXPECT_EQ(page_->js("return document.querySelectorAll("
                        "'[data-testid=converge-panel] tr[data-round]').length;"),
              1);
    page_->screenshot(fmt::format("lifetime-other-window-ended-{}-{}", language, theme));

    // A run that failed: its error after a reload, as after a restart.
    std::string failed =
        page_->invoke("create_session", {{"title", "a failed run"}})["session"]["session_id"];
    page_->invoke("set_converge_enabled", {{"sessionId", failed}, {"enabled", true}});
    tolva_core::converge::start_ledger(store, failed);
    tolva_core::converge::record_round(store, failed, row, {});
    const std::string error =
        "converge run failed: converge review failed: the agent CLI ended without a result";
    tolva_core::converge::end_orphaned_run(store, failed, std::nullopt, {},
                                           tolva_core::converge::LedgerExit::failed(error));
    ASSERT_TRUE(page_->reload());
    show(failed);
    ASSERT_TRUE(eventually(
        [&] {
          return page_->find("[data-testid=converge-panel] .exit") &&
                 page_->text_of("[data-testid=converge-panel] .exit").find(error) !=
                     std::string::npos;
        },
        15s))
        << page_->text_of("[data-testid=converge-panel]");
    page_->screenshot(fmt::format("lifetime-failed-run-{}-{}", language, theme));
  }
}

}  // namespace
}  // namespace tolva_e2e
