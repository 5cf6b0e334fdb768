#pragma once
// A fixture for the review, fix and converge commands: the real command table behind a dispatcher
// that records events, a session on a real repository in a temporary HOME, and the fake agent CLI
// as `claude` on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/files.hpp"
#include "base/src/tasks.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-core/src/shell/login.hpp"
#include "tolva-desktop/src/commands/support/converge_task.hpp"
#include "tolva-desktop/src/commands/table.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"
#include "tolva-desktop/src/ipc/dispatch.hpp"
#include "tolva-desktop/src/pty/testing/recording_sink.hpp"

namespace tolva_desktop::commands::testing {

// Takes the session's run lock and keeps it: a run of another process, for a ForkedHolder.
inline bool holds_run_lock(const std::string& id) {
  auto lock = tolva_core::session::RunLock::try_take(
      tolva_core::session::SessionManager().sessions_dir(), id);
  return lock && new tolva_core::session::RunLock(std::move(*lock));
}

class ConvergeCommandsTest : public base::testing::HomeTest {
 protected:
  ConvergeCommandsTest() {
    repo_ = std::filesystem::canonical(base::testing::make_git_repo(home() / "src" / "app"));
    tolva_core::session::SessionManager store;
    id_ = store.create_session(std::string("work")).id;
    store.set_project_root(id_, repo_);
    std::filesystem::create_directories(home() / "bin");
    path_.emplace("PATH", (home() / "bin").string() + ":" + std::getenv("PATH"));
    shell_.emplace("SHELL", "/bin/sh");
    state_ptr_ = &state_;
  }
  ~ConvergeCommandsTest() override { state_.stop_runs(); }

  // Runs a command of the real table and waits for its answer.
  Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    bool handled = dispatcher_.dispatch(name, args.dump(), [done](bool ok, std::string text) {
      done->set_value(Answer{ok, std::move(text)});
    });
    if (!handled) return error("not handled: " + std::string(name));
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      return error("no answer from " + std::string(name));
    }
    return answer.get();
  }
  Answer call_for(std::string_view name, const std::string& id) {
    return call(name, {{"sessionId", id}});
  }

  // `claude` on PATH: the fake agent CLI playing `scenario` (null: its default run).
  tembrik::testing::FakeCli& fake_agent(const nlohmann::json& scenario = nullptr) {
    // A folder of its own each time, so each fake's record starts empty.
    fake_.emplace(home() / ("fake-" + std::to_string(++fakes_)), scenario);
    fake_env_.clear();
    for (const auto& [k, v] : fake_->env()) {
      fake_env_.push_back(std::make_unique<base::testing::ScopedEnv>(k.c_str(), v));
    }
    agent_script("exec " + tembrik::testing::fake_claude_path().string() + " \"$@\"");
    return *fake_;
  }
  // `claude` on PATH as a shell script of the test's own.
  void agent_script(const std::string& body) {
    std::filesystem::path path = home() / "bin" / "claude";
    base::write_file_atomic(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    tolva_core::shell::forget_claude_cli_path();
  }

  // A scenario whose every run answers a review with these findings.
  static nlohmann::json review_scenario(const nlohmann::json& findings,
                                        const std::string& summary = "Looked at it.",
                                        const std::string& recommendation = "APPROVE") {
    nlohmann::json review = {
        {"summary", summary}, {"recommendation", recommendation}, {"findings", findings}};
    return {
        {"steps",
         {{{"wait_user", true}}, {{"print", tembrik::testing::result_message(review.dump())}}}}};
  }

  // Waits for the run's final event and for the session to leave the runs map.
  std::optional<tolva_desktop::testing::RecordedEvent> wait_for_end(
      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    bool ended = events_.wait_until(
        [](const std::vector<tolva_desktop::testing::RecordedEvent>& all) {
          for (const auto& e : all) {
            if (e.name == "converge:done" || e.name == "stream:error") return true;
          }
          return false;
        },
        limit);
    if (!ended) return std::nullopt;
    for (const auto& e : events_.events()) {
      if (e.name == "converge:done" || e.name == "stream:error") return e;
    }
    return std::nullopt;
  }

  std::filesystem::path repo_;
  std::string id_;
  std::optional<base::testing::ScopedEnv> path_;
  std::optional<base::testing::ScopedEnv> shell_;
  std::optional<tembrik::testing::FakeCli> fake_;
  int fakes_ = 0;
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> fake_env_;
  // Whether the session was still in the runs map when each final event went out.
  std::vector<bool> running_at_final() {
    std::lock_guard lock(probe_.mu);
    return probe_.running_at_final;
  }

  // Notes the runs map at each final event, then records the event.
  struct Probe final : ipc::EventSink {
    Probe(tolva_desktop::testing::RecordingSink& events, app::AppState*& state)
        : events(events), state(state) {}
    void emit(std::string_view event, std::string payload) override {
      if (event == "converge:done" || event == "stream:error") {
        std::string id = nlohmann::json::parse(payload)["session_id"];
        bool running = false;
        {
          std::lock_guard lock(state->runs->mu);
          running = state->runs->by_session.contains(id);
        }
        std::lock_guard lock(mu);
        running_at_final.push_back(running);
      }
      events.emit(event, std::move(payload));
    }
    tolva_desktop::testing::RecordingSink& events;
    app::AppState*& state;
    std::mutex mu;
    std::vector<bool> running_at_final;
  };

  // The sinks outlive the state, whose run tasks send through them.
  tolva_desktop::testing::RecordingSink events_;
  app::AppState* state_ptr_ = nullptr;
  Probe probe_{events_, state_ptr_};
  app::AppState state_{.terminals = std::make_shared<pty::PtyRegistry>(pty::Tmux(std::nullopt))};
  app::InitParams init_{};
  base::ThreadPool pool_{3};
  ipc::Dispatcher dispatcher_{commands::command_table(), ipc::Context{state_, init_, probe_}, pool_,
                              [](std::function<void()> fn) { fn(); }};
};

}  // namespace tolva_desktop::commands::testing
